// The "-Install" step on Linux: the service becomes a systemd unit, KestromNimbrel.service.
#pragma once

#include <string>

constexpr const char* NIMBREL_SERVICE_NAME = "KestromNimbrel";
constexpr const char* NIMBREL_DESCRIPTION = "Quandrel's Kestrom status logging service";

struct NimbrelUnitSettings
{
    std::string executable; // absolute path of the program
    std::string directory;  // working directory: the folder of loggerCfg.xml
    std::string user;       // the account the service runs as
    bool description = true;
};

// The unit text; false (with a reason) when a value cannot stand in a unit file as it is.
bool NimbrelUnitText(const NimbrelUnitSettings& settings, std::string& text, std::string& error);

// True when the first argument asks for the installation: "-Install" in any letter case, with
// '/' for '-', or "--install".
bool NimbrelIsInstallArgument(const char* argument);

// Writes the unit (into KESTROM_SYSTEMD_UNIT_DIR, else /etc/systemd/system) for the program
// running now, from the current directory, and enables it where systemd runs; says on standard
// output what it did. Further arguments leave the description out. The exit status.
int NimbrelInstall(int argc, char** argv);
