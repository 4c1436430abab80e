// corvane: the real-time multiplexer, with its window when --window asks for it or a display
// exists, headless with --headless or without one (WindowChoice.h).
#include "Corvane.h"
#include "WindowChoice.h"
#ifdef KESTROM_CORVANE_GUI
#include "ui/CorvaneWindow.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstring>

#include "StopSignals.h"

namespace
{
__attribute__((constructor(101))) void HoldStopSignals()
{
    HoldSignals({SIGTERM, SIGINT, SIGHUP});
}
} // namespace

int main(int argc, char** argv)
{
    bool askedWindow = false, askedHeadless = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::printf("usage: corvane [--window | --headless]\n"
                        "Runs in the current folder: reads kestromCfg.xml and loggerCfg.xml there.\n");
            return 0;
        }
        askedWindow |= std::strcmp(argv[i], "--window") == 0;
        askedHeadless |= std::strcmp(argv[i], "--headless") == 0;
    }
    const WindowChoice choice = ChooseWindow("corvane", askedWindow, askedHeadless);
    if (choice == WindowChoice::NoDisplay)
        return 2;
    CCorvaneApp app;
#ifdef KESTROM_CORVANE_GUI
    if (choice == WindowChoice::Window)
        return RunCorvaneWindow(app, argc, argv);
#endif
    return app.Run();
}
