// The session protocol's first messages (Login, OpenSession, admin:Command) from any text: what is
// read from a message survives being written into a message anew, and every answer Brenmoor makes
// to it is one whole envelope a client can frame and read.
#include "FuzzSupport.h"
#include "SXPMessage.h"
#include "SonavexEnvelope.h"

#include <pugixml.hpp>

#include <cctype>
#include <sstream>
#include <string>

namespace
{
std::string Raw(const pugi::xml_document& doc)
{
    std::ostringstream out;
    doc.print(out, "", pugi::format_raw);
    return out.str();
}

// A character reference to NUL ("&#0;", "&#x00;"): the parser would end the decoded text there.
bool HoldsNulReference(const std::string& raw)
{
    for (size_t at = raw.find("&#"); at != std::string::npos; at = raw.find("&#", at + 2))
    {
        size_t i = at + 2;
        const bool hex = i < raw.size() && raw[i] == 'x';
        i += hex ? 1 : 0;
        const size_t digits = i;
        bool zero = true;
        while (i < raw.size() && (hex ? std::isxdigit(static_cast<unsigned char>(raw[i])) != 0
                                      : std::isdigit(static_cast<unsigned char>(raw[i])) != 0))
            zero = raw[i++] == '0' && zero;
        if (i > digits && i < raw.size() && raw[i] == ';' && zero)
            return true;
    }
    return false;
}

void RequireFramedAnswer(const std::string& answer)
{
    const std::string wire = answer + std::string(1, '\0');
    SEnvelopeFrame frame;
    Require(FindEnvelope(wire.data(), static_cast<int>(wire.size()), 0, &frame) == ENVELOPE_COMPLETE);
    Require(frame.consumed == static_cast<int>(wire.size()));
    SXPMessage reread(answer);
    Require(reread.IsValid());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SXPMessage message(text);
    const bool valid = message.IsValid();

    std::string name, password;
    if (message.GetLogin(name, password))
    {
        Require(valid && message.IsLogin());
        // Written into a Login of our own, the name and password read back the same.
        pugi::xml_document doc;
        pugi::xml_node login =
            doc.append_child("Sonavex-Envelope").append_child("Kestrom-Message").append_child("Login");
        login.append_child("Uid").text().set(name.c_str());
        login.append_child("Pwd").text().set(password.c_str());
        SXPMessage again(Raw(doc));
        std::string name2, password2;
        // Credentials hold no control character (a referenced NUL once cut "admin&#0;x" to
        // "admin"), so they read back whole.
        for (const std::string* text : {&name, &password})
            for (const char c : *text)
                Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        Require(again.GetLogin(name2, password2) && name2 == name && password2 == password);
        // What was read is the whole text: the undecoded credentials hold no referenced NUL.
        pugi::xml_document raw;
        raw.load_string(text.c_str(), pugi::parse_default & ~pugi::parse_escapes);
        const pugi::xml_node rawLogin = raw.child("Sonavex-Envelope").child("Kestrom-Message").child("Login");
        for (const char* field : {"Uid", "Pwd"})
        {
            const pugi::xml_node data = rawLogin.child(field).text().data();
            Require(data.type() != pugi::node_pcdata || !HoldsNulReference(data.value()));
        }
    }
    std::string protocol;
    uint8_t processing = 0;
    const int service = message.GetOpenSession(protocol, processing);
    Require(service == -1 || (valid && message.IsOpenSession()));

    const std::string command = message.GetAdminCommand();
    if (!command.empty())
    {
        pugi::xml_document doc;
        Require(doc.load_string(command.c_str()) &&
                std::string(doc.document_element().name()) == "admin:Command");
    }

    // The answers: empty, with a body of our own, and refused with a fault text from the input.
    if (valid && message.IsLogin())
    {
        RequireFramedAnswer(message.MakeResponse());
        RequireFramedAnswer(
            message.MakeResponse("<LoginResponse result=\"ok\"><Version>2.0</Version></LoginResponse>"));
        message.SetFault(-1, "Failed login: " + name + " from 127.0.0.1");
        RequireFramedAnswer(message.MakeResponse());
        SXPMessage answer(message.MakeResponse());
        Require(answer.IsValid());
    }
    return 0;
}
