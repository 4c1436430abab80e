// Brenmoor's program itself (its main, built in as BrenmoorProgramMain) with a probe that writes
// the dialog's session lines for the system's window test.
#include "ui/BrenmoorDialog.h"

#include "../common/WindowProbe.h"

#include <QListWidget>

int BrenmoorProgramMain(int argc, char** argv);

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\nleak:libQt6XcbQpa\nleak:libdbus\n";
}

int main(int argc, char** argv)
{
    SetBrenmoorDialogReady(
        [](CBrenmoorDialog& dialog)
        {
            StartWindowProbe(dialog, "brenmoor",
                             [&dialog]
                             {
                                 QStringList lines;
                                 for (int i = 0; i < dialog.List()->count(); ++i)
                                     lines << dialog.List()->item(i)->text();
                                 return lines;
                             });
        });
    return BrenmoorProgramMain(argc, argv);
}
