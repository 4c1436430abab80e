// Merge steps for accounts, service providers and services.
#include "MergeXml.h"
#include "UserConfiguration.h"

#include <map>
#include <strings.h>

using namespace MergeXml;

namespace
{
// The caller owns the document because pugixml nodes are mere handles into it: the returned root
// is valid only as long as file lives.
pugi::xml_node FileRoot(pugi::xml_document& file, const std::string& text)
{
    file.load_string(text.c_str());
    return file.document_element();
}

// A missing attribute reads as an empty string, which the steps below treat as a missing value.
std::string Attr(const pugi::xml_node& e, const char* name)
{
    return e.attribute(name).value();
}

// Provider and service names are attributes in the file but child elements in the database's
// answers, hence a second reader. A missing child also reads as empty.
std::string ChildText(const pugi::xml_node& e, const char* name)
{
    return e.child(name).text().get();
}

// The MIME types that changed between versions; audio services all get the one audio type.
std::map<std::string, std::string> MimeMigrationTable()
{
    // Keys are the type, a dash and the file's MIME type, and they are matched exactly: a data
    // service with "text/plain" looks up "data-text/plain". The star in "audio-*" is no wildcard;
    // MergeServices forms that very key for audio services.
    return {
        {"audio-*", "application/x-sonavex-std/audio/vqx"},
        {"data-none", "application/x-sonavex-std/testA"},
        {"data-application/x-sonavex-traffic", "application/x-sonavex-std/testA"},
        {"data-text/plain", "application/x-sonavex-std/testA"},
        {"data-application/x-sonavex-test", "application/x-sonavex-std/testA"},
        {"data-application/x-sonavex-ca-ombrak-emm-01", "application/x-sonavex-Ombrak/ca-emm-01"},
        {"data-application/x-sonavex-ca-ombrak-emm-02", "application/x-sonavex-Ombrak/ca-emm-02"},
    };
}
} // namespace

// Always returns false, so a step can end with "return Failed(...)". It is used where a database
// call failed: the connection's last error is appended as "text (cause)", or left out when empty.
// Call it before another database call can change that error.
bool CMergeCfg::Failed(const std::string& text)
{
    errorText = text;
    if (const std::string cause = m_db.Connection().LastError(); !cause.empty())
        errorText += " (" + cause + ")";
    return false;
}

// Records a message and lets the step go on, unlike Failed. With counts false the message is kept
// but hasExceptions is not touched.
void CMergeCfg::Exception(const std::string& text, bool counts)
{
    exceptions.push_back(text);
    if (counts)
        hasExceptions = true;
}

// Puts saved password hashes back on accounts that already exist and creates none. Incomplete,
// unknown or refused accounts are reported and passed over; a failed call or a missing account
// list ends the step.
bool CMergeCfg::MergeAccounts(const std::string& text)
{
    pugi::xml_document file;
    pugi::xml_node accounts = FileRoot(file, text).child("Accounts");
    if (!accounts)
        return true;
    // One list serves the whole loop, which is enough because the loop changes passwords and adds
    // no accounts.
    pugi::xml_document existing;
    if (!Answer(m_db.GetLoginAccounts(), existing))
    {
        return Failed("Cannot Access Kestrom's Existing Accounts");
    }
    pugi::xml_node list = Find(existing, "LoginAccounts");
    if (!list)
    {
        errorText = "Could Not Access Existing Login Accounts";
        return false;
    }
    for (pugi::xml_node account : accounts.children("Account"))
    {
        std::string login = Attr(account, "login"), password = Attr(account, "password");
        if (login.empty() || password.empty())
        {
            // Shows whether a password was there, not what it was: login "ops" without one gives
            // 'ops' '', and a password without a login gives '' '(hidden)'.
            Exception(Format("Cannot Merge Account with Missing Values: '%s' '%s'", login,
                             password.empty() ? "" : "(hidden)"));
            continue;
        }
        pugi::xml_node current;
        // Accounts of type "service" are passed over, so a login that only such an account has is
        // reported as not existing.
        for (pugi::xml_node a : list.children("LoginAccount"))
            if (Attr(a, "login") == login && Attr(a, "type") != "service")
            {
                current = a;
                break;
            }
        if (!current)
        {
            Exception(Format("Account %s Not Updated Because It Does Not Exist", login));
            continue;
        }
        // The file holds the saved hash: it goes back as it is, through the merge's own call (a
        // remote password change takes clear passwords only).
        // A password hash is a secret too: the texts name the login and the cause, never it.
        pugi::xml_document answer;
        if (!Answer(m_db.RestoreAccountPassword(login, password), answer))
            return Failed(Format("Error: Failed Processing Account login='%s'", login));
        // The ChangePassword element marks success. Only then does the login enter
        // passwordsRestored, so refused accounts stay out of that set.
        if (!Find(answer, "ChangePassword"))
            Exception(HasFaultString(answer) ? Format("Account %s: %s", login, FaultString(answer))
                                             : Format("Could Not Update Account Password: %s", login));
        else
            passwordsRestored.insert(login);
    }
    return true;
}

// Adds the providers the database lacks and leaves those it has untouched. It has to run before
// MergeServices, which looks providers up by name and sends an empty id for one it cannot find.
bool CMergeCfg::MergeServiceProviders(const std::string& text)
{
    pugi::xml_document file;
    pugi::xml_node providers = FileRoot(file, text).child("ServiceProviders");
    if (!providers)
        return true;
    // Read once and not extended by the additions below, so a new name that occurs twice in the
    // file is sent twice; a refusal of the second ends up in the exceptions.
    pugi::xml_document existing;
    if (!Answer(m_db.GetServiceProviders(), existing))
    {
        return Failed("Cannot Access Kestrom's Existing Service providers");
    }
    pugi::xml_node list = Find(existing, "ServiceProviders");
    if (!list)
    {
        errorText = "Could Not Access Existing Service Providers";
        return false;
    }
    for (pugi::xml_node provider : providers.children("ServiceProvider"))
    {
        std::string name = Attr(provider, "name");
        if (name.empty())
        {
            Exception(Format("Cannot Merge Service provider with Missing Values: '%s' ", name));
            continue;
        }
        bool found = false;
        for (pugi::xml_node p : list.children("ServiceProvider"))
            if (ChildText(p, "Name") == name)
            {
                found = true;
                break;
            }
        if (found)
            continue;
        pugi::xml_document answer;
        if (!Answer(m_db.AddServiceProvider(name), answer))
        {
            return Failed(Format("Error: Failed Processing Service Provider '%s'", name));
        }
        if (!Find(answer, "ServiceProvider"))
            Exception(HasFaultString(answer) ? Format("Service Provider %s: %s", name, FaultString(answer))
                                             : Format("Could Not Add Service Provider: %s", name));
    }
    return true;
}

// Finds a service by provider and name, settles its MIME type and genre, then sends one create or
// update request. Incomplete, incompatible or refused services are reported and the loop goes on;
// failed calls end the step. Run it before MergeConfigurations, which stops at a service name the
// database does not know.
bool CMergeCfg::MergeServices(const std::string& text)
{
    pugi::xml_document file;
    pugi::xml_node services = FileRoot(file, text).child("Services");
    if (!services)
        return true;
    const auto mimeTable = MimeMigrationTable();
    for (pugi::xml_node service : services.children("Service"))
    {
        const std::string name = Attr(service, "name"), providerName = Attr(service, "provider_name"),
                          type = Attr(service, "type"), login = Attr(service, "login"),
                          password = Attr(service, "password"), fileMime = Attr(service, "mime"),
                          fileGenre = Attr(service, "genre"), caLevel = Attr(service, "ca_level_name"),
                          noAccess = Attr(service, "ca_no_access_message");
        // The no-access message and the three identifiers read further down are optional, so they
        // are not tested here.
        if (name.empty() || providerName.empty() || type.empty() || login.empty() || password.empty() ||
            fileMime.empty() || fileGenre.empty() || caLevel.empty())
        {
            Exception(Format("Cannot Merge Service %s with Missing Values", name));
            continue;
        }
        pugi::xml_document providers;
        if (!Answer(m_db.GetServiceProviders(), providers))
        {
            return Failed("Cannot Access Existing Service providers");
        }
        pugi::xml_node providerList = Find(providers, "ServiceProviders");
        if (!providerList)
        {
            errorText = "Could Not Access Existing Service Providers";
            return false;
        }
        // Stays empty when the database has no such provider. The service is not dropped for that:
        // the empty id goes on to GetServices and into the request, and a refused creation is
        // reworded at the end.
        std::string providerId;
        for (pugi::xml_node p : providerList.children("ServiceProvider"))
            if (ChildText(p, "Name") == providerName)
            {
                providerId = Attr(p, "id");
                break;
            }
        pugi::xml_document existing;
        if (!Answer(m_db.GetServices(providerId), existing))
        {
            return Failed(
                Format("Cannot Access Kestrom's Existing Services for Service Provider '%s'", providerName));
        }
        bool merge = true;
        std::string existingId;
        // An answer without Services is taken as a provider with no services yet, and the service
        // is created. For the provider "Self" it ends the step instead.
        if (pugi::xml_node list = Find(existing, "Services"))
        {
            for (pugi::xml_node s : list.children("Service"))
            {
                if (ChildText(s, "Name") != name)
                    continue;
                std::string dbLevel = ChildText(s, "CaLevelName");
                // Differing levels clash only when one side is "not-used": "not-used" against
                // "basic" blocks the merge, while "basic" against "plus" passes and the update
                // carries the file's level.
                if (dbLevel != caLevel && (dbLevel == "not-used" || caLevel == "not-used"))
                {
                    Exception(Format("Service %s Not Merged, Due To CA Level Incompatibility", name));
                    // Stays false even if a later entry of the same name fits. The search goes on,
                    // so such entries can add further messages.
                    merge = false;
                    continue;
                }
                if (ChildText(s, "Type") != type)
                {
                    Exception(Format("Service %s Not Merged, Due To Audio/Data Type Mismatch", name));
                    merge = false;
                    continue;
                }
                existingId = Attr(s, "id");
                break;
            }
        }
        else if (providerName == "Self")
        {
            errorText = Format("Existing Services for Service Provider '%s' Not Found", providerName);
            return false;
        }
        std::string mime = fileMime;
        if (migrateMimeTypes)
        {
            // Case is ignored here, unlike in the type check above. Any type other than audio gets
            // the "data-" prefix, so MIME type "none" becomes "data-none". A key that the table
            // lacks keeps the file's MIME type.
            std::string key = strcasecmp(type.c_str(), "audio") == 0 ? "audio-*" : "data-" + fileMime;
            if (auto it = mimeTable.find(key); it != mimeTable.end())
            {
                mime = it->second;
                Exception(Format("Mime type changed to '%s' for service '%s'", mime, name));
            }
        }
        pugi::xml_document genres;
        if (!Answer(m_db.GetGenres(), genres))
        {
            return Failed(Format("Cannot Access Kestrom's Genre list while processing Service '%s'", name));
        }
        std::string genre = "0";
        bool kept = false;
        // The file's genre is kept if the database has its id and the class text contains the
        // service's type, so a class naming both kinds suits either. Genre 12 with class "audio"
        // on a data service becomes "0".
        for (pugi::xml_node g : genres.document_element().children("Genre"))
            if (Attr(g, "id") == fileGenre && Attr(g, "class").find(type) != std::string::npos)
            {
                genre = fileGenre;
                kept = true;
                break;
            }
        if (!kept)
            Exception(Format("Genre changed to '%s' (Non Specified) for service '%s'", "0", name));
        // Tested this late so that the MIME and genre messages also appear for a service that is
        // not merged.
        if (!merge)
            continue;

        pugi::xml_document doc;
        // The element name tells create from update, and an id goes along only with an update. The
        // node is a handle into doc, which must live until Text(e) has been taken.
        pugi::xml_node e = doc.append_child(existingId.empty() ? "CreateService" : "UpdateService");
        if (!existingId.empty())
            e.append_attribute("id").set_value(existingId.c_str());
        // Holds pointers to this pass's strings, not copies. Mime and GenreID take the settled
        // values, not the file's own.
        const std::pair<const char*, const std::string*> children[] = {{"ServiceProviderID", &providerId},
                                                                       {"Name", &name},
                                                                       {"Type", &type},
                                                                       {"GenreID", &genre},
                                                                       {"Mime", &mime},
                                                                       {"Login", &login},
                                                                       {"Pwd", &password},
                                                                       {"CaLevelName", &caLevel}};
        for (const auto& [child, value] : children)
            e.append_child(child).text().set(value->c_str());
        // An empty message leaves the element out instead of sending an empty one.
        if (!noAccess.empty())
            e.append_child("CaNoAccessMessage").text().set(noAccess.c_str());
        // Identifiers at the ECM generator travel only where they were assigned.
        for (auto [attr, child] :
             {std::pair<const char*, const char*>{"ca_provider_id", "CaServiceProviderID"},
              {"ca_service_id", "CaServiceID"},
              {"ca_broadcast_unit_id", "CaBroadcastUnitID"}})
            if (const std::string value = Attr(service, attr); !value.empty())
                e.append_child(child).text().set(value.c_str());
        pugi::xml_document answer;
        if (!existingId.empty())
        {
            if (!Answer(m_db.UpdateService(Text(e)), answer))
            {
                return Failed(Format("Error: Failed Updating Service '%s'", name));
            }
            if (!Find(answer, "Update"))
                Exception(HasFaultString(answer) ? Format("Update Service %s: %s", name, FaultString(answer))
                                                 : Format("Could Not Update Service '%s'", name));
        }
        else
        {
            if (!Answer(m_db.CreateService(Text(e)), answer))
            {
                return Failed(Format("Error: Failed Creating Service '%s'", name));
            }
            if (!Find(answer, "Service"))
            {
                std::string fault = FaultString(answer);
                // A provider missing from the database went out as an empty id, which is all the
                // database can name; the file names the provider.
                const std::string unnamed = "Service provider '' ";
                // With provider "North" missing, a fault text containing "Service provider '' "
                // gets "Service provider 'North' " in that place. The pattern's trailing space is
                // put back by the replacement, and a fault worded otherwise stays as it is.
                if (providerId.empty())
                    if (size_t at = fault.find(unnamed); at != std::string::npos)
                        fault.replace(at, unnamed.size(), "Service provider '" + providerName + "' ");
                Exception(HasFaultString(answer) ? Format("Create Service %s: %s", name, fault)
                                                 : Format("Could Not Create Service '%s'", name));
            }
        }
    }
    return true;
}
