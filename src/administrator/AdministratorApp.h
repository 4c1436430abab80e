// CAdministratorApp: start-up, the periodic module status stamp and shut-down of the headless
// Administrator program.
#pragma once

#include "AdminListenerThread.h"
#include "NamedLock.h"
#include "StartRefusal.h"
#include "TarvexCtrlThread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

class Event;

struct CAdminRunOptions
{
    uint32_t statusPeriodMs = 60000; // ModuleStatus stamp period
    bool checkTarvexAtStart = true;  // what the window's first check did: is the Tarvex in step?
};

class CAdministratorApp
{
public:
    static constexpr const char* kMutexName = "AdministratorMutex";
    static constexpr int kDefaultPort = 1600;
    static constexpr int kDefaultXPort = 1700;
    static constexpr uint32_t kThreadStopMs = 100000;

    CAdministratorApp();
    ~CAdministratorApp();

    // The whole life of the program: start-up, stamps until stop is set, shut-down. The exit code:
    // 0 after a stop, 1 when start-up failed, kExitStartRefused when another instance runs (the
    // instance lock or the command port held).
    int Run(Event& stop, const CAdminRunOptions& options);

    bool InitInstance();
    int ExitInstance();
    bool LoadConfig();
    bool ReadPortAttrib(const std::string& element, const char* name, const std::string& text, int& port);
    bool StartProcesses();
    // The first faulty setting LoadConfig met; start-up ends on it.
    const std::string& ConfigFault() const { return m_configFault; }
    // True when the start-up ended because Administrator runs already.
    bool StartRefused() const { return m_refused; }
    // The exit code of a start-up that failed.
    int StartFailureCode() const { return m_refused ? kExitStartRefused : 1; }
    void OnTimer();

    // Where the window's message pane shows the start-up steps ("Connecting to Tarvex..."); the
    // window's hook also lets its event loop run between the steps. Empty: the log alone.
    void SetStatusHook(std::function<void(const std::string&)> hook) { m_statusHook = std::move(hook); }

    CTarvexCtrlThread& SyncThread() { return m_syncThread; }
    CAdminListenerThread* Listener() { return m_listener.get(); }
    void DropClient();

    // Settings read from kestromCfg.xml.
    std::string m_catalog;
    std::string m_dataSource;
    std::string m_adminIp; // the command port's bind address
    int m_port = 0;
    int m_xPort = 0;
    // Addresses of the hosts named for Corvane and Brenmoor (CV ip, BN ip): the only remote
    // peers the command port takes.
    std::vector<in_addr> m_remoteHosts;
    std::string m_tarvexIp;
    int m_ctrlPort = 0;
    int m_broadcastUnit = 1;
    std::string m_configFault;

private:
    NamedLock m_mutex{kMutexName};
    NamedLock m_probe{"Kestrom_Admin"};
    CTarvexCtrlThread m_syncThread;
    std::unique_ptr<CAdminListenerThread> m_listener;
    bool m_bSyncStarted = false;
    bool m_refused = false;
    std::function<void(const std::string&)> m_statusHook;

    void Status(const char* text);
    // The command port held by another program: said with the status, the start ends.
    bool RefusePortHeld();
};

// A data source fit for a log line: a URI's user information is left out.
std::string DataSourceForLog(const std::string& dataSource);
