#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
constexpr size_t kMaxErrors = 16384;

void Append(std::string& to, const char* data, size_t n, size_t limit)
{
    to.append(data, n);
    if (limit && to.size() > limit)
        to.erase(0, to.size() - limit);
}
} // namespace

CChildResult RunChildProcess(const std::vector<std::string>& argv, const std::function<bool()>& cancelled,
                             bool keepOutput)
{
    CChildResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
    {
        result.errors = std::strerror(errno);
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0)
    {
        result.errors = std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0)
    {
        result.errors = argv[0] + ": " + std::strerror(rc);
        close(out[0]);
        close(err[0]);
        return result;
    }
    result.started = true;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    while (open > 0)
    {
        if (!killed && cancelled && cancelled())
        {
            kill(pid, SIGTERM);
            killed = true;
            result.cancelled = true;
        }
        int n = poll(fds, 2, 100);
        if (n < 0 && errno != EINTR)
            break;
        for (auto& f : fds)
        {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t got = read(f.fd, buffer, sizeof buffer);
            if (got > 0)
            {
                if (f.fd == err[0])
                    Append(result.errors, buffer, static_cast<size_t>(got), kMaxErrors);
                else if (keepOutput)
                    Append(result.output, buffer, static_cast<size_t>(got), 0);
            }
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            {
                close(f.fd);
                f.fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.errors.empty() && (result.errors.back() == '\n' || result.errors.back() == '\r'))
        result.errors.pop_back();
    return result;
}
