// The harness's second half: the database core, the synchronisation thread and the command-port
// listener, driven by the "core" commands of admin_harness.
#pragma once

#include "AdminListenerThread.h"
#include "TarvexCtrlThread.h"

#include <memory>
#include <sstream>
#include <string>

class CHarnessCore
{
public:
    ~CHarnessCore() { Stop(); }

    // One command; the answer line.
    std::string Run(const std::string& op, std::istringstream& in, const std::string& rest);

private:
    void Stop();

    CTarvexCtrlThread m_sync;
    std::unique_ptr<CAdminListenerThread> m_listener;
    bool m_started = false;
};
