// nimbrel: the logging service, run in the foreground (systemd keeps it as a service).
//   nimbrel              runs the service from the current directory (where loggerCfg.xml lies)
//   nimbrel -Install     writes and enables the systemd unit KestromNimbrel
#include "EventLog.h"
#include "NamedLock.h"
#include "NimbrelWinService.h"
#include "ServiceInstaller.h"
#include "StartRefusal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "StopSignals.h"

namespace
{
constexpr int kExitOk = 0;
constexpr int kExitStartFailed = 1;

__attribute__((constructor(101))) void HoldStopSignals()
{
    HoldSignals({SIGTERM, SIGINT, SIGHUP});
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
    {
        // The installer's commands take a stop as they always did.
        ReleaseSignals({SIGTERM, SIGINT, SIGHUP});
        if (NimbrelIsInstallArgument(argv[1]))
            return NimbrelInstall(argc, argv);
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
        {
            std::printf(
                "usage: nimbrel            runs the logging service in the foreground, from the current\n"
                "                          folder (where loggerCfg.xml lies); SIGTERM stops it\n"
                "       nimbrel -Install   writes and enables the systemd unit KestromNimbrel\n");
            return kExitOk;
        }
        // Any other argument does nothing, as it always has; the usage line only says so.
        std::fprintf(stderr, "usage: nimbrel [-Install]\n");
        return kExitOk;
    }

    EventLogOpen("Nimbrel");
    // The exit signals are taken by this thread alone; the workers never see them.
    const sigset_t stopSignals = HoldSignals({SIGTERM, SIGINT, SIGHUP});
    std::signal(SIGPIPE, SIG_IGN);

    NamedLock instance(NIMBREL_SERVICE_NAME);
    if (!instance.TryLock() && instance.Error() != EWOULDBLOCK)
    {
        EventLogError("Nimbrel cannot take its instance lock: %s", instance.FailureText().c_str());
        return kExitStartFailed;
    }
    if (!instance.IsHeld())
    {
        EventLogError("Nimbrel is already running (%s)%s", instance.HolderText().c_str(),
                      StartRefusedEnding().c_str());
        return kExitStartRefused;
    }

    NimbrelWinService service;
    if (!service.OnStart())
    {
        // The address as the receiver read it; the receiver goes with the stop.
        const CLogMsgThread* receiver = service.m_logMsgThread;
        const std::string address =
            receiver ? std::string(receiver->m_ip) + ":" + std::to_string(receiver->m_port) : std::string();
        service.OnStop();
        if (service.AddressHeld())
        {
            EventLogError("Nimbrel cannot receive log records on %s: %s%s", address.c_str(),
                          PortHeldCause().c_str(), StartRefusedEnding().c_str());
            return kExitStartRefused;
        }
        EventLogError("Nimbrel could not start; see the entries above");
        return kExitStartFailed;
    }
    EventLogInfo("Nimbrel started: receiving on %s:%u, writing %s/%s", service.m_logMsgThread->m_ip,
                 service.m_logMsgThread->BoundPort(), service.Settings().LogDirName().c_str(),
                 service.Settings().LogFileName().c_str());

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0)
    {
    }
    EventLogInfo("Nimbrel stops on signal %d (%s)", sig, strsignal(sig));
    service.OnStop();
    EventLogInfo("Nimbrel stopped");
    return kExitOk;
}
