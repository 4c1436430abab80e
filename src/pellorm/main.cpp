// Pellorm: the wizard, or one task from the command line (pellorm backup|restore|save|merge FILE).
#include "CommandLine.h"

#ifdef KESTROM_PELLORM_GUI
#include "ui/PellormApp.h"
#endif

#include <cstdio>

int main(int argc, char** argv)
{
    if (IsCommandLine(argc, argv))
        return RunCommandLine(argc, argv);
#ifdef KESTROM_PELLORM_GUI
    return RunPellormApp(argc, argv);
#else
    std::fprintf(stderr, "pellorm: this build has no windows; use pellorm backup|restore|save|merge FILE\n");
    return kExitUsage;
#endif
}
