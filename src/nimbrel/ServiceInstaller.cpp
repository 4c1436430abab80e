/*
 * Installs the running program as a systemd unit. NimbrelInstall gathers the program path, the
 * current directory and that folder's owner, NimbrelUnitText checks them and fills the template,
 * and WriteFile puts the result in place. systemctl is called only if the unit went to the system
 * folder and systemd runs on the host; otherwise the written unit alone counts as success.
 */
#include "ServiceInstaller.h"

#include "KestromNimbrelUnit.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; Run passes the environment on to systemctl.
extern char** environ;

namespace
{
// Unit files split on blanks and expand '%' and '\\': such paths are refused rather than quoted.
bool PlainValue(const std::string& value)
{
    // An empty value also stops the installation when the folder's owner has no account name.
    if (value.empty())
        return false;
    for (unsigned char c : value)
        if (c <= 0x20 || c == 0x7F || c == '%' || c == '\\' || c == '"' || c == '\'' || c == ';')
            return false;
    return true;
}

void Replace(std::string& text, const std::string& key, const std::string& value)
{
    // The search resumes behind the inserted value, so a value that contains its own key is not
    // replaced again without end.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

// The list must end with a null pointer. The result is the exit status of the command, or -1 if it
// could not be started or waited for, or was ended by a signal.
int Run(const char* const* argv)
{
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WriteFile(const std::string& path, const std::string& text, std::string& error)
{
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
    {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // The text goes out in a single write, and a short count is treated as failure. mkstemp leaves
    // the file readable by its owner alone, hence the fchmod.
    bool ok =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, 0644) == 0;
    // close stands first so that the descriptor is released even when the write failed.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
}
} // namespace

bool NimbrelIsInstallArgument(const char* argument)
{
    if (argument == nullptr)
        return false;
    // Works on a copy whose leading slash becomes a dash: "/INSTALL" turns into "-INSTALL" and
    // matches without regard to case.
    std::string arg = argument;
    if (!arg.empty() && arg[0] == '/')
        arg[0] = '-';
    return strcasecmp(arg.c_str(), "-install") == 0 || strcasecmp(arg.c_str(), "--install") == 0;
}

bool NimbrelUnitText(const NimbrelUnitSettings& settings, std::string& text, std::string& error)
{
    // The values are checked before text is touched, so a refusal leaves it unchanged and names
    // the first value at fault.
    for (const auto& [what, value] :
         {std::pair<const char*, const std::string&>{"program path", settings.executable},
          {"working directory", settings.directory},
          {"user", settings.user}})
        if (!PlainValue(value))
        {
            error = std::string(what) + " \"" + value +
                    "\" cannot stand in a unit file (blanks, quotes, '%', '\\' or ';')";
            return false;
        }
    text = KESTROM_NIMBREL_UNIT_TEMPLATE;
    Replace(text, "{{EXEC}}", settings.executable);
    Replace(text, "{{DIR}}", settings.directory);
    Replace(text, "{{USER}}", settings.user);
    // Without its description the unit shows its name, as an installation with further arguments does.
    Replace(text, "{{DESCRIPTION}}", settings.description ? NIMBREL_DESCRIPTION : NIMBREL_SERVICE_NAME);
    return true;
}

int NimbrelInstall(int argc, char** /*argv*/)
{
    NimbrelUnitSettings settings;
    char path[PATH_MAX];
    // readlink does not terminate its result; the byte held back here takes the zero written
    // below.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
    {
        std::fprintf(stderr, "nimbrel: cannot tell where this program lies: %s\n", std::strerror(errno));
        return 1;
    }
    path[length] = 0;
    settings.executable = path;
    if (::getcwd(path, sizeof(path)) == nullptr)
    {
        std::fprintf(stderr, "nimbrel: cannot read the current directory: %s\n", std::strerror(errno));
        return 1;
    }
    // The buffer now holds the working directory, which the stat below examines; the program path
    // was copied out before.
    settings.directory = path;
    // The service writes its logs where loggerCfg.xml lies, so it runs as that folder's owner.
    struct stat st
    {
    };
    const passwd* owner = ::stat(path, &st) == 0 ? ::getpwuid(st.st_uid) : nullptr;
    // The name is copied at once because getpwuid returns storage that a later call may overwrite.
    // An unknown owner gives an empty name, which NimbrelUnitText refuses.
    settings.user = owner != nullptr ? owner->pw_name : "";
    // Two arguments are the program name and the install switch, with nothing further.
    settings.description = argc == 2;
    if (argc > 2)
        std::fprintf(stdout,
                     "nimbrel: further arguments given: the unit is written without its description\n");

    std::string text;
    std::string error;
    if (!NimbrelUnitText(settings, text, error))
    {
        std::fprintf(stderr, "nimbrel: %s\n", error.c_str());
        return 1;
    }
    const char* configured = std::getenv("KESTROM_SYSTEMD_UNIT_DIR");
    // A variable that is set but empty counts as not set.
    const bool systemDir = configured == nullptr || *configured == 0;
    const std::string unitDir = systemDir ? "/etc/systemd/system" : configured;
    const std::string unitPath = unitDir + "/" + NIMBREL_SERVICE_NAME + ".service";
    if (!WriteFile(unitPath, text, error))
    {
        std::fprintf(stderr, "nimbrel: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stdout, "nimbrel: wrote %s (runs %s in %s as %s)\n", unitPath.c_str(),
                 settings.executable.c_str(), settings.directory.c_str(), settings.user.c_str());

    struct stat systemd
    {
    };
    // This directory exists only where systemd is the running init system. A unit written
    // elsewhere is not enabled, even on such a host.
    if (!systemDir || ::stat("/run/systemd/system", &systemd) != 0)
    {
        std::fprintf(
            stdout,
            "nimbrel: systemd does not manage this host (or the unit went to another folder): the unit "
            "was not enabled; enable it with 'systemctl enable --now %s' where systemd runs, or start "
            "nimbrel in the foreground from %s\n",
            NIMBREL_SERVICE_NAME, settings.directory.c_str());
        return 0;
    }
    // The reload comes first so that systemd knows the new file; if it fails, enable is not tried.
    const char* reload[] = {"systemctl", "daemon-reload", nullptr};
    // Must name the same file as unitPath, which is built from NIMBREL_SERVICE_NAME.
    const char* enable[] = {"systemctl", "enable", "KestromNimbrel.service", nullptr};
    if (Run(reload) != 0 || Run(enable) != 0)
    {
        std::fprintf(stderr, "nimbrel: systemctl could not enable %s\n", NIMBREL_SERVICE_NAME);
        return 1;
    }
    std::fprintf(stdout,
                 "nimbrel: %s is enabled and starts with the system; 'systemctl start %s' starts it now\n",
                 NIMBREL_SERVICE_NAME, NIMBREL_SERVICE_NAME);
    return 0;
}
