// The keyboard's lock keys (Caps, Num, Scroll) as the X display keeps their indicators, for the
// status bar. Without an X display (offscreen, another platform) every key reads as off.
#pragma once

#include <array>

class CLockKeys
{
public:
    enum Key
    {
        CAPS,
        NUM,
        SCROLL,
    };
    CLockKeys();
    ~CLockKeys();
    CLockKeys(const CLockKeys&) = delete;
    CLockKeys& operator=(const CLockKeys&) = delete;

    // The indicators now; all off without a display.
    std::array<bool, 3> Read();
    bool HasDisplay() const { return m_display != nullptr; }

private:
    void* m_display = nullptr; // Display*, kept out of the header: Xlib's macros clash with Qt's
    std::array<unsigned long, 3> m_atoms{};
};
