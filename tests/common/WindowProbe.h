// What a window test reads of a program's window from outside: every half second the probe
// writes the window's texts (read from its widgets) to <folder>/<name>.txt and a screenshot to
// <folder>/<name>.png, the folder given by KESTROM_WINDOW_PROBE.
#pragma once

#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>

inline void StartWindowProbe(QWidget& window, const char* name, std::function<QStringList()> texts)
{
    const char* folder = std::getenv("KESTROM_WINDOW_PROBE");
    if (!folder)
        return;
    const QString base = QString::fromUtf8(folder) + "/" + name;
    auto* timer = new QTimer(&window);
    QObject::connect(timer, &QTimer::timeout, &window,
                     [&window, base, texts]
                     {
                         QFile file(base + ".txt.tmp");
                         if (file.open(QIODevice::WriteOnly))
                         {
                             file.write(texts().join("\n").toUtf8() + "\n");
                             file.close();
                             QFile::remove(base + ".txt");
                             QFile::rename(base + ".txt.tmp", base + ".txt");
                         }
                         // Replaced whole: a reader never finds the picture half written.
                         if (window.grab().save(base + ".png.tmp", "PNG"))
                             std::rename((base + ".png.tmp").toLocal8Bit().constData(),
                                         (base + ".png").toLocal8Bit().constData());
                     });
    timer->start(500);
}
