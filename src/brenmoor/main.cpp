// Brenmoor, the session broker: single instance, the facade on the main thread's message loop,
// with its dialog when --window asks for it or a display exists, else headless (--headless;
// WindowChoice.h). SIGINT and SIGTERM stand for the dialog's close.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "BrenmoorLog.h"
#include "ComponentVersion.h"
#include "FileLimit.h"
#include "KVBFacade.h"
#include "NamedLock.h"
#include "StartRefusal.h"
#include "WindowChoice.h"
#ifdef KESTROM_BRENMOOR_GUI
#include "QtDisplayGuard.h"
#include "ui/BrenmoorDialog.h"
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <memory>
#endif

#include "StopSignals.h"

namespace
{
__attribute__((constructor(101))) void HoldStopSignals()
{
    HoldSignals({SIGINT, SIGTERM});
}
} // namespace

int main(int argc, char** argv)
{
    // What the About box showed.
    if (argc > 1 && std::string(argv[1]) == "--version")
    {
        CComponentVersion version(COMPONENT_BRENMOOR, __DATE__, __TIME__, __FILE__);
        std::printf("%s\n%s\n%s\n%s\n", version.GetComponentName(), version.GetVersionString(),
                    version.GetBuildString(), version.GetNotice());
        return 0;
    }
    bool askedWindow = false, askedHeadless = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--window")
            askedWindow = true;
        else if (arg == "--headless")
            askedHeadless = true;
        else
        {
            // Asked for, the usage is the answer; after an unknown option (a mistyped one would
            // otherwise start the broker as if it were not there) it is the complaint.
            const bool asked = arg == "--help" || arg == "-h";
            std::fprintf(asked ? stdout : stderr,
                         "usage: brenmoor [--window | --headless] [--version]\n"
                         "Runs in the current folder: reads kestromCfg.xml and loggerCfg.xml there.\n");
            return asked ? 0 : 2;
        }
    }
    const WindowChoice choice = ChooseWindow("brenmoor", askedWindow, askedHeadless);
    if (choice == WindowChoice::NoDisplay)
        return 2;
    // Signals are taken by a thread of their own; every other thread inherits the block. Blocked
    // first, so that a stop asked at any moment of the start reaches that thread.
    const sigset_t stopSignals = HoldSignals({SIGINT, SIGTERM});

    LoggerInit("Brenmoor");
    // The client port keeps thousands of idle connections waiting at once.
    RaiseOpenFileLimit();
    NamedLock instance("BrenmoorMutex");
    if (!instance.TryLock() && instance.Error() != EWOULDBLOCK)
    {
        KLOG(BN_ERROR, "Brenmoor cannot take its instance lock: %s", instance.FailureText().c_str());
        std::fprintf(stderr, "brenmoor: cannot take the instance lock: %s\n", instance.FailureText().c_str());
        LoggerShutdown();
        return 1;
    }
    if (!instance.IsHeld())
    {
        KLOG(BN_INFO, "Brenmoor - Brenmoor is already running..!! Please check the Task Manager");
        std::fprintf(stderr, "brenmoor: Brenmoor is already running (%s)%s\n", instance.HolderText().c_str(),
                     StartRefusedEnding().c_str());
        LoggerShutdown();
        return kExitStartRefused;
    }

    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);

    constexpr uint32_t kClose = WM_USER + 200;
    // Set with the signal: the waits of the start (the database open) end on it, and a start it
    // cut short ends as an ordinary stop.
    Event stopAsked(true, false);
    KVBFacade facade;
    facade.SetStopRequest(&stopAsked);
    bool stopped = false;
    CMainWindow* loop = nullptr;
    CMainWindow window(
        [&](SWindowMessage& m)
        {
            if (m.message != kClose)
                return facade.WindowProc(m);
            facade.Stop();
            stopped = true;
            loop->PostQuit();
            return intptr_t{0};
        });
    loop = &window;
    Event loopEnded(true, false);
    std::thread watcher(
        [&]
        {
            pollfd fds[2] = {{signalFd, POLLIN, 0}, {loopEnded.Fd(), POLLIN, 0}};
            while (poll(fds, 2, -1) < 0)
            {
            }
            if (fds[0].revents & POLLIN)
            {
                stopAsked.Set();
                SWindowMessage m;
                m.message = kClose;
                loop->PostMessage(std::move(m));
            }
        });

#ifdef KESTROM_BRENMOOR_GUI
    // Made before any worker thread can post, kept until every one has ended.
    std::unique_ptr<QApplication> qapp;
    std::unique_ptr<CBrenmoorDialog> dialog;
    if (choice == WindowChoice::Window)
    {
        CQtDisplayGuard displayGuard("brenmoor", "brenmoor --headless runs without a window");
        qapp = std::make_unique<QApplication>(argc, argv);
        displayGuard.Release();
        dialog = std::make_unique<CBrenmoorDialog>();
        dialog->show();
    }
#endif
    int result = 0;
    const bool initialised = facade.Init(&window);
    if (stopAsked.Wait(0))
    {
        // Asked to stop while the database was being opened: nothing more starts (stop below).
    }
    else if (!initialised)
    {
        // The cause, naming the file or the database: "Check configuration file" alone sent the
        // operator to the file for a database that could not be opened.
        const std::string cause =
            facade.InitError().empty() ? "Check configuration file." : facade.InitError();
        // A refused start has said so already, with its status.
        const bool refused = facade.StartRefused();
        if (!refused)
            BN_REPORT("Brenmoor - Failed to create Brenmoor communication threads. %s", cause.c_str());
#ifdef KESTROM_BRENMOOR_GUI
        if (dialog && dialog->isVisible())
        {
            // Modal, yet a stop (SIGTERM from the console or a script) still ends the program.
            QMessageBox box(QMessageBox::Critical, "Brenmoor",
                            QString::fromStdString(refused ? cause + StartRefusedEnding()
                                                           : "Failed to create Brenmoor communication "
                                                             "threads.\n " +
                                                                 cause),
                            QMessageBox::Ok, dialog.get());
            QSocketNotifier stop(stopAsked.Fd(), QSocketNotifier::Read);
            QObject::connect(&stop, &QSocketNotifier::activated, &box, [&box] { box.reject(); });
            if (!stopAsked.Wait(0))
                box.exec();
        }
#endif
        result = refused ? kExitStartRefused : 1;
    }
    // A thread that failed at start and ended the program itself (the heartbeat without
    // Administrator) has already asked the loop to end: that is Brenmoor's ordinary way out.
    else if (!facade.Start() && !window.QuitPosted())
    {
        if (facade.StartRefused())
            result = kExitStartRefused;
        else
        {
            BN_REPORT("Brenmoor - start-up failed; see the lines above.");
            result = 1;
        }
    }
    else
    {
        // The console's probe, held while Brenmoor serves.
        NamedLock probe("Kestrom_BN");
        probe.TryLock();
        // Every port is open by now: what a script that started Brenmoor waits for.
        KLOG(BN_INFO, "Brenmoor running: clients on port %u", static_cast<unsigned>(facade.Config().bnPort));
        facade.RefreshSessionList();
#ifdef KESTROM_BRENMOOR_GUI
        if (dialog)
            RunBrenmoorDialog(window, facade, *dialog);
        else
#endif
            window.Run();
    }
    loopEnded.Set();
    watcher.join();
    // Ended because Administrator could not be reached or went away: a failure, which a service
    // manager answers with a restart.
    if (facade.AdministratorLost())
        result = 1;
    // A stop asked before the loop ran, or while it was ending for another reason (Administrator
    // gone), is still answered as a stop.
    if (stopAsked.Wait(0) && !stopped)
        facade.Stop();
    facade.Shutdown();
#ifdef KESTROM_BRENMOOR_GUI
    dialog.reset();
    qapp.reset();
#endif
    if (signalFd >= 0)
        close(signalFd);
    LoggerShutdown();
    return result;
}
