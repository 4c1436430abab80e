/*
 * Copies the app's link and service state into display text on each tick, with a service notice
 * taking precedence over the link state and the service rows rebuilt from scratch.
 */
#include "CorvaneWindowModel.h"

#include "Corvane.h"
#include "common/Logger.h"

#include <cstdio>

void CCorvaneWindowModel::OnTimer()
{
    std::string protocol;
    int attempts = 0;
    const bool linked = m_app.GetLinkStatus(protocol, attempts);
    // An empty name keeps the last protocol on show.
    if (!protocol.empty())
        m_protocol = protocol;
    const std::string notice = m_app.ServiceNotice();
    if (!notice.empty())
    {
        // A program that cannot go on air is said where the operator looks, until it is mended.
        m_message = notice;
        m_shown = true;
    }
    else if (!linked)
    {
        char text[160];
        std::snprintf(text, sizeof text, "Attempting(%d) to connect to Tarvex(\"%s\")", attempts,
                      m_app.TarvexAddress().c_str());
        m_message = text;
        m_shown = true;
    }
    else if (m_shown)
    {
        // Written once, on the first linked tick after a notice or attempt text; later ones leave
        // the pane alone.
        m_message = "Ready";
        m_shown = false;
    }

    m_services.clear();
    for (const MuxServiceStatus& s : m_app.GetServiceStatus())
    {
        char destination[16];
        std::snprintf(destination, sizeof destination, "%x", static_cast<unsigned>(s.destination));
        m_services.push_back({std::to_string(s.channel), s.data ? "data" : "audio", destination,
                              std::to_string(s.bandwidth), std::to_string(s.rate)});
    }
    // The count stands first in the test so that it runs on each tick, linked or not.
    if (!m_app.CountMissedIndication() && linked)
        KLOG(LOGX_LEVEL_INFO | LOGX_KIND_WARNING, "NO TARVEX INDICATIONS");
}
