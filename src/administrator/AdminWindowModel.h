// What Administrator's window shows and what its buttons do, without a display: the Tarvex page,
// the configuration page and the waiting dialog's tick. The widgets in ui/ show these models and
// forward clicks; everything here runs on the window thread.
#pragma once

#include "ChannelBandwidth.h"

#include <cstdint>
#include <string>
#include <vector>

class CTarvexCtrlThread;

// The message boxes and the modal waiting dialog, as the window provides them.
class IAdminPrompt
{
public:
    enum Icon
    {
        ICON_INFORMATION,
        ICON_ERROR,
    };
    virtual ~IAdminPrompt() = default;
    virtual bool IsWindowVisible() = 0;
    virtual void Message(const std::string& text, const std::string& title, Icon icon) = 0;
    // OK and Cancel; true on OK.
    virtual bool Ask(const std::string& text, const std::string& title) = 0;
    // Shows the waiting dialog for one synchronisation until it ends; true when it ended with OK.
    virtual bool WaitForSync(uint64_t generation) = 0;
};

struct CAdminChannelRow
{
    std::string channel, total, mpa, fixed, oppSize, oppActive;
};

struct CAdminServiceRow
{
    std::string channel, label, name, stream, size;
};

// The unit's bandwidth status as rows; a missing or non-numeric field is shown empty and logged.
std::vector<CAdminChannelRow> TarvexStatusRows(const std::string& statusXml, int& mode, bool& dynamic);
// A configuration's channels from the database, in the map's order.
std::vector<CAdminChannelRow> DatabaseChannelRows(const CChannelMap& map);
// RenderServices' answer as rows; a missing or malformed field is shown empty and logged.
std::vector<CAdminServiceRow> ServiceRows(const std::string& servicesXml);

class CTarvexPageModel
{
public:
    CTarvexPageModel(CTarvexCtrlThread& sync, IAdminPrompt& prompt) : m_sync(sync), m_prompt(prompt) {}

    void Refresh();
    // changed: the active configuration was just changed, so Corvane and Brenmoor take it through a
    // synchronisation even when the unit's layout is already in step.
    bool CheckAndOffer(bool ask, bool quiet, bool changed = false);
    void OnVerify();
    bool OnSynchronize();
    bool OnConnect();
    // The start-up and after-session check; dontAsk synchronises without asking; changed as for
    // CheckAndOffer (after Change Configuration).
    void OnCheckSync(bool dontAsk, bool changed = false);

    const std::vector<CAdminChannelRow>& Channels() const { return m_channels; }
    const std::string& ModeText() const { return m_modeText; }

private:
    CTarvexCtrlThread& m_sync;
    IAdminPrompt& m_prompt;
    std::vector<CAdminChannelRow> m_channels;
    std::string m_modeText = "Mode: MP0 - Static";
};

class CKVBPageModel
{
public:
    struct CEntry
    {
        int id = 0;
        std::string name, selected;
    };

    CKVBPageModel(CTarvexCtrlThread& sync, IAdminPrompt& prompt) : m_sync(sync), m_prompt(prompt) {}

    void LoadConfigurations();
    void ShowConfiguration(const CEntry& entry);
    void OnNext();
    void OnPrevious();
    void OnDynamic();
    // True when the configuration was activated: the window turns to the Tarvex page and
    // synchronises without asking.
    bool OnChangeConfiguration();

    int ShownId() const { return m_shownId; }
    bool Dynamic() const { return m_dynamic; }
    bool ChangeEnabled() const { return m_changeEnabled; }
    bool NextEnabled() const { return m_nextEnabled; }
    bool PreviousEnabled() const { return m_previousEnabled; }
    const std::string& CurrentText() const { return m_currentText; }
    const std::string& ConfigurationText() const { return m_configurationText; }
    const std::string& ModeText() const { return m_modeText; }
    const std::vector<CAdminChannelRow>& Channels() const { return m_channels; }
    const std::vector<CAdminServiceRow>& Services() const { return m_services; }

    // GetConfigurations' answer; an entry without a numeric id is left out and logged.
    static std::vector<CEntry> ParseConfigurations(const std::string& xml);

private:
    void Step(int direction);

    CTarvexCtrlThread& m_sync;
    IAdminPrompt& m_prompt;
    int m_shownId = 0;
    int m_firstId = 0;
    int m_lastId = 0;
    bool m_dynamic = false;
    bool m_changeEnabled = false;
    bool m_nextEnabled = false;
    bool m_previousEnabled = false;
    std::string m_currentText, m_configurationText, m_modeText;
    std::vector<CAdminChannelRow> m_channels;
    std::vector<CAdminServiceRow> m_services;
};

// One tick of the waiting dialog. The synchronisation is followed by its generation, never by the
// thread's ready event, which another waiter (or an earlier tick) may already have consumed.
class CWaitModel
{
public:
    enum Outcome
    {
        WAIT_PENDING,
        WAIT_OK,
        WAIT_FAILED,
    };
    CWaitModel(CTarvexCtrlThread& sync, IAdminPrompt& prompt, uint64_t generation)
        : m_sync(sync), m_prompt(prompt), m_generation(generation)
    {
    }
    Outcome Tick();
    const std::string& StatusText() const { return m_status; }

private:
    CTarvexCtrlThread& m_sync;
    IAdminPrompt& m_prompt;
    uint64_t m_generation;
    std::string m_status;
};

// The window's message boxes of the core (AdminMessageBox): set while a window runs, cleared
// after. Only calls on the window thread reach it; others stay on standard error.
void SetAdminMessageSink(IAdminPrompt* prompt);
