// The console's program itself (its main, built in as TaviskProgramMain) with a probe for the run
// tests: it writes the log view's lines and a screenshot (tavisk.txt, tavisk.png), and once
// tavisk.exit appears in its folder it leaves the console through File > Exit as an operator does,
// answering every question Yes and writing each one to tavisk.questions.
#include "ui/TaviskApp.h"

#include "../common/WindowProbe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdlib>

int TaviskProgramMain(int argc, char** argv);

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\nleak:libQt6XcbQpa\nleak:libdbus\n";
}

namespace
{
QAction* ExitAction(CMainFrame& frame)
{
    for (QAction* top : frame.menuBar()->actions())
        if (top->text() == "&File")
            for (QAction* a : top->menu()->actions())
                if (a->text() == "E&xit")
                    return a;
    return nullptr;
}

void StartExitDriver(CMainFrame& frame, const QString& base)
{
    auto* questions = new QTimer(&frame);
    QObject::connect(questions, &QTimer::timeout, &frame,
                     [base]
                     {
                         auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                         if (!box || box->property("answered").toBool() || !box->button(QMessageBox::Yes))
                             return;
                         box->setProperty("answered", true);
                         QFile file(base + ".questions");
                         if (file.open(QIODevice::Append))
                             file.write(box->text().replace('\n', ' ').toUtf8() + "\n");
                         file.close();
                         box->button(QMessageBox::Yes)->click();
                     });
    questions->start(100);
    auto* exit = new QTimer(&frame);
    QObject::connect(exit, &QTimer::timeout, &frame,
                     [&frame, exit, base]
                     {
                         if (!QFile::exists(base + ".exit"))
                             return;
                         QFile::remove(base + ".exit");
                         exit->stop();
                         // Triggered from the loop, not from this timer: the question runs a loop of
                         // its own, in which the other timer answers it.
                         QTimer::singleShot(0, &frame,
                                            [&frame]
                                            {
                                                if (QAction* a = ExitAction(frame))
                                                    a->trigger();
                                            });
                     });
    exit->start(200);
}
} // namespace

int main(int argc, char** argv)
{
    SetTaviskConsoleReady(
        [](CTaviskApp& app)
        {
            CMainFrame& frame = *app.MainFrame();
            StartWindowProbe(frame, "tavisk",
                             [&frame]
                             {
                                 QStringList lines;
                                 for (int i = 0; i < frame.List()->count(); ++i)
                                     lines << frame.List()->item(i)->text();
                                 return lines;
                             });
            if (const char* folder = std::getenv("KESTROM_WINDOW_PROBE"))
                StartExitDriver(frame, QString::fromUtf8(folder) + "/tavisk");
        });
    return TaviskProgramMain(argc, argv);
}
