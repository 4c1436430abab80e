// What Corvane's window shows, without a display: the status bar's two panes and the service list,
// brought up to date by one tick of the window's one-second timer.
#pragma once

#include <string>
#include <vector>

class CCorvaneApp;

struct CCorvaneServiceRow
{
    std::string channel, service, destination, expected, current;
};

class CCorvaneWindowModel
{
public:
    explicit CCorvaneWindowModel(CCorvaneApp& app) : m_app(app) {}

    // One tick: link state into pane 0, the services into the list, the missed-indication count.
    void OnTimer();

    const std::string& MessagePane() const { return m_message; }
    const std::string& ProtocolPane() const { return m_protocol; }
    const std::vector<CCorvaneServiceRow>& Services() const { return m_services; }

private:
    CCorvaneApp& m_app;
    bool m_shown = true; // the attempt text is on show; starts set so that "Ready" appears once
    std::string m_message;
    std::string m_protocol = "TCP";
    std::vector<CCorvaneServiceRow> m_services;
};
