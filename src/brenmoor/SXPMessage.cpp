/*
 * Parses one session-protocol document with pugixml, tells which request it holds, extracts the
 * request's values and builds the reply text. The constructor parses once; the readers then go
 * through Message(), which yields a null node unless the envelope and the message element are both
 * present. A successful IsLogin, IsOpenSession or IsAdminCommand also records the request name.
 * MakeResponse builds an error reply from that name, so one of them or SetMessageName has to run
 * before a fault is answered.
 */
#include "SXPMessage.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "BrenmoorLog.h"
#include "LogRedact.h"
#include "XmlText.h"

namespace
{
// Reads a leading decimal number: "12abc" gives 12, while text without one gives 0, so a missing
// attribute and a literal 0 look alike to the caller.
int DecimalOrZero(const char* text)
{
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

bool IsControl(unsigned long c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A control character in undecoded element text, written out (C1 ones as UTF-8) or as a character
// reference. The decoded text cannot show it: the parser ends it at a referenced NUL, so
// "admin&#0;x" would read as "admin".
bool HoldsControl(const char* raw, bool references)
{
    // Unsigned bytes are needed here: as a signed char, 0xC2 would be negative, count as below
    // 0x20 and never equal 0xC2.
    const auto* p = reinterpret_cast<const unsigned char*>(raw);
    for (; *p; ++p)
    {
        if (*p < 0x20 || *p == 0x7F || (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F))
            return true;
        // In a CDATA section "&#0;" is plain text, so the caller passes references as false there.
        if (!references || p[0] != '&' || p[1] != '#')
            continue;
        const bool hex = p[2] == 'x';
        const unsigned char* digit = p + (hex ? 3 : 2);
        unsigned long value = 0;
        const unsigned char* q = digit;
        // Follows the digits, as in "&#x9F;": 9, then 9 * 16 + 15 = 159, which is 0x9F and a
        // control. The cap of 0x110000, one past the last Unicode code point, stops a long run of
        // digits from wrapping round to a small value.
        for (; hex ? std::isxdigit(*q) : std::isdigit(*q); ++q)
            value = std::min(value * (hex ? 16 : 10) + (std::isdigit(*q) ? *q - '0' : (*q | 0x20) - 'a' + 10),
                             0x110000UL);
        // Without a digit, as in "&#;", value is still 0 and would pass for a NUL, hence the check
        // that q moved.
        if (q != digit && *q == ';' && IsControl(value))
            return true;
    }
    return false;
}
} // namespace

SXPMessage::SXPMessage(const std::string& text) : m_text(text)
{
    // Nesting no message needs is refused before the parser spends time on it.
    if (!XmlNestingWithin(text))
    {
        KLOG_REPEAT(BN_ERROR, "Error, message nested deeper than %d levels refused", XML_MAX_DEPTH);
        // m_wellFormed stays false, so later reads get a null message, as with text that does not
        // parse.
        return;
    }
    m_wellFormed = m_doc.load_string(text.c_str(), pugi::parse_default).status == pugi::status_ok &&
                   m_doc.document_element();
}

std::string SXPMessage::NodeText(const pugi::xml_node& node)
{
    std::ostringstream out;
    // Control characters are dropped here; pugixml would otherwise write them as numeric
    // references, which XML 1.0 forbids for most of them.
    node.print(out, "", pugi::format_raw | pugi::format_skip_control_chars);
    // Whatever a peer put into the document, the text written stays well-formed for the reader.
    return XmlSafeText(out.str());
}

pugi::xml_node SXPMessage::Message(bool log) const
{
    if (!m_wellFormed)
    {
        if (log)
            KLOG(BN_ERROR, "Error, XML not well formed");
        return {};
    }
    pugi::xml_node root = m_doc.document_element();
    if (std::string(root.name()) != "Sonavex-Envelope")
    {
        if (log)
            KLOG(BN_ERROR, "Error, no Sonavex-Envelope Root Element");
        return {};
    }
    pugi::xml_node message = root.child("Kestrom-Message");
    if (!message && log)
        KLOG(BN_ERROR, "Error, no Kestrom-Message Element");
    return message;
}

bool SXPMessage::IsValid() const
{
    return static_cast<bool>(Message(true));
}

bool SXPMessage::Holds(const char* name)
{
    pugi::xml_node message = Message(true);
    if (!message || !message.child(name))
        return false;
    // Kept for MakeResponse: after IsLogin succeeds, a fault goes out in a LoginResponse element.
    // A failed test leaves the earlier name in place.
    m_name = name;
    return true;
}

bool SXPMessage::IsLogin()
{
    return Holds("Login");
}

bool SXPMessage::IsOpenSession()
{
    return Holds("OpenSession");
}

bool SXPMessage::IsAdminCommand()
{
    return Holds("admin:Command");
}

bool SXPMessage::IsCloseSession() const
{
    pugi::xml_node message = Message(false);
    return message && message.child("CloseSession");
}

bool SXPMessage::IsCaInfoAnswer() const
{
    pugi::xml_node message = Message(false);
    if (!message)
        return false;
    for (pugi::xml_node child : message.children())
    {
        const std::string name = child.name();
        const size_t colon = name.find(':');
        // Only the part behind the first colon counts, so the element matches with or without a
        // namespace prefix.
        if ((colon == std::string::npos ? name : name.substr(colon + 1)) == "CommandResponse" &&
            std::string(child.attribute("type").value()) == "cainfo")
            return true;
    }
    return false;
}

bool SXPMessage::GetLogin(std::string& loginName, std::string& password) const
{
    pugi::xml_node message = Message(true);
    if (!message)
        return false;
    pugi::xml_node login = message.child("Login");
    if (!login)
    {
        KLOG(BN_ERROR, "Error, no Login Element");
        return false;
    }
    pugi::xml_node uid = login.child("Uid");
    if (!uid)
    {
        KLOG(BN_ERROR, "Error, no Uid Element");
        return false;
    }
    pugi::xml_node pwd = login.child("Pwd");
    if (!pwd)
    {
        KLOG(BN_ERROR, "Error, no Pwd Element");
        return false;
    }
    // Credentials are read from the undecoded text as well, where a referenced control shows.
    pugi::xml_document raw;
    // Parsing again without parse_escapes keeps "&#0;" as four literal characters, where m_doc
    // already holds the decoded and possibly shortened value.
    raw.load_string(m_text.c_str(), pugi::parse_default & ~pugi::parse_escapes);
    const pugi::xml_node rawLogin = raw.document_element().child("Kestrom-Message").child("Login");
    for (const char* name : {"Uid", "Pwd"})
    {
        const pugi::xml_node text = rawLogin.child(name).text().data();
        if (HoldsControl(text.value(), text.type() == pugi::node_pcdata))
        {
            KLOG(BN_ERROR, "Error, control character in the %s Element", name);
            return false;
        }
    }
    // Both outputs are written only after the checks have passed, so a failure leaves the caller's
    // strings as they were.
    loginName = uid.text().get();
    password = pwd.text().get();
    return true;
}

int SXPMessage::GetOpenSession(std::string& protocol, uint8_t& processing) const
{
    pugi::xml_node message = Message(true);
    if (!message)
        return -1;
    pugi::xml_node open = message.child("OpenSession");
    if (!open)
    {
        KLOG(BN_ERROR, "Error, no OpenSession Element");
        return -1;
    }
    KLOG(BN_DEBUG3, "Open Session xml --> %s", RedactForLog(m_text).c_str());
    const char* idText = open.attribute("serviceID").value();
    const int serviceId = DecimalOrZero(idText);
    KLOG(BN_DEBUG3, "serviceID Str --> %s servID num --> %d", RedactForLog(idText, 32).c_str(), serviceId);
    pugi::xml_node source = open.child("Source");
    if (!source)
    {
        KLOG(BN_ERROR, "Error, no Source Element");
        return -1;
    }
    protocol = source.attribute("protocol").value();
    KLOG(BN_DEBUG3, "Source Element protocol attr -> %s", RedactForLog(protocol, 64).c_str());
    pugi::xml_node next = source.next_sibling();
    // Steps over text between the elements. Only the first element behind Source is considered, so
    // a processingInfo further on leaves processing at the caller's value.
    while (next && next.type() != pugi::node_element)
        next = next.next_sibling();
    if (next && std::string(next.name()) == "processingInfo")
        processing = static_cast<uint8_t>(DecimalOrZero(next.text().get()));
    return serviceId;
}

std::string SXPMessage::GetAdminCommand() const
{
    KLOG(BN_DEBUG3, "Command --> %s", RedactForLog(m_text).c_str());
    pugi::xml_node message = Message(true);
    if (!message)
        return {};
    pugi::xml_node command = message.child("admin:Command");
    if (!command)
    {
        KLOG(BN_ERROR, "Error, no admin:Command, ret Str NULL");
        return {};
    }
    std::string text = NodeText(command);
    KLOG(BN_DEBUG3, " ret Str --> %s ", RedactForLog(text).c_str());
    return text;
}

void SXPMessage::SetFault(int32_t code, const std::string& text)
{
    m_faultCode = code;
    m_faultText = XmlSafeText(text);
}

std::string SXPMessage::MakeEnvelope()
{
    return "<Sonavex-Envelope><Kestrom-Message></Kestrom-Message></Sonavex-Envelope>";
}

std::string SXPMessage::MakeFault() const
{
    pugi::xml_document doc;
    pugi::xml_node fault = doc.append_child("Fault");
    fault.append_child("faultcode").text().set(std::to_string(m_faultCode).c_str());
    fault.append_child("faultstring").text().set(m_faultText.c_str());
    return NodeText(fault);
}

std::string SXPMessage::MakeResponse(const std::string& body) const
{
    // A fault takes precedence: when a code is set, the body is not sent. With m_name "Login" and
    // code 5, the message element holds a LoginResponse whose result is "error" and a Fault whose
    // faultcode is 5.
    if (m_faultCode == 0 && body.empty())
        return MakeEnvelope();
    pugi::xml_document doc;
    doc.load_string(MakeEnvelope().c_str());
    pugi::xml_node message = doc.document_element().child("Kestrom-Message");
    if (m_faultCode != 0)
    {
        pugi::xml_node answer = message.append_child((m_name + "Response").c_str());
        answer.append_attribute("result").set_value("error");
        pugi::xml_document fault;
        fault.load_string(MakeFault().c_str());
        answer.append_copy(fault.document_element());
    }
    else if (!body.empty())
    {
        pugi::xml_document part;
        // The body may hold several top-level elements, which pugixml accepts; they are copied in
        // order. A body that does not parse adds nothing, leaving the message element empty.
        if (part.load_string(body.c_str()).status == pugi::status_ok)
            for (pugi::xml_node n : part.children())
                message.append_copy(n);
    }
    return NodeText(doc.document_element());
}
