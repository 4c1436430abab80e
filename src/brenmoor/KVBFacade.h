// The session broker's owner of everything: configuration, database, CMS, the long-lived threads
// and the map of open sessions. Every handler runs on the message loop's thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BrenmoorConfig.h"
#include "CMS.h"
#include "DbConnection.h"
#include "EventSummary.h"
#include "LoginGuard.h"
#include "LoginPool.h"
#include "LoginWaits.h"
#include "MainWindow.h"
#include "ProductDatabase.h"

class CCaManagerThread;
class CConnectionThread;
class CHeartBeatThread;
class CLoginThread;
class CSIGThread;
class CSessionThread;
class Event;

class KVBFacade
{
public:
    KVBFacade();
    ~KVBFacade();
    KVBFacade(const KVBFacade&) = delete;
    KVBFacade& operator=(const KVBFacade&) = delete;

    // The window procedure to give CMainWindow.
    intptr_t WindowProc(SWindowMessage& message);

    // Readable once the program is asked to stop; the start's database open gives up on it.
    void SetStopRequest(Event* stop) { m_stopRequest = stop; }
    bool Init(CMainWindow* window, const std::string& configFile = "kestromCfg.xml");
    bool ReadConfig(const std::string& fileName);
    bool Start();
    void Stop();
    // The end of the program: sessions first (they use the long-lived threads), then the
    // long-lived threads, then database and CMS. Called after the loop ended; safe twice.
    void Shutdown();

    void RefreshSessionList();
    std::string GetSessionsXml();
    const std::vector<std::string>& SessionLines() const { return m_sessionLines; }

    // A new connection whose first message (received) has arrived; source: who asks (LoginSource),
    // name: the login it asks for. Called on the listener's thread: the login is queued for the
    // pool, nothing more. False when it was not taken (the caller keeps the socket).
    bool OnNewConnection(int socket, const std::string& address, std::vector<char> received,
                         const std::string& source, bool trusted, const std::string& name);
    void OnNewSession(int socket, int32_t accountId, std::vector<char> pending, const std::string& address);
    void OnSessionClose(const std::string& key);
    // 1 when the service account was free and is now claimed, else 0.
    intptr_t ClaimAccount(int32_t accountId);
    void ReleaseAccount(int32_t accountId, const std::string& sessionKey);
    void CloseAdminSession();
    void OnAdminGetReady(Event* done);
    bool GetServiceIdOnLogin(int32_t accountId, std::string& serviceId);

    bool ResetSessions();
    bool AddModuleEvent(const std::string& text, int32_t eventType = 0, int32_t eventLevel = 0);
    bool UpdateDataPipeBytes(const std::string& dataPipeKey, int32_t totalBytes);

    const SBrenmoorConfig& Config() const { return m_config; }
    // Why Init failed, in words, naming the file or database.
    const std::string& InitError() const { return m_initError; }
    // True when Init or Start ended because Brenmoor runs already: a port it listens on is held.
    bool StartRefused() const { return m_refused; }
    // Administrator could not be reached at start or went away later (before Shutdown).
    bool AdministratorLost() const;
    CProductDatabase* Database() { return m_db.get(); }
    CMS* Cms() { return m_cms.get(); }
    size_t SessionCount() const { return m_sessions.size(); }

private:
    bool StopRequested();
    // Before the database: a port Brenmoor must listen on held by another program ends the start.
    bool CheckPortsFree(const CBrenmoorConfigReader& reader, const std::string& configFile);
    // The start refused for a held port: said with the status, kept as the Init error.
    bool Refuse(const std::string& text);

    SBrenmoorConfig m_config;
    std::string m_initError;
    bool m_refused = false;
    CDbConnection m_connection;
    std::unique_ptr<CProductDatabase> m_db;
    std::unique_ptr<CMS> m_cms;
    CMainWindow* m_window = nullptr;
    Event* m_stopRequest = nullptr;

    std::unique_ptr<CConnectionThread> m_pConnectionThread;
    std::unique_ptr<CHeartBeatThread> m_pHeartBeatThread;
    std::unique_ptr<CSIGThread> m_pSIGThread;
    std::unique_ptr<CCaManagerThread> m_pCaManagerThread;
    bool m_bRunning = false;

    std::map<std::string, std::unique_ptr<CSessionThread>> m_sessions;
    CLoginGuard m_loginGuard;
    CLoginWaits m_loginWaits{&m_loginGuard};
    CLoginPool m_loginPool;
    // Events of logins, which anyone who reaches the port can repeat: summarised.
    std::unique_ptr<CEventSummary> m_loginEvents;
    bool m_bAdminSession = false;
    // Service accounts with a live session (its key) or a login under way (empty key).
    std::map<int32_t, std::string> m_claims;
    std::string m_adminKey;
    int32_t m_adminSessionCount = 0;
    std::vector<std::string> m_sessionLines;
    bool m_bShutDown = false;
};
