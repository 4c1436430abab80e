/*
 * Makes a configuration file's name absolute and finds out by a trial read whether the file can be
 * read.
 */
#include "ConfigFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

std::string ConfigFilePath(const std::string& name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    std::vector<char> dir(4096);
    if (!::getcwd(dir.data(), dir.size()))
        return name;
    return std::string(dir.data()) + "/" + name;
}

std::string ConfigFileReadError(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    // Opening is not proof enough: a directory opens read-only and fails only here. An empty file
    // reads 0 bytes and counts as readable.
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    // Kept before close, which may change errno.
    const int error = errno;
    ::close(fd);
    return n < 0 ? std::strerror(error) : std::string();
}
