// The QApplication of a window test on a private Xvfb, and the screenshots it saves for a person
// to look at.
#pragma once

#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <filesystem>
#include <string>

// The test program's one application, on a display started by the first call. Never destroyed:
// Qt's teardown at static destruction time outlives what it needs.
inline QApplication& XvfbApplication(const char* programName)
{
    static CXvfbDisplay display;
    static std::string name = programName;
    static int argc = 1;
    static char* argv[] = {name.data(), nullptr};
    static QApplication* app = nullptr;
    if (!app)
    {
        std::string error;
        if (!display.Start(error))
            ADD_FAILURE() << error;
        app = new QApplication(argc, argv);
    }
    return *app;
}

// Saves the widget as <build>/test-output/<folder>/<name>.png.
inline void SaveScreenshot(QWidget* w, const std::string& folder, const std::string& name)
{
    const std::filesystem::path dir = std::filesystem::path(KESTROM_BINARY_DIR) / "test-output" / folder;
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (name + ".png")).string();
    EXPECT_TRUE(w && w->grab().save(QString::fromStdString(path))) << path;
}
