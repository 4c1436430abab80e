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
        const bool asked = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
        if (std::strcmp(argv[i], "--window") == 0)
            askedWindow = true;
        else if (std::strcmp(argv[i], "--headless") == 0)
            askedHeadless = true;
        else
        {
            // Asked for, the usage is the answer; after an unknown option (a mistyped one would
            // otherwise start the multiplexer as if it were not there) it is the complaint.
            std::fprintf(asked ? stdout : stderr,
                         "usage: corvane [--window | --headless]\n"
                         "Runs in the current folder: reads kestromCfg.xml and loggerCfg.xml there.\n");
            return asked ? 0 : 2;
        }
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
