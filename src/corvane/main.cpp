// corvane: the real-time multiplexer, with its window when --window asks for it or a display
// exists, headless with --headless or without one (WindowChoice.h).
#include "Corvane.h"
#include "WindowChoice.h"
#ifdef KESTROM_CORVANE_GUI
#include "ui/CorvaneWindow.h"
#endif

#include <cstring>

int main(int argc, char** argv)
{
    bool askedWindow = false, askedHeadless = false;
    for (int i = 1; i < argc; ++i)
    {
        askedWindow |= std::strcmp(argv[i], "--window") == 0;
        askedHeadless |= std::strcmp(argv[i], "--headless") == 0;
    }
    CCorvaneApp app;
#ifdef KESTROM_CORVANE_GUI
    if (WindowWanted(askedWindow, askedHeadless))
        return RunCorvaneWindow(app, argc, argv);
#endif
    return app.Run();
}
