// The Fault that answers a remote administration command which cannot be run because of its text
// (not well-formed, too long, nested too deep, not a command). Administrator's command port and
// Brenmoor's relay both answer with it, so that a client reads the same Fault whichever way its
// command came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest command Administrator takes; the relay takes an envelope around one this long.
constexpr size_t COMMAND_MAX_BYTES = 8u << 20;

// "<Fault><faultcode>-1</faultcode><faultstring>COM Error:" + why + "</faultstring></Fault>",
// why escaped and made valid UTF-8.
std::string CommandFault(std::string_view why);
// The same inside an admin:CommandResponse without name.
std::string CommandFaultAnswer(std::string_view why);

// What is wrong with a command text longer than COMMAND_MAX_BYTES, or nested deeper than
// XML_MAX_DEPTH.
std::string CommandTooLongText();
std::string CommandTooDeepText();
// The words for a text the XML parser refused: its description and the byte offset.
std::string XmlParseFaultText(const char* description, long long offset);
// What is wrong with a message that carries a command and is nested too deep or is not
// well-formed XML; empty when it parses (its nesting checked before the parser takes it). Where
// the fault lies inside its admin:Command, the offset counts from the command's start, as
// Administrator counts it in the bare command.
std::string EnvelopedCommandTextFault(std::string_view message);
