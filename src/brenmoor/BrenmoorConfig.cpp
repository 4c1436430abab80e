#include "BrenmoorConfig.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <pugixml.hpp>

#include "BrenmoorLog.h"
#include "CaIdentifiers.h"
#include "LogRedact.h"

namespace
{

// A port attribute: "Error, no port attribute" when absent or empty; a value that is not a port
// number is refused too, naming the element, since a zero port would only fail later and unclearly.
bool ReadPort(const pugi::xml_node& element, const char* elementName, uint16_t& port)
{
    const std::string text = element.attribute("port").value();
    if (text.empty())
    {
        BN_REPORT("Error, no port attribute");
        return false;
    }
    std::string reason;
    if (!CBrenmoorConfigReader::ParsePort(text, port, reason))
    {
        BN_REPORT("Error, port attribute of %s in kestromCfg.xml is not a port number: \"%s\" (%s)",
                  elementName, text.c_str(), reason.c_str());
        return false;
    }
    return true;
}
} // namespace

bool CBrenmoorConfigReader::ParsePort(const std::string& text, uint16_t& port, std::string& reason)
{
    if (text.empty())
    {
        reason = "empty";
        return false;
    }
    for (char c : text)
        if (c < '0' || c > '9')
        {
            reason = "not a decimal number";
            return false;
        }
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || value < 1 || value > 65535)
    {
        reason = "outside 1 to 65535";
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool CBrenmoorConfigReader::ReadDatabase(const std::string& fileName, SBrenmoorConfig& config)
{
    m_fileName = fileName;
    pugi::xml_document doc;
    if (!doc.load_file(fileName.c_str()))
    {
        BN_REPORT("Error, could not Load CFG xml file");
        return false;
    }
    pugi::xml_node root = doc.child("KVB");
    if (!root)
    {
        BN_REPORT("Error, no KVB element");
        return false;
    }
    pugi::xml_node db = root.child("Database");
    if (!db)
    {
        BN_REPORT("Error, no Database element");
        return false;
    }
    config.dataSource = db.attribute("dataSource").value();
    config.catalog = db.attribute("catalog").value();
    if (config.dataSource.empty() || config.catalog.empty())
    {
        BN_REPORT("Error, no dataSource or catalog attributes");
        return false;
    }
    return true;
}

bool CBrenmoorConfigReader::ReadEndpoints(SBrenmoorConfig& config)
{
    pugi::xml_document doc;
    doc.load_file(m_fileName.c_str());
    pugi::xml_node root = doc.child("KVB");
    pugi::xml_node bn = root.child("BN");
    if (!bn)
    {
        BN_REPORT("Error, no BN element");
        return false;
    }
    if (!ReadPort(bn, "BN", config.bnPort))
        return false;
    if (pugi::xml_attribute ip = bn.attribute("ip"))
    {
        in_addr address{};
        if (::inet_pton(AF_INET, ip.value(), &address) != 1)
        {
            BN_REPORT("Error, ip attribute of BN in kestromCfg.xml is not an IPv4 address: \"%s\"",
                      RedactForLog(ip.value(), 64).c_str());
            return false;
        }
        config.bnIp = ip.value();
    }
    if (pugi::xml_attribute t = bn.attribute("clientTimeoutMs"))
    {
        const long value = std::strtol(t.value(), nullptr, 10);
        if (value > 0)
            config.clientTimeoutMs = static_cast<uint32_t>(value);
    }
    if (pugi::xml_attribute unit = bn.attribute("broadcastUnitID"); unit && *unit.value())
    {
        // A wrong unit would have the generator key every service under an identity nobody gave it.
        if (!CaIdentifiers::ParseStationUnit(unit.value(), config.broadcastUnitId))
        {
            BN_REPORT("Error, broadcastUnitID attribute of BN in kestromCfg.xml is not a number from 1 to "
                      "65535: \"%s\"",
                      RedactForLog(unit.value(), 64).c_str());
            return false;
        }
    }
    pugi::xml_node cv = root.child("CV");
    if (!cv)
    {
        BN_REPORT("Error, no CV element");
        return false;
    }
    config.cvIp = cv.attribute("ip").value();
    if (config.cvIp.empty())
    {
        BN_REPORT("Error, no ip attribute");
        return false;
    }
    if (!ReadPort(cv, "CV", config.cvPort))
        return false;
    pugi::xml_node admin = root.child("Administrator");
    if (!admin)
    {
        BN_REPORT("Error, no Administrator element");
        return false;
    }
    config.adminIp = admin.attribute("ip").value();
    if (config.adminIp.empty())
    {
        BN_REPORT("Error, no ip attribute");
        return false;
    }
    return ReadPort(admin, "Administrator", config.adminPort);
}
