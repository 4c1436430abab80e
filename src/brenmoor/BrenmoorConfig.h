// Brenmoor's part of kestromCfg.xml.
#pragma once

#include <cstdint>
#include <string>

namespace pugi
{
class xml_node;
}

struct SBrenmoorConfig
{
    std::string dataSource;
    std::string catalog;
    uint16_t bnPort = 0;
    // The client port's address (BN ip, optional): every address of the host when absent, as
    // clients come from other hosts.
    std::string bnIp = "0.0.0.0";
    std::string cvIp;
    uint16_t cvPort = 0;
    std::string adminIp;
    uint16_t adminPort = 0;
    // How long a client may take over its first message and its OpenSession, and Corvane and
    // Administrator over their first answer (BN clientTimeoutMs, optional).
    uint32_t clientTimeoutMs = 30000;
    // The station's broadcast unit at the ECM generator (BN broadcastUnitID, optional): the
    // default of every service whose own is not set.
    int broadcastUnitId = 1;
};

// Steps of reading the file; the database is opened between the Database and BN elements.
class CBrenmoorConfigReader
{
public:
    // Loads the file and reads the Database element. False with the log line written.
    bool ReadDatabase(const std::string& fileName, SBrenmoorConfig& config);
    // Reads BN, CV and Administrator of the loaded file. False with the log line written.
    bool ReadEndpoints(SBrenmoorConfig& config);
    // The client port's address as ReadEndpoints would take it, read without a word: false when
    // the file does not give one (ReadEndpoints then says why).
    bool PeekClientAddress(std::string& ip, uint16_t& port) const;

    // A port text: decimal, 1..65535. False with the reason for the log.
    static bool ParsePort(const std::string& text, uint16_t& port, std::string& reason);

    // The last failure's text, naming the file (as reported).
    const std::string& LastError() const { return m_error; }

private:
    // Reports text with the file's path and keeps it; returns false.
    bool Fail(const std::string& text);
    bool ReadPort(const pugi::xml_node& element, const char* elementName, uint16_t& port);

    std::string m_fileName;
    std::string m_error;
    std::string m_text;
};
