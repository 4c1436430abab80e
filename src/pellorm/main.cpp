// Pellorm: the wizard, or one task from the command line (pellorm backup|restore|save|merge FILE).
#include "CommandLine.h"
#include "WindowChoice.h"

#ifdef KESTROM_PELLORM_GUI
#include "ui/PellormApp.h"
#endif

#include <cstdio>
#include <string>

// The command line is tried first, so its tasks need neither a display nor a build with windows.
// Otherwise the wizard starts; where it cannot, the advice goes to stderr and kExitUsage is
// returned, so a calling script sees the failure.
int main(int argc, char** argv)
{
    if (IsCommandLine(argc, argv))
        return RunCommandLine(argc, argv);
    const char* advice =
        "without one, the tasks run from the command line: pellorm backup|restore|save|merge "
        "FILE (pellorm --help)";
#ifdef KESTROM_PELLORM_GUI
    if (const std::string missing = MissingDisplay(); !missing.empty())
    {
        std::fprintf(stderr, "pellorm: the wizard needs a display (%s); %s\n", missing.c_str(), advice);
        return kExitUsage;
    }
    return RunPellormApp(argc, argv, advice);
#else
    std::fprintf(stderr, "pellorm: this build has no windows; %s\n", advice);
    return kExitUsage;
#endif
}
