// Whether a server program opens its window. --window asks for it and --headless refuses it;
// otherwise it opens only where a display exists (DISPLAY or WAYLAND_DISPLAY set) and Qt is not
// told to draw offscreen, which is how the test command runs everything headless.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Why no window can open here, or empty when the platform Qt would use can try: X needs DISPLAY,
// Wayland WAYLAND_DISPLAY; offscreen and the other platforms need neither. QT_QPA_PLATFORM may
// list several platforms ("wayland;xcb"), each with options after a colon.
inline std::string MissingDisplay()
{
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool hasX = x && *x, hasWayland = wayland && *wayland;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform)
        return hasX || hasWayland ? std::string() : "neither DISPLAY nor WAYLAND_DISPLAY is set";
    const std::string list = platform;
    for (size_t at = 0; at <= list.size();)
    {
        size_t end = list.find(';', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string name = list.substr(at, std::min(end, list.find(':', at)) - at);
        if (name == "xcb" ? hasX : name.rfind("wayland", 0) == 0 ? hasWayland : !name.empty())
            return {};
        at = end + 1;
    }
    return "QT_QPA_PLATFORM=" + list + " and the display it needs is not set";
}

enum class WindowChoice
{
    Headless,
    Window,
    NoDisplay, // --window without a display: said on standard error; the program ends with 2
};

// WindowWanted with the display checked: a window that was not asked for and cannot open is
// simply not opened; one asked for with --window is refused with the reason.
inline WindowChoice ChooseWindow(const char* program, bool askedWindow, bool askedHeadless)
{
    if (!WindowWanted(askedWindow, askedHeadless))
        return WindowChoice::Headless;
    const std::string missing = MissingDisplay();
    if (missing.empty())
        return WindowChoice::Window;
    if (!askedWindow)
        return WindowChoice::Headless;
    std::fprintf(stderr, "%s: --window needs a display (%s); without --window it runs headless\n", program,
                 missing.c_str());
    return WindowChoice::NoDisplay;
}
