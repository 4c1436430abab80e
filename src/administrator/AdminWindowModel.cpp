/*
 * Turns the XML answers of the administration core into rows, texts and button states, and carries
 * out the clicks of two pages and a waiting dialog. The page models reach the core through the
 * synchronisation thread object and keep the results in members that the widgets read back.
 * Questions, boxes and the modal wait go out through IAdminPrompt. CheckAndOffer requests a
 * synchronisation and receives its generation number, by which CWaitModel follows it tick by tick
 * until it ends.
 */
#include "AdminWindowModel.h"

#include "AdminLog.h"
#include "LogRedact.h"
#include "TarvexCtrlThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <thread>

namespace
{
// Both are atomic because messages can come from other threads, which compare their own id with
// the stored one.
std::atomic<IAdminPrompt*> g_sink{nullptr};
std::atomic<std::thread::id> g_sinkThread{};

// A field as the list shows it: its decimal value, or empty (logged) when missing or malformed.
std::string NumberField(const pugi::xml_node& node, const char* name, const char* list)
{
    // A missing attribute is a null pugixml handle whose value() is an empty string, so the text
    // can be parsed and logged without a null check.
    const pugi::xml_attribute a = node.attribute(name);
    const char* text = a.value();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // The whole text must be a number: "12" passes, "12a" stops at the 'a', and a value too large
    // for long sets errno. strtol leaves errno alone on success, hence the reset before the call.
    if (!a || *text == '\0' || *end != '\0' || errno != 0)
    {
        KLOG(kAdminLogWarning, "%s: field \"%s\" %s \"%s\", shown empty", list, name,
             a ? "is not a number:" : "is missing", RedactForLog(text).c_str());
        return std::string();
    }
    // Printing the parsed value normalises it: "007" and "+7" both come out as "7".
    return std::to_string(v);
}

std::string TextField(const pugi::xml_node& node, const char* name, const char* list)
{
    const pugi::xml_attribute a = node.attribute(name);
    // Only an absent attribute is logged; one that is present but empty returns the same empty
    // string silently.
    if (!a)
        KLOG(kAdminLogWarning, "%s: field \"%s\" is missing, shown empty", list, name);
    return a.value();
}

int IntOf(const std::string& text)
{
    // Text without digits gives 0, so a field that NumberField left empty counts as 0 in the mode
    // and in the sorting.
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

std::string Capitalised(std::string text)
{
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

std::string Format(const char* format, auto... args)
{
    // snprintf cuts the result at 511 characters, so a very long configuration name shortens the
    // line instead of overrunning the buffer. The arguments travel as C varargs, so strings must
    // be passed as c_str().
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}
} // namespace

void SetAdminMessageSink(IAdminPrompt* prompt)
{
    // The caller's thread becomes the window thread. Its id is stored before the pointer, so a
    // thread that sees the new sink also sees the matching id.
    g_sinkThread = std::this_thread::get_id();
    g_sink = prompt;
}

// Called by AdminMessageBox: true when the window showed the box.
bool AdminWindowMessage(const char* text, bool isError)
{
    IAdminPrompt* sink = g_sink.load();
    // The thread is compared before IsWindowVisible is called, so no other thread calls into the
    // window. False leaves the text to the caller.
    if (!sink || std::this_thread::get_id() != g_sinkThread.load() || !sink->IsWindowVisible())
        return false;
    sink->Message(text, "Administrator", isError ? IAdminPrompt::ICON_ERROR : IAdminPrompt::ICON_INFORMATION);
    return true;
}

std::vector<CAdminChannelRow> TarvexStatusRows(const std::string& statusXml, int& mode, bool& dynamic)
{
    std::vector<CAdminChannelRow> rows;
    // Set before the first return: an empty or unreadable status gives mode 0 and static. The
    // empty one is accepted without a warning.
    mode = 0;
    dynamic = false;
    pugi::xml_document doc;
    if (statusXml.empty())
        return rows;
    if (!doc.load_string(statusXml.c_str()) || !doc.child("Channels"))
    {
        KLOG(kAdminLogWarning, "Tarvex bandwidth status unreadable, channel list left empty");
        return rows;
    }
    const pugi::xml_node channels = doc.child("Channels");
    mode = IntOf(NumberField(channels, "current_mode", "Tarvex channel list"));
    // Only the exact text "1" means dynamic; a missing attribute reads as empty and means static.
    dynamic = std::string(channels.attribute("dynamic").value()) == "1";
    for (pugi::xml_node c : channels.children("Channel"))
    {
        // A channel is listed only when its flag is exactly "0"; one without the attribute is
        // skipped as well, without a log line.
        if (std::string(c.attribute("sis_flag").value()) != "0")
            continue;
        const char* list = "Tarvex channel list";
        // Built whole: assigning a literal to the string afterwards trips GCC's -Wrestrict at -O2.
        const bool oppActive = std::string(c.attribute("opp_config_active").value()) == "1";
        rows.push_back({NumberField(c, "channel_no", list), NumberField(c, "total_size", list),
                        NumberField(c, "mpa_size", list), NumberField(c, "fixed_size", list),
                        NumberField(c, "opp_size", list), oppActive ? "1" : "0"});
    }
    // Compared as numbers, because as text "10" would come before "9". Channels with equal numbers
    // keep the order of the status.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CAdminChannelRow& a, const CAdminChannelRow& b)
                     { return IntOf(a.channel) < IntOf(b.channel); });
    return rows;
}

std::vector<CAdminChannelRow> DatabaseChannelRows(const CChannelMap& map)
{
    // The map keeps its own order; both pages list channels by number.
    std::vector<std::pair<int, ChannelBandwidth>> entries = map.Entries();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CAdminChannelRow> rows;
    // The map supplies three sizes; the last two columns of the shared row type are fixed at "0"
    // here.
    for (const auto& [channel, r] : entries)
        rows.push_back({std::to_string(channel), std::to_string(r[CB_TOTAL_SIZE]), std::to_string(r[CB_MPA_SIZE]),
                        std::to_string(r[CB_FIXED_SIZE]), "0", "0"});
    return rows;
}

std::vector<CAdminServiceRow> ServiceRows(const std::string& servicesXml)
{
    std::vector<CAdminServiceRow> rows;
    pugi::xml_document doc;
    // An empty answer is logged too, since pugixml reports a document without a root element as an
    // error.
    if (!doc.load_string(servicesXml.c_str()) || !doc.child("Services"))
    {
        KLOG(kAdminLogWarning, "configuration services unreadable, service list left empty");
        return rows;
    }
    const char* list = "service list";
    for (pugi::xml_node s : doc.child("Services").children("Service"))
    {
        const std::string type = s.attribute("type").value();
        // For a data service this is only a prefix: each stream appends its own qosName below, so
        // streams of one service can have different labels.
        std::string label;
        if (type == "audio")
            label = "audio " + NumberField(s, "progID", list);
        else if (type == "data")
            label = "data FEC: ";
        else
            KLOG(kAdminLogWarning, "service list: service type \"%s\" unknown, label shown empty",
                 RedactForLog(type).c_str());
        const std::string name = TextField(s, "name", list);
        // One row per stream, each repeating the service's name; a service without streams adds no
        // row.
        for (pugi::xml_node st : s.children("Stream"))
        {
            CAdminServiceRow row{NumberField(st, "channel", list), label, name, NumberField(st, "id", list),
                                 NumberField(st, "size", list)};
            if (type == "data")
                row.label += TextField(st, "qosName", list);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// ---- the Tarvex page

void CTarvexPageModel::Refresh()
{
    CAdminCore& core = m_sync.Core();
    int mode = 0;
    bool dynamic = false;
    // Cleared first, so that a unit that gives no answer leaves an empty list and not the rows of
    // the last refresh.
    m_channels.clear();
    // The version and the unit's status tell which layout and platform its answers have.
    std::string version;
    if (core.GetTarvexVersion(version) != VERSION_NO_ANSWER)
    {
        core.IsTarvexOperational();
        std::string status;
        core.ReadBandwidthStatus(status);
        m_channels = TarvexStatusRows(status, mode, dynamic);
    }
    // Without an answer the text reads "Mode: MP0 - Static", the same as before the first refresh.
    m_modeText = Format("Mode: MP%d - %s", mode, dynamic ? "Dynamic" : "Static");
}

void CTarvexPageModel::OnVerify()
{
    // The answer and both flags are dropped: unlike CheckAndOffer, this requests no
    // synchronisation and leaves the channel list as it is.
    bool needsConnection = false, canSynchronise = false;
    m_sync.Core().CheckSynchronization(m_prompt.IsWindowVisible(), false, needsConnection, canSynchronise);
}

bool CTarvexPageModel::CheckAndOffer(bool ask, bool quiet, bool changed)
{
    bool needsConnection = false, canSynchronise = false;
    const std::string answer = m_sync.Core().CheckSynchronization(true, true, needsConnection, canSynchronise);
    // In step takes both conditions. A fault without an offer to synchronise enters neither branch
    // below, so no box appears and the result stays false.
    const bool inStep = !canSynchronise && answer.rfind("<Fault>", 0) != 0;
    if (changed && inStep)
        KLOG(LOGX_LEVEL_INFO, "configuration changed with the Tarvex's layout in step: synchronising to "
                              "reconfigure Corvane and Brenmoor");
    bool result = false;
    if (canSynchronise || (changed && inStep))
    {
        // A hidden window counts as a refusal even when ask is false. The question comes last, so
        // it is put only in a visible window and only if the caller wants it.
        if (m_prompt.IsWindowVisible() &&
            (!ask || m_prompt.Ask("Tarvex is Not synchronized with the Data Base!\nDo you want to synchronize the "
                                  "Tarvex?",
                                  "Synchronization")))
        {
            const uint64_t generation = m_sync.RequestSynchronize();
            // Generation 0 means the request was not taken; there is nothing to wait for and the
            // failure branch reports it.
            if (generation != 0 && m_prompt.WaitForSync(generation))
            {
                // quiet suppresses only the good news; the error box below appears whenever the
                // window is visible.
                if (!quiet && m_prompt.IsWindowVisible())
                    m_prompt.Message("Synchronization successfully completed", "Synchronization",
                                     IAdminPrompt::ICON_INFORMATION);
                result = true;
            }
            else
            {
                if (m_prompt.IsWindowVisible())
                    m_prompt.Message("Tarvex Synchronization Error Occurred", "Synchronization",
                                     IAdminPrompt::ICON_ERROR);
                KLOG(kAdminLogError, "Tarvex Synchronization Error Occurred");
            }
        }
    }
    else if (inStep)
    {
        if (!quiet && m_prompt.IsWindowVisible())
            m_prompt.Message("Configuration is already synchronized", "Synchronization",
                             IAdminPrompt::ICON_INFORMATION);
        result = true;
    }
    // Runs on every path, so the list is read again after a success, a refusal and a failure
    // alike.
    Refresh();
    return result;
}

bool CTarvexPageModel::OnSynchronize()
{
    return CheckAndOffer(true, false);
}

bool CTarvexPageModel::OnConnect()
{
    // Quiet, so that a success shows the one box below and not two in a row.
    const bool result = CheckAndOffer(true, true);
    Refresh();
    if (result)
        m_prompt.Message("Connected successfully!", "Connect", IAdminPrompt::ICON_INFORMATION);
    return result;
}

void CTarvexPageModel::OnCheckSync(bool dontAsk, bool changed)
{
    // The sense turns round here: dontAsk true becomes ask false.
    CheckAndOffer(!dontAsk, true, changed);
    Refresh();
}

// ---- the configuration page

std::vector<CKVBPageModel::CEntry> CKVBPageModel::ParseConfigurations(const std::string& xml)
{
    std::vector<CEntry> list;
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str()) || !doc.child("Configurations"))
    {
        KLOG(kAdminLogWarning, "configuration list unreadable: %s", RedactForLog(xml).c_str());
        return list;
    }
    for (pugi::xml_node c : doc.child("Configurations").children("Configuration"))
    {
        const std::string id = NumberField(c, "id", "configuration list");
        if (id.empty())
            continue; // nothing to browse to without an id
        const char* selected = c.attribute("selected").value();
        // An absent or empty value becomes "0", so later code can take anything else as active.
        list.push_back({IntOf(id), TextField(c, "name", "configuration list"), *selected ? selected : "0"});
    }
    return list;
}

void CKVBPageModel::LoadConfigurations()
{
    const std::vector<CEntry> list = ParseConfigurations(m_sync.Core().GetConfigurations());
    // ShowConfiguration compares the shown id with these two to switch the browse buttons, so they
    // must be set before it is called.
    m_firstId = list.empty() ? 0 : list.front().id;
    m_lastId = list.empty() ? 0 : list.back().id;
    if (list.empty())
    {
        // Nothing to browse or activate: the page says so instead of showing "ID: 0".
        m_shownId = 0;
        m_channels.clear();
        m_services.clear();
        m_currentText = "No active configuration";
        m_configurationText = "No configuration in the database";
        m_modeText.clear();
        m_changeEnabled = m_nextEnabled = m_previousEnabled = false;
        return;
    }
    // The active configuration; without one the first, so that the operator can browse them all.
    const CEntry* shown = &list.front();
    // There is no break, so if several entries are marked as selected the last one is shown.
    for (const CEntry& e : list)
        if (e.selected != "0")
            shown = &e;
    // Needed here because ShowConfiguration writes this text only for an active entry.
    if (shown->selected == "0")
        m_currentText = "No active configuration";
    ShowConfiguration(*shown);
}

void CKVBPageModel::ShowConfiguration(const CEntry& entry)
{
    CAdminCore& core = m_sync.Core();
    m_services.clear();
    m_shownId = entry.id;
    CChannelMap map;
    int mode = 0, id = entry.id;
    bool dbDynamic = false;
    core.GetDBChannelConfig(map, mode, dbDynamic, id);

    std::string suffix;
    const bool active = entry.selected != "0";
    if (active)
    {
        // "2" means active and dynamic, any other value but "0" active and static. For an inactive
        // entry both members keep their values, so browsing leaves the line about the active
        // configuration and the chosen mode alone.
        m_dynamic = entry.selected == "2";
        m_currentText = Format("%s Mode:MP%d - %s Config:%d", entry.name.c_str(), mode,
                               m_dynamic ? "Dynamic" : "Static", entry.id);
        suffix = "Current";
    }
    m_configurationText = Format("Configuration:%s ID: %d %s", entry.name.c_str(), entry.id, suffix.c_str());
    m_modeText = Format("Mode: MP%d", mode);
    // The button is off only when the shown configuration is active and already has this mode in
    // the database. With selected "2", dbDynamic true disables it and false enables it.
    m_changeEnabled = !(active && m_dynamic == dbDynamic);
    m_services = ServiceRows(core.RenderServices(entry.id));
    m_channels = DatabaseChannelRows(map);

    // With ids 3, 5 and 9, showing 3 enables Next alone, 9 Previous alone and 5 both. A single
    // configuration is first and last at once and gets neither.
    if (m_shownId == m_firstId)
    {
        m_previousEnabled = false;
        m_nextEnabled = m_firstId != m_lastId;
    }
    else if (m_shownId == m_lastId)
    {
        m_nextEnabled = false;
        m_previousEnabled = m_firstId != m_lastId;
    }
    else
        m_nextEnabled = m_previousEnabled = true;
}

void CKVBPageModel::Step(int direction)
{
    // The list is fetched anew for each step and the shown id looked up in it; if that id is gone,
    // the page stays as it is.
    const std::vector<CEntry> list = ParseConfigurations(m_sync.Core().GetConfigurations());
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].id == m_shownId)
        {
            // Signed, so that stepping back from index 0 gives -1 for the range check to drop
            // instead of wrapping round.
            const long next = static_cast<long>(i) + direction;
            if (next >= 0 && next < static_cast<long>(list.size()))
                ShowConfiguration(list[static_cast<size_t>(next)]);
            return;
        }
}

void CKVBPageModel::OnNext()
{
    Step(1);
}

void CKVBPageModel::OnPrevious()
{
    Step(-1);
}

void CKVBPageModel::OnDynamic()
{
    // Only the page's choice flips; the core learns of it when OnChangeConfiguration passes it on.
    m_dynamic = !m_dynamic;
    CChannelMap map;
    int mode = 0, id = 0;
    bool activeDynamic = false;
    m_sync.Core().GetDBChannelConfig(map, mode, activeDynamic, id);
    if (activeDynamic != m_dynamic)
        m_changeEnabled = true;
}

bool CKVBPageModel::OnChangeConfiguration()
{
    // Id 0 stands for no configuration: it is the value before the first load and the one set for
    // an empty list.
    if (m_shownId == 0)
    {
        m_prompt.Message("There is no configuration to activate: create one first.", "Administrator",
                         IAdminPrompt::ICON_INFORMATION);
        return false;
    }
    if (!m_prompt.Ask("Do you really want to change Kestrom configuration?", "Administrator"))
        return false;
    const std::string answer = m_sync.Core().SelectConfiguration(m_shownId, m_dynamic);
    // Only this exact answer is a success; an empty one or a fault text counts as a failure.
    if (answer != "<Selected>yes</Selected>")
    {
        // Nothing changed: no synchronisation follows a selection that failed.
        KLOG(kAdminLogError, "configuration %d could not be selected", m_shownId);
        m_prompt.Message("Configuration " + std::to_string(m_shownId) + " could not be activated.",
                         "Administrator", IAdminPrompt::ICON_ERROR);
        return false;
    }
    return true;
}

// ---- the waiting dialog

CWaitModel::Outcome CWaitModel::Tick()
{
    std::string status, reason;
    // Generation 0 ends the test at once, so WaitSynchronized is not asked about a synchronisation
    // that was never accepted.
    if (m_generation == 0 || m_sync.WaitSynchronized(m_generation, 0, nullptr, status, &reason))
    {
        // A finished synchronisation is good only with the status "OK"; any other text goes on to
        // the error box.
        if (m_generation != 0 && status == "OK")
            return WAIT_OK;
        if (m_generation == 0)
        {
            status = "Sync Error";
            reason = "the synchronisation thread did not take the request";
        }
        m_status = status;
        // The box says why, as the log does: the status text alone tells the operator little.
        if (m_prompt.IsWindowVisible())
            m_prompt.Message(reason.empty() ? status : status + "\n\n" + Capitalised(reason), "Sync Error",
                             IAdminPrompt::ICON_ERROR);
        // Outside the visibility test, so a failure behind a hidden window still leaves a trace.
        KLOG(kAdminLogError, "Sync Error - %s", status.c_str());
        return WAIT_FAILED;
    }
    m_status = m_sync.GetStatusText();
    return WAIT_PENDING;
}
