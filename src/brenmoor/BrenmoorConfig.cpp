/*
 * Reads the broker's settings from the KVB element of an XML file into SBrenmoorConfig.
 * ReadDatabase has to come first, because it stores the file name that ReadEndpoints and
 * PeekClientAddress use to load the file again. Errors in the two Read methods pass through Fail,
 * which keeps the text in m_error and reports it, while PeekClientAddress fails silently. A failed
 * read may leave config partly filled, so its values count only after true.
 */
#include "BrenmoorConfig.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <pugixml.hpp>

#include "BrenmoorLog.h"
#include "CaIdentifiers.h"
#include "ConfigFile.h"
#include "LogRedact.h"

// The result is false in every case, so that callers can report and leave in one statement.
bool CBrenmoorConfigReader::Fail(const std::string& text)
{
    // The file is read from the working directory, which the operator may not know.
    m_error = text + " (in " + ConfigFilePath(m_fileName) + ")";
    BN_REPORT("%s", m_error.c_str());
    return false;
}

// A port attribute: "Error, no port attribute" when absent or empty; a value that is not a port
// number is refused too, naming the element, since a zero port would only fail later and unclearly.
bool CBrenmoorConfigReader::ReadPort(const pugi::xml_node& element, const char* elementName, uint16_t& port)
{
    const std::string text = element.attribute("port").value();
    if (text.empty())
        return Fail(std::string("Error, no port attribute of ") + elementName);
    std::string reason;
    if (!CBrenmoorConfigReader::ParsePort(text, port, reason))
        return Fail(std::string("Error, port attribute of ") + elementName +
                    " in kestromCfg.xml is not a port number: \"" + RedactForLog(text, 64) + "\" (" + reason +
                    ")");
    return true;
}

// Accepts 1 to 65535 in plain decimal digits; port is written only on success. For example, "8080"
// gives 8080, while "0" and "65536" are out of range.
bool CBrenmoorConfigReader::ParsePort(const std::string& text, uint16_t& port, std::string& reason)
{
    if (text.empty())
    {
        reason = "empty";
        return false;
    }
    // strtoul alone would skip leading blanks, accept a sign and stop quietly at the first other
    // character, reading "80x" as 80.
    for (char c : text)
        if (c < '0' || c > '9')
        {
            reason = "not a decimal number";
            return false;
        }
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // make a good port look out of range.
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

// Clears the error of an earlier read and fills only dataSource and catalog, both of which must be
// non-empty.
bool CBrenmoorConfigReader::ReadDatabase(const std::string& fileName, SBrenmoorConfig& config)
{
    m_fileName = fileName;
    m_error.clear();
    pugi::xml_document doc;
    if (const pugi::xml_parse_result loaded = doc.load_file(fileName.c_str()); !loaded)
    {
        // The cause in words: the system's reason when the file cannot be read, else the parser's.
        std::string cause = ConfigFileReadError(fileName);
        if (cause.empty())
            cause = std::string(loaded.description()) + " at byte " + std::to_string(loaded.offset);
        return Fail("Error, could not Load CFG xml file: " + cause);
    }
    pugi::xml_node root = doc.child("KVB");
    if (!root)
        return Fail("Error, no KVB element");
    pugi::xml_node db = root.child("Database");
    if (!db)
        return Fail("Error, no Database element");
    config.dataSource = db.attribute("dataSource").value();
    config.catalog = db.attribute("catalog").value();
    if (config.dataSource.empty() || config.catalog.empty())
        return Fail("Error, no dataSource or catalog attributes");
    return true;
}

// Gets the client address without reporting anything or changing m_error. The port must be valid;
// ip falls back to the default of SBrenmoorConfig when BN has no such attribute. On false, neither
// output has been changed.
bool CBrenmoorConfigReader::PeekClientAddress(std::string& ip, uint16_t& port) const
{
    pugi::xml_document doc;
    if (!doc.load_file(m_fileName.c_str()))
        return false;
    const pugi::xml_node bn = doc.child("KVB").child("BN");
    std::string reason;
    if (!bn || !ParsePort(bn.attribute("port").value(), port, reason))
        return false;
    ip = SBrenmoorConfig{}.bnIp;
    if (pugi::xml_attribute given = bn.attribute("ip"))
        ip = given.value();
    return true;
}

// Takes BN, CV and Administrator in that order and stops at the first error, so only that one is
// reported.
bool CBrenmoorConfigReader::ReadEndpoints(SBrenmoorConfig& config)
{
    pugi::xml_document doc;
    doc.load_file(m_fileName.c_str());
    pugi::xml_node root = doc.child("KVB");
    pugi::xml_node bn = root.child("BN");
    if (!bn)
        return Fail("Error, no BN element");
    if (!ReadPort(bn, "BN", config.bnPort))
        return false;
    if (pugi::xml_attribute ip = bn.attribute("ip"))
    {
        in_addr address{};
        // Used only as a check, the text itself being stored. A host name or an empty attribute is
        // refused; a missing attribute keeps the value already in config.
        if (::inet_pton(AF_INET, ip.value(), &address) != 1)
        {
            return Fail("Error, ip attribute of BN in kestromCfg.xml is not an IPv4 address: \"" +
                        RedactForLog(ip.value(), 64) + "\"");
        }
        config.bnIp = ip.value();
    }
    if (pugi::xml_attribute t = bn.attribute("clientTimeoutMs"))
    {
        // Text that does not start with a number gives 0, and zero or a negative number leaves the
        // timeout in config as it was: "5000" sets 5000, "abc" changes nothing.
        const long value = std::strtol(t.value(), nullptr, 10);
        if (value > 0)
            config.clientTimeoutMs = static_cast<uint32_t>(value);
    }
    // An empty attribute counts as absent and leaves broadcastUnitId alone; anything else must
    // parse, or the read fails.
    if (pugi::xml_attribute unit = bn.attribute("broadcastUnitID"); unit && *unit.value())
    {
        // A wrong unit would have the generator key every service under an identity nobody gave it.
        if (!CaIdentifiers::ParseStationUnit(unit.value(), config.broadcastUnitId))
        {
            return Fail("Error, broadcastUnitID attribute of BN in kestromCfg.xml is not a number from 1 to "
                        "65535: \"" +
                        RedactForLog(unit.value(), 64) + "\"");
        }
    }
    pugi::xml_node cv = root.child("CV");
    if (!cv)
        return Fail("Error, no CV element");
    config.cvIp = cv.attribute("ip").value();
    if (config.cvIp.empty())
        return Fail("Error, no ip attribute of CV");
    if (!ReadPort(cv, "CV", config.cvPort))
        return false;
    pugi::xml_node admin = root.child("Administrator");
    if (!admin)
        return Fail("Error, no Administrator element");
    config.adminIp = admin.attribute("ip").value();
    if (config.adminIp.empty())
        return Fail("Error, no ip attribute of Administrator");
    return ReadPort(admin, "Administrator", config.adminPort);
}
