/*
 * Turns the XML configuration into strings, and the level and port strings into numbers. The parse
 * checks the file, the root, the address, the matching Logger and its fields in that order and
 * stops at the first failure, so out may then be partly filled beside its error text. Unknown
 * level names and odd port texts are not refused by the parse; they show only in the two
 * conversions.
 */
#include "LoggerConfig.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

bool LoggerParseConfigFile(const std::string& path, const char* componentName, LoggerConfigValues& out)
{
    out = LoggerConfigValues{};
    pugi::xml_document doc;
    pugi::xml_parse_result loaded = doc.load_file(path.c_str());
    if (!loaded)
    {
        out.error = path + ": " + loaded.description();
        return false;
    }
    pugi::xml_node log = doc.document_element();
    if (std::strcmp(log.name(), "Log") != 0)
    {
        out.error = path + ": root element is not Log";
        return false;
    }
    out.ip = log.attribute("ip").value();
    out.port = log.attribute("port").value();
    if (out.ip.empty() || out.port.empty())
    {
        out.error = path + ": Log needs ip and port";
        return false;
    }

    const char* component = componentName != nullptr ? componentName : "";
    const size_t componentLength = std::strlen(component);
    pugi::xml_node match;
    for (pugi::xml_node logger : log.children("Logger"))
    {
        // A prefix match in document order: "Log" would take "LogServer" if that comes first. A
        // null or empty component compares zero characters and takes the first Logger.
        if (std::strncmp(logger.attribute("name").value(), component, componentLength) == 0)
        {
            match = logger;
            break;
        }
    }
    if (!match)
    {
        out.error = path + ": no Logger for " + component;
        return false;
    }

    out.level = match.attribute("level").value();
    out.exclusive = match.attribute("exclusive").value();
    if (out.level.empty() || out.exclusive.empty())
    {
        out.error = path + ": Logger " + component + " needs level and exclusive";
        return false;
    }
    // LoggerLevelFromName compares exactly, so "debug1" must become "DEBUG1". The unsigned cast
    // matters because toupper is undefined for negative char values.
    for (char& c : out.level)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The flag keeps an absent attribute apart from an empty one.
    if (pugi::xml_attribute box = match.attribute("msgboxoff"))
    {
        out.hasMsgBoxOff = true;
        out.msgBoxOff = box.value();
    }
    return true;
}

int LoggerLevelFromName(const std::string& upperName)
{
    static const char* const kNames[] = {"OFF", "INFO", "DEBUG1", "DEBUG2", "DEBUG3"};
    for (int i = 0; i < 5; ++i)
        if (upperName == kNames[i])
            return i;
    return -1;
}

uint16_t LoggerPortFromText(const std::string& text)
{
    return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 10));
}
