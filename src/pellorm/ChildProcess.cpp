/*
 * Starts one program directly from an argument vector, feeds it optional input and gathers its two
 * output streams until both end. RunChildProcess is a single poll loop over three descriptors, so
 * sending, reading and asking for a cancel take turns without blocking one another. A cancel sends
 * SIGTERM once, and the loop then goes on draining until the child's streams close. The child is
 * reaped before the result goes back to the caller.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
constexpr size_t kMaxErrors = 16384;

// Keeps the newest limit bytes, where 0 means no limit: 16000 bytes held plus 4096 new ones make
// 20096, so the oldest 3712 go.
void Append(std::string& to, const char* data, size_t n, size_t limit)
{
    to.append(data, n);
    if (limit && to.size() > limit)
        to.erase(0, to.size() - limit);
}
} // namespace

CChildResult RunChildProcess(const std::vector<std::string>& argv, const std::function<bool()>& cancelled,
                             bool keepOutput, const std::string* input)
{
    CChildResult result;
    // The input goes through a socket pair rather than a pipe: a child that ends before reading
    // all of it then costs a failed send, not a SIGPIPE to this process.
    int in[2] = {-1, -1};
    if (input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    {
        result.errors = std::strerror(errno);
        return result;
    }
    auto closeInput = [&]
    {
        for (int& fd : in)
            if (fd >= 0)
            {
                close(fd);
                fd = -1;
            }
    };
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
    {
        result.errors = std::strerror(errno);
        closeInput();
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0)
    {
        result.errors = std::strerror(errno);
        close(out[0]);
        close(out[1]);
        closeInput();
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // argv must not be empty. posix_spawnp returns the error number itself, so the message below
    // uses rc and not errno.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds a write end, read never reports end of file and the loop below
    // never ends.
    close(out[1]);
    close(err[1]);
    if (in[1] >= 0)
    {
        close(in[1]);
        in[1] = -1;
    }
    if (rc != 0)
    {
        result.errors = argv[0] + ": " + std::strerror(rc);
        close(out[0]);
        close(err[0]);
        closeInput();
        return result;
    }
    result.started = true;
    size_t sent = 0;
    if (in[0] >= 0 && input->empty())
        closeInput();
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[0], POLLOUT, 0}};
    // Counts the two output streams only; input still unsent does not keep the loop going.
    int open = 2;
    bool killed = false;
    while (open > 0)
    {
        // closeInput sets in[0] to -1, and poll skips negative descriptors.
        fds[2].fd = in[0];
        if (!killed && cancelled && cancelled())
        {
            kill(pid, SIGTERM);
            killed = true;
            result.cancelled = true;
        }
        int n = poll(fds, 3, 100);
        if (n < 0 && errno != EINTR)
            break;
        if (in[0] >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR)))
        {
            // A blocking send could deadlock with a child that is itself stuck writing to a full
            // output pipe.
            ssize_t put =
                send(in[0], input->data() + sent, input->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put > 0)
                sent += static_cast<size_t>(put);
            // All given, or the child stopped reading: its end of input.
            if (sent == input->size() || (put < 0 && errno != EAGAIN && errno != EINTR))
                closeInput();
        }
        for (int i = 0; i < 2; ++i)
        {
            pollfd& f = fds[i];
            // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and closes
            // the stream.
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t got = read(f.fd, buffer, sizeof buffer);
            if (got > 0)
            {
                // Output nobody asked for is still read, or the child would block once the pipe is
                // full.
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
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0)
            close(fds[i].fd);
    closeInput();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.errors.empty() && (result.errors.back() == '\n' || result.errors.back() == '\r'))
        result.errors.pop_back();
    return result;
}
