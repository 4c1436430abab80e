// administrator: the configuration authority. Options: --status-period-ms N (the ModuleStatus
// stamp period, 60000 by default), --no-tarvex-check, --window / --headless (WindowChoice.h).
#include "AdministratorApp.h"
#include "Event.h"
#include "WindowChoice.h"
#ifdef KESTROM_ADMINISTRATOR_GUI
#include "ui/AdminWindows.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "StopSignals.h"

namespace
{
Event* g_stop = nullptr;

__attribute__((constructor(101))) void HoldStopSignals()
{
    HoldSignals({SIGTERM, SIGINT});
}

void OnSignal(int)
{
    if (g_stop)
        g_stop->Set(); // a write to an eventfd: safe in a signal handler
}
} // namespace

int main(int argc, char** argv)
{
    CAdminRunOptions options;
    bool askedWindow = false, askedHeadless = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--status-period-ms") == 0 && i + 1 < argc)
        {
            char* end = nullptr;
            const unsigned long value = std::strtoul(argv[++i], &end, 10);
            if (*end != 0 || value == 0 || value > 86400000UL)
            {
                std::fprintf(stderr, "administrator: --status-period-ms wants 1 to 86400000, not \"%s\"\n",
                             argv[i]);
                return 2;
            }
            options.statusPeriodMs = static_cast<uint32_t>(value);
        }
        else if (std::strcmp(argv[i], "--no-tarvex-check") == 0)
            options.checkTarvexAtStart = false;
        else if (std::strcmp(argv[i], "--window") == 0)
            askedWindow = true;
        else if (std::strcmp(argv[i], "--headless") == 0)
            askedHeadless = true;
        else
        {
            // Asked for, the usage is the answer; after a wrong argument it is the complaint.
            const bool asked = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
            std::fprintf(asked ? stdout : stderr,
                         "usage: administrator [--status-period-ms N] [--no-tarvex-check] "
                         "[--window | --headless]\n");
            return asked ? 0 : 2;
        }
    }

    const WindowChoice choice = ChooseWindow("administrator", askedWindow, askedHeadless);
    if (choice == WindowChoice::NoDisplay)
        return 2;
    Event stop(true, false);
    g_stop = &stop;
    struct sigaction action
    {
    };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A stop held since the start reaches the handler now.
    ReleaseSignals({SIGTERM, SIGINT});

    int code;
    {
        CAdministratorApp app;
        // The start's check of the unit waits for its replies: a stop must not wait with it.
        app.SyncThread().Core().Tarvex().SetStopFd(stop.Fd());
#ifdef KESTROM_ADMINISTRATOR_GUI
        if (choice == WindowChoice::Window)
            code = RunAdministratorWindow(app, stop, options, argc, argv);
        else
#endif
            code = app.Run(stop, options);
    }
    g_stop = nullptr;
    return code;
}
