// tavisk: the operator console. One per user: a second one says so and ends.
#include "NamedLock.h"
#include "QtDisplayGuard.h"
#include "StartRefusal.h"
#include "WindowChoice.h"
#include "ui/TaviskApp.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
int g_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}
} // namespace

int main(int argc, char** argv)
{
    // Asked before anything starts: no window, no instance lock. The console takes no options: an
    // unknown one is refused rather than passed over (or handed to the window toolkit).
    if (argc > 1)
    {
        const bool asked = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fprintf(
            asked ? stdout : stderr,
            "usage: tavisk\n"
            "The operator console (a window; it needs a display). Start it in the folder that holds\n"
            "kestromCfg.xml and loggerCfg.xml; administrator, corvane, brenmoor and nimbrel lie beside\n"
            "it or in $KESTROM_PROGRAM_DIR. Without a display, scripts/run starts the system.\n");
        return asked ? 0 : 2;
    }
    const char* advice = "without one, scripts/run starts the system";
    if (const std::string missing = MissingDisplay(); !missing.empty())
    {
        std::fprintf(stderr, "tavisk: the operator console needs a display (%s); %s\n", missing.c_str(),
                     advice);
        return 2;
    }
    CQtDisplayGuard displayGuard("tavisk", advice);
    QApplication app(argc, argv);
    displayGuard.Release();
    app.setApplicationName("Kestrom Tavisk");
    app.setQuitOnLastWindowClosed(false);
    // The end of the session (SIGTERM, SIGHUP) or Ctrl-C ends the console the way Exit does: the
    // programs it started are stopped first. Taken before the console's own start, which may start
    // the programs: a signal meanwhile is acted on once the start is over, rather than ending the
    // console with the programs left running. It also closes the box of a refused start, which
    // waits for someone at the display.
    QSocketNotifier* notifier = nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0)
    {
        notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
        struct sigaction action
        {
        };
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGHUP, SIGINT})
            ::sigaction(sig, &action, nullptr);
    }
    NamedLock instance("TaviskMutex");
    if (!instance.TryLock() && instance.Error() != EWOULDBLOCK)
    {
        QMessageBox::warning(nullptr, "Kestrom Tavisk",
                             QString::fromStdString("Kestrom Tavisk cannot take its instance lock: " +
                                                    instance.FailureText()));
        return 1;
    }
    if (!instance.IsHeld())
    {
        // Said where a script sees it too: the box waits for someone at the display.
        std::fprintf(stderr, "tavisk: Kestrom Tavisk is already running (%s)%s\n",
                     instance.HolderText().c_str(), StartRefusedEnding().c_str());
        QMessageBox box(
            QMessageBox::Warning, "Kestrom Tavisk",
            QString::fromStdString("\nKestrom Tavisk is already running...\nPlease check the Task Tray.\n(" +
                                   instance.HolderText() + ")"));
        // The console's own loop is not running yet, so a stop closes the box itself.
        if (notifier)
            QObject::connect(notifier, &QSocketNotifier::activated, &box, [&box] { box.reject(); });
        box.exec();
        return kExitStartRefused;
    }
    // The system's programs lie beside the console; they run in the console's current directory,
    // where kestromCfg.xml and loggerCfg.xml are.
    QString programDir = QApplication::applicationDirPath();
    if (const char* dir = std::getenv("KESTROM_PROGRAM_DIR"); dir && *dir)
        programDir = QString::fromLocal8Bit(dir);
    CTaviskApp tavisk(programDir);
    // From here a signal ends the console the way Exit does: the programs it started are stopped
    // first, and the operator is not asked.
    if (notifier)
    {
        QObject::disconnect(notifier, nullptr, &app, nullptr);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&tavisk] { tavisk.Quit(); });
    }
    if (!tavisk.InitInstance())
        return 1;
    const int rc = app.exec();
    tavisk.ExitInstance();
    return rc;
}
