// Remote administration commands from any text, run against a real database: every answer is one
// admin:CommandResponse document, named after the command element (unknown commands included) or
// the nameless COM Error answer, and decimal parameters convert exactly as a digit-by-digit reading does.
#include "AdminCommandParams.h"
#include "AdminCommands.h"
#include "FuzzSupport.h"
#include "TarvexCtrlThread.h"
#include "XmlText.h"

#include <pugixml.hpp>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{
CTarvexCtrlThread* Sync()
{
    static CTarvexCtrlThread* sync = []
    {
        auto* s = new CTarvexCtrlThread;
        const auto dir =
            std::filesystem::temp_directory_path() / ("kestrom-admin-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // The database lives as long as the process: its folder goes when the process ends.
        static const std::filesystem::path folder = dir;
        std::atexit(
            []
            {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            });
        CDbOpenOptions options;
        options.initialAdminPassword = "first-admin";
        options.initialEcmgPassword = "first-ecmg";
        options.hashIterations = 1;
        std::string error;
        Require(s->Core().Open((dir / "kestrom.db").string(), "", error, options) >= 0);
        // No Corvane, Brenmoor or unit here: every wait for a peer ends at once.
        CAdminTimings& t = s->Core().Timings();
        t.ackPollMs = t.ackLimitMs = t.restartPollMs = t.restartLimitMs = t.peerReplyMs = 1;
        s->Core().Tarvex().SetReplyTimeoutMs(1);
        Require(s->StartThread(1000) && s->WaitForReadyEvent(5000));
        return s;
    }();
    return sync;
}

// The reference reading of a decimal parameter: blanks around, one optional sign, digits, in range.
bool ReferenceInt(const std::string& text, int& value)
{
    size_t i = 0, end = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < end && blank(text[i]))
        ++i;
    while (end > i && blank(text[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i == end)
        return false;
    long long v = 0;
    for (; i < end; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
        if (v > 1LL + INT_MAX)
            return false;
    }
    v = negative ? -v : v;
    if (v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    int got = 0, expected = 0;
    const bool converted = CAdminCommands::CCommand::ToInt(text, got);
    Require(converted == ReferenceInt(text, expected) && (!converted || got == expected));

    // Commands that restart or reconfigure peers wait for them; the peers' waits are 1 ms here, but
    // a synchronisation still walks every step, so those are left to the unit tests.
    if (text.find("Synchroniz") != std::string::npos)
        return 0;
    const std::string answer = CAdminCommands(*Sync()).ParseMessage(text);
    pugi::xml_document doc;
    Require(doc.load_string(answer.c_str()));
    const pugi::xml_node root = doc.document_element();
    Require(std::strcmp(root.name(), "admin:CommandResponse") == 0);

    pugi::xml_document input;
    std::string name;
    if (input.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8) &&
        std::strcmp(input.document_element().name(), "admin:Command") == 0)
    {
        const pugi::xml_node command = input.document_element().find_child(
            [](pugi::xml_node n) { return n.type() == pugi::node_element; });
        // The answer carries what the peer sent made fit for XML: invalid UTF-8 replaced.
        name = command ? XmlSafeText(command.name()) : "";
    }
    // A command's own answer carries its name; a command that does not parse (also one whose
    // parameters are missing or not numbers) gets the nameless COM Error answer.
    const bool comError = !root.attribute("name") &&
                          std::strncmp(root.child("Fault").child_value("faultstring"), "COM Error:", 10) == 0;
    Require(comError || (!name.empty() && name == root.attribute("name").value()));
    return 0;
}
