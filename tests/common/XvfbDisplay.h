// A private X display for window tests: Xvfb on the first free display number (it tells which
// through -displayfd), stopped with the object. The windows then run on Qt's xcb platform.
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

class CXvfbDisplay
{
public:
    // Starts the server and points DISPLAY and QT_QPA_PLATFORM at it; false when it cannot.
    bool Start(std::string& error)
    {
        int fds[2];
        if (pipe(fds) != 0)
        {
            error = "pipe failed";
            return false;
        }
        m_pid = fork();
        if (m_pid == 0)
        {
            // Ends with the test, and holds none of its output pipes (ctest waits on them).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (m_pid < 0 || number.empty())
        {
            error = "Xvfb did not start (is it installed?)";
            Stop();
            return false;
        }
        m_display = ":" + number;
        setenv("DISPLAY", m_display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        return true;
    }

    void Stop()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    ~CXvfbDisplay() { Stop(); }
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};
