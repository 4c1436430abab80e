// Whether a server program opens its window. --window asks for it and --headless refuses it;
// otherwise it opens only where a display exists (DISPLAY or WAYLAND_DISPLAY set) and Qt is not
// told to draw offscreen, which is how the test command runs everything headless.
#pragma once

#include <cstdlib>
#include <cstring>

inline bool WindowWanted(bool askedWindow, bool askedHeadless)
{
    if (askedHeadless)
        return false;
    if (askedWindow)
        return true;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::strcmp(platform, "offscreen") == 0)
        return false;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}
