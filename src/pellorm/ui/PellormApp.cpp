/*
 * Runs the program with windows: the launcher's Start hides it and runs one wizard in a nested
 * modal loop, after which both end.
 */
#include "PellormApp.h"

#include "PellormWidgets.h"
#include "QtDisplayGuard.h"

#include <QApplication>

int RunPellormApp(int argc, char** argv, const char* advice)
{
    CQtDisplayGuard displayGuard("pellorm", advice);
    QApplication app(argc, argv);
    displayGuard.Release();
    CQtPrompt prompt;
    CKVBPellormDlg model(prompt);
    model.SetPoster(QtPoster(), true);
    CLauncherDialog launcher(model);
    prompt.SetParent(&launcher);
    launcher.onStart = [&]
    {
        // One task per start: the launcher does not come back after the wizard.
        launcher.hide();
        // Declared before the wizard so that it outlives it: the wizard's destructor still calls
        // into the frame.
        CMainDialog frame;
        model.BuildWizard(frame);
        CWizardDialog wizard(frame, [&](bool save, const std::string& suggested, const std::string& filter)
                             { return ChooseFileWithDialog(&wizard, save, suggested, filter); });
        prompt.SetParent(&wizard);
        wizard.exec();
        launcher.done(0);
    };
    launcher.exec();
    return 0;
}
