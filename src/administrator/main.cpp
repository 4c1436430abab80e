// administrator: the configuration authority, headless. Options: --status-period-ms N (the
// ModuleStatus stamp period, 60000 by default), --no-tarvex-check.
#include "AdministratorApp.h"
#include "Event.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
Event* g_stop = nullptr;

void OnSignal(int)
{
    if (g_stop)
        g_stop->Set(); // a write to an eventfd: safe in a signal handler
}
} // namespace

int main(int argc, char** argv)
{
    CAdminRunOptions options;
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
        else
        {
            std::fprintf(stderr, "usage: administrator [--status-period-ms N] [--no-tarvex-check]\n");
            return 2;
        }
    }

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

    int code;
    {
        CAdministratorApp app;
        code = app.Run(stop, options);
    }
    g_stop = nullptr;
    return code;
}
