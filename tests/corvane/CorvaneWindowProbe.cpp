// Corvane with its window, as the program runs it, plus a probe that writes the window's status
// and service rows (tab-separated) for the window tests, from start-up on.
#include "Corvane.h"
#include "ui/CorvaneWindow.h"

#include "../common/WindowProbe.h"

#include <QStatusBar>
#include <QTableWidget>

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\nleak:libQt6XcbQpa\nleak:libdbus\n";
}

int main(int argc, char** argv)
{
    CCorvaneApp app;
    // The probe runs from the moment the window shows, so it sees the start-up steps too.
    return RunCorvaneWindow(app, argc, argv, nullptr,
                            [](CMainFrame& frame)
                            {
                                StartWindowProbe(frame, "corvane",
                                                 [&frame]
                                                 {
                                                     QStringList lines{frame.statusBar()->currentMessage()};
                                                     QTableWidget* list = frame.List();
                                                     for (int r = 0; r < list->rowCount(); ++r)
                                                     {
                                                         QStringList cells;
                                                         for (int c = 0; c < list->columnCount(); ++c)
                                                             cells << list->item(r, c)->text();
                                                         lines << cells.join("\t");
                                                     }
                                                     return lines;
                                                 });
                            });
}
