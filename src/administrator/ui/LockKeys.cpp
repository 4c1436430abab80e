/*
 * Looks up the lock-key indicators by name over a private X connection, which the constructor
 * opens and the destructor closes; without that connection, Read returns three false values.
 */
#include "LockKeys.h"

#include <QGuiApplication>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

CLockKeys::CLockKeys()
{
    // A connection of its own: Qt's platform connection is not ours to query.
    if (QGuiApplication::platformName() != "xcb")
        return;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    m_display = display;
    const char* names[3] = {"Caps Lock", "Num Lock", "Scroll Lock"};
    for (size_t i = 0; i < m_atoms.size(); ++i)
        m_atoms[i] = XInternAtom(display, names[i], False);
}

CLockKeys::~CLockKeys()
{
    if (m_display)
        XCloseDisplay(static_cast<Display*>(m_display));
}

std::array<bool, 3> CLockKeys::Read()
{
    std::array<bool, 3> on{};
    if (!m_display)
        return on;
    for (size_t i = 0; i < m_atoms.size(); ++i)
    {
        Bool state = False;
        // The call gives False when the keyboard has no indicator of that name, so such a key
        // stays off.
        if (XkbGetNamedIndicator(static_cast<Display*>(m_display), m_atoms[i], nullptr, &state, nullptr,
                                 nullptr))
            on[i] = state == True;
    }
    return on;
}
