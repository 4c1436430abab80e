// Test driver of Administrator's library for the Python tests: reads one command per line on
// standard input and answers one line on standard output ("ok ..." or "fail ..."), so a test can
// play the peers (Corvane, Brenmoor, the simulated Tarvex) on real sockets around the real code.
#include "HarnessCore.h"
#include "Tarvex.h"

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Replaces each newline by a backslash and an n, so that an XML answer of several lines still
// fills one line of output, which is how the reading side finds its end.
std::string OneLine(std::string text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Takes what is left of the line without its leading blanks; trailing ones stay. A line of blanks
// gives "". It reads the stream to its end, so nothing can be extracted afterwards without a
// reset.
std::string Rest(std::istringstream& in)
{
    std::string rest;
    std::getline(in, rest);
    size_t start = rest.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : rest.substr(start);
}

// Just S_OK counts as ok. Another code gives "fail" and its number, even a success code such as
// S_FALSE, which becomes "fail 1".
std::string Result(HRESULT hr, const std::string& text = std::string())
{
    std::string out = hr == S_OK ? "ok " : "fail ";
    out += std::to_string(hr);
    if (!text.empty())
        (out += ' ') += OneLine(text);
    return out;
}

// Lives for the whole run, so a link opened by one input line is still there for the lines after
// it.
struct Harness
{
    CTarvexInterface tarvex;
    std::unique_ptr<CHarnessCore> core;

    // Takes the operation's name and then its parameters from the same stream. The first group of
    // operations returns its own line; the others set hr and xml and share the return at the end.
    std::string Tarvex(std::istringstream& in)
    {
        std::string op;
        in >> op;
        std::string xml;
        HRESULT hr = E_INVALIDARG;
        if (op == "Connect")
        {
            std::string ip;
            int port = 0, xport = 0;
            in >> ip >> port >> xport;
            hr = tarvex.Connect(ip.c_str(), port, xport);
            return Result(hr, std::to_string(tarvex.GetReplyPort()));
        }
        if (op == "Disconnect")
            return Result(tarvex.Disconnect());
        if (op == "Timeout")
        {
            uint32_t ms = 0;
            in >> ms;
            tarvex.SetReplyTimeoutMs(ms);
            return Result(S_OK);
        }
        if (op == "State")
        {
            // The answer has a fixed order split by blanks: the link state, the version as
            // major.minor.revision, and the platform.
            CTarvexVersion v = tarvex.GetUnitVersion();
            return Result(S_OK, std::to_string(tarvex.IsLinkUp()) + " " + std::to_string(v.major) + "." +
                                    std::to_string(v.minor) + "." + std::to_string(v.revision) + " " +
                                    std::to_string(tarvex.GetPlatform()));
        }
        // Reading the number is part of the condition. "Shutdown" without a number therefore
        // matches no branch and is answered as an unknown operation, and the unit is not called.
        int number = 0;
        if (op == "GetConfigStatus")
            hr = tarvex.GetConfigStatus(xml);
        else if (op == "UseDefaultConfig" && (in >> number))
            hr = tarvex.UseDefaultConfig(number);
        else if (op == "UseSavedConfig" && (in >> number))
            hr = tarvex.UseSavedConfig(number);
        else if (op == "SaveConfig")
            hr = tarvex.SaveConfig();
        else if (op == "GetStationInfo")
            hr = tarvex.GetStationInfo(xml);
        else if (op == "GetL2Status")
            hr = tarvex.GetL2Status(xml);
        else if (op == "SetBitRateConfig")
            hr = tarvex.SetBitRateConfig(Rest(in));
        else if (op == "SetL2Buffer")
            hr = tarvex.SetL2Buffer(Rest(in));
        else if (op == "GetVersion")
            hr = tarvex.GetVersion(xml);
        else if (op == "GetSystemStatus")
            hr = tarvex.GetSystemStatus(xml);
        else if (op == "Shutdown" && (in >> number))
            hr = tarvex.Shutdown(number);
        else if (op == "GetBandwidthStatus")
            hr = tarvex.GetBandwidthStatus(xml);
        else if (op == "SetBandwidthConfig")
            hr = tarvex.SetBandwidthConfig(Rest(in));
        else if (op == "GetBandwidthAck")
        {
            // The number is turned into text so that it leaves through the same result line as the
            // XML answers.
            int ack = 0;
            hr = tarvex.GetBandwidthAck(ack);
            xml = std::to_string(ack);
        }
        else if (op == "GetServiceInfo")
            hr = tarvex.GetServiceInfo(xml);
        else if (op == "SetAllServiceInfo")
            hr = tarvex.SetAllServiceInfo(Rest(in));
        else
            return "fail unknown tarvex operation " + op;
        return Result(hr, xml);
    }

    std::string Run(const std::string& line)
    {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "tarvex")
            return Tarvex(in);
        if (command == "core")
        {
            // Built at the first core command, so a test that sends just tarvex commands never
            // creates it.
            if (!core)
                core = std::make_unique<CHarnessCore>();
            std::string op;
            in >> op;
            // The core gets its arguments twice, as a stream and as raw text. The position after
            // the operation's name is noted before Rest reads the line to its end.
            const std::streampos at = in.tellg();
            std::string rest = Rest(in);
            // The flags that reading to the end has set are cleared before the seek, so that the
            // core can extract the arguments from the same stream again.
            in.clear();
            in.seekg(at);
            return core->Run(op, in, rest);
        }
        return "fail unknown command " + command;
    }
};
} // namespace

int main()
{
    Harness harness;
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line == "quit")
            break;
        // An empty line gets no answer, so the driving test must not wait for one.
        if (line.empty())
            continue;
        // The endl flushes. Output to a pipe is otherwise held in a buffer, and a test waiting for
        // this line before it sends the next would hang.
        std::cout << harness.Run(line) << std::endl;
    }
    return 0;
}
