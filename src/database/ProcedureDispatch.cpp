// The statement texts of the system, mapped onto the typed procedures.
#include "ProcCommon.h"
#include "ProcedureStatement.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

namespace
{
// How RunStatement treats an argument: Int has to pass XmlAnswer::ToInt, Text is taken as it
// stands.
enum class Arg
{
    Int,
    Text
};

// One procedure that can be called by text. The signature fixes both the number and the kinds of
// the arguments; call is reached only after they have been checked against it.
struct Entry
{
    std::vector<Arg> signature;
    // Receives the texts and the numbers as two vectors, each as long as the signature and indexed
    // by argument position. For "pr_activate_configuration 4, 'true'" they are {"4", "true"} and
    // {4, 0}, so its lambda takes n[0] and a[1].
    std::function<CProcAnswer(CProductDatabase&, const std::vector<std::string>&, const std::vector<int>&)>
        call;
};

using A = std::vector<std::string>;
using N = std::vector<int>;

// Maps each procedure name to its signature and to the method that runs it. Keys have to be lower
// case, because RunStatement lowers the name before the lookup and a key with a capital would
// never match. The compiler does not check a lambda's indexes against its signature, so both must
// be changed together. Adding an entry makes that method callable through statement texts.
const std::map<std::string, Entry>& Table()
{
    // Built on the first call, with the initialisation guarded by the language against concurrent
    // first callers, and only read afterwards.
    static const std::map<std::string, Entry> table = {
        {"pr_get_build_info", {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetBuildInfo(); }}},
        {"pr_get_service_types",
         {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetServiceTypes(); }}},
        {"pr_get_genres", {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetGenres(); }}},
        {"pr_get_mimetypes", {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetMimeTypes(); }}},
        {"pr_get_ca_levels", {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetCaLevels(); }}},
        {"pr_get_qos_types", {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetQosTypes(); }}},
        {"pr_get_login_accounts",
         {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetLoginAccounts(); }}},
        {"pr_get_accounttype",
         {{Arg::Int}, [](CProductDatabase& d, const A&, const N& n) { return d.GetAccountType(n[0]); }}},
        {"pr_update_account_password",
         {{Arg::Text},
          [](CProductDatabase& d, const A& a, const N&) { return d.UpdateAccountPassword(a[0]); }}},
        {"pr_get_base_configurations",
         {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetBaseConfigurations(); }}},
        {"pr_get_base_channels",
         {{Arg::Int}, [](CProductDatabase& d, const A&, const N& n) { return d.GetBaseChannels(n[0]); }}},
        {"pr_get_base_services",
         {{Arg::Int}, [](CProductDatabase& d, const A&, const N& n) { return d.GetBaseServices(n[0]); }}},
        {"pr_get_base_config_by_name",
         {{Arg::Text},
          [](CProductDatabase& d, const A& a, const N&) { return d.GetBaseConfigByName(a[0]); }}},
        {"pr_get_serviceproviders",
         {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetServiceProviders(); }}},
        {"pr_add_serviceprovider",
         {{Arg::Text}, [](CProductDatabase& d, const A& a, const N&) { return d.AddServiceProvider(a[0]); }}},
        {"pr_update_serviceprovider",
         {{Arg::Int, Arg::Text},
          [](CProductDatabase& d, const A& a, const N& n) { return d.UpdateServiceProvider(n[0], a[1]); }}},
        {"pr_delete_serviceprovider",
         {{Arg::Int},
          [](CProductDatabase& d, const A&, const N& n) { return d.DeleteServiceProvider(n[0]); }}},
        // Called with a number and with a quoted text: one text argument serves both.
        {"pr_get_services",
         {{Arg::Text}, [](CProductDatabase& d, const A& a, const N&) { return d.GetServices(a[0]); }}},
        {"pr_create_service",
         {{Arg::Text}, [](CProductDatabase& d, const A& a, const N&) { return d.CreateService(a[0]); }}},
        {"pr_update_service",
         {{Arg::Text}, [](CProductDatabase& d, const A& a, const N&) { return d.UpdateService(a[0]); }}},
        {"pr_delete_service",
         {{Arg::Int}, [](CProductDatabase& d, const A&, const N& n) { return d.DeleteService(n[0]); }}},
        {"pr_get_service_by_name",
         {{Arg::Text}, [](CProductDatabase& d, const A& a, const N&) { return d.GetServiceByName(a[0]); }}},
        {"pr_verify_configuration",
         {{Arg::Text},
          [](CProductDatabase& d, const A& a, const N&) { return d.VerifyConfiguration(a[0]); }}},
        {"pr_create_configuration",
         {{Arg::Text},
          [](CProductDatabase& d, const A& a, const N&) { return d.CreateConfiguration(a[0]); }}},
        {"pr_update_configuration",
         {{Arg::Text},
          [](CProductDatabase& d, const A& a, const N&) { return d.UpdateConfiguration(a[0]); }}},
        {"pr_delete_configuration",
         {{Arg::Int}, [](CProductDatabase& d, const A&, const N& n) { return d.DeleteConfiguration(n[0]); }}},
        {"pr_get_all_configurations",
         {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetAllConfigurations(); }}},
        {"pr_activate_configuration",
         {{Arg::Int, Arg::Text},
          [](CProductDatabase& d, const A& a, const N& n) { return d.ActivateConfiguration(n[0], a[1]); }}},
        {"pr_adjust_audio_bw",
         {{Arg::Text, Arg::Int, Arg::Int, Arg::Int, Arg::Int, Arg::Int},
          [](CProductDatabase& d, const A& a, const N& n)
          { return d.AdjustAudioBw(a[0], n[1], n[2], n[3], n[4], n[5]); }}},
        {"pr_get_user_configuration",
         {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetUserConfiguration(); }}},
        {"pr_get_serviceinfo_onlogin",
         {{Arg::Int},
          [](CProductDatabase& d, const A&, const N& n) { return d.GetServiceInfoOnLogin(n[0]); }}},
        {"pr_get_siginfo", {{}, [](CProductDatabase& d, const A&, const N&) { return d.GetSigInfo(); }}},
        {"pr_sig_audio", {{}, [](CProductDatabase& d, const A&, const N&) { return d.SigAudio(); }}},
        {"pr_sig_data", {{}, [](CProductDatabase& d, const A&, const N&) { return d.SigData(); }}},
        {"pr_sis_update_mps_service",
         {{Arg::Text},
          [](CProductDatabase& d, const A& a, const N&) { return d.SisUpdateMpsService(a[0]); }}},
        {"pr_sis_get_active_services",
         {{}, [](CProductDatabase& d, const A&, const N&) { return d.SisGetActiveServices(); }}},
    };
    return table;
}

std::string Lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
} // namespace

// Passes the text through four gates: parsing, name lookup, argument count and number conversion.
// Each refusal leaves a message in the thread's error records and returns a negative status with
// empty xml, before any procedure has been called.
CProcAnswer CProductDatabase::RunStatement(const std::string& statement)
{
    CProcedureStatement parsed;
    if (!parsed.Parse(statement))
    {
        DbSetThreadErrorRecords({"Could not parse the procedure call"});
        return {DB_E_INVALIDARG, {}};
    }
    const auto& table = Table();
    // Only the lookup uses the lowered name, so "PR_Get_Genres" finds its entry while the error
    // messages keep the caller's spelling.
    auto it = table.find(Lower(parsed.name));
    if (it == table.end())
    {
        DbSetThreadErrorRecords({"Could not find stored procedure '" + parsed.name + "'."});
        return {DB_E_UNKNOWNPROC, {}};
    }
    const Entry& entry = it->second;
    // The count has to match exactly, as there are no optional arguments. "pr_get_services" alone
    // is refused, while "pr_get_services ''" passes with one empty text.
    if (parsed.arguments.size() != entry.signature.size())
    {
        DbSetThreadErrorRecords(
            {"Procedure or function " + parsed.name + " has the wrong number of arguments"});
        return {DB_E_INVALIDARG, {}};
    }
    // Both vectors grow by one element per argument, whatever its kind. That keeps position i the
    // same argument in either of them, which the table's lambdas rely on.
    std::vector<std::string> texts;
    std::vector<int> numbers;
    for (size_t i = 0; i < entry.signature.size(); ++i)
    {
        // The quoted flag is not consulted: "pr_get_services 3" and "pr_get_services '3'" lead to
        // the same call.
        const std::string& text = parsed.arguments[i].text;
        // Stays 0 for a Text argument and so fills that argument's unused place in numbers.
        int64_t v = 0;
        if (entry.signature[i] == Arg::Int && !XmlAnswer::ToInt(text, v))
        {
            // Arguments are counted from 1 in the message, so a bad first argument (i = 0) is
            // reported as argument 1.
            DbSetThreadErrorRecords(
                {"Error converting argument " + std::to_string(i + 1) + " of " + parsed.name + " to int"});
            return {DB_E_INVALIDARG, {}};
        }
        texts.push_back(text);
        numbers.push_back(static_cast<int>(v));
    }
    // The procedure's own status and xml go back unchanged; a failure in there is not reworded
    // here.
    return entry.call(*this, texts, numbers);
}
