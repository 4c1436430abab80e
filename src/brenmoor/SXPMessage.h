// One received message of the session protocol: a Sonavex-Envelope holding one Kestrom-Message,
// which holds the request. Builds the answers (with or without a Fault) to it.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>

class SXPMessage
{
public:
    explicit SXPMessage(const std::string& text);
    virtual ~SXPMessage() = default;
    SXPMessage(const SXPMessage&) = delete;
    SXPMessage& operator=(const SXPMessage&) = delete;

    bool IsValid() const;
    bool IsLogin();
    bool IsOpenSession();
    bool IsAdminCommand();
    bool IsCloseSession() const;
    // A content:CommandResponse of type cainfo (keys for Corvane).
    bool IsCaInfoAnswer() const;

    bool GetLogin(std::string& loginName, std::string& password) const;
    // Service number (0 when serviceID is missing or not a number), or -1. The processing byte is
    // only written when processingInfo follows Source.
    int GetOpenSession(std::string& protocol, uint8_t& processing) const;
    // The admin:Command element with everything inside it, or "".
    std::string GetAdminCommand() const;

    void SetFault(int32_t code, const std::string& text);
    int32_t GetFaultCode() const { return m_faultCode; }
    const std::string& GetFaultText() const { return m_faultText; }
    const std::string& GetMessageName() const { return m_name; }
    void SetMessageName(const std::string& name) { m_name = name; }

    static std::string MakeEnvelope();
    std::string MakeFault() const;
    // The answer to send: the body inside the envelope, or the error form NAME + "Response" with
    // the Fault when a fault code is set.
    std::string MakeResponse(const std::string& body = "") const;

    // Text of one element (with its content) without added whitespace.
    static std::string NodeText(const pugi::xml_node& node);

private:
    // The Kestrom-Message element, logging a missing level as IsValid does; null when absent.
    pugi::xml_node Message(bool log) const;
    bool Holds(const char* name);

    pugi::xml_document m_doc;
    bool m_wellFormed = false;
    std::string m_text;
    std::string m_name;
    int32_t m_faultCode = 0;
    std::string m_faultText;
};
