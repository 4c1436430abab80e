/*
 * Tries a short list of places for the scrambler library in order and keeps the first file that
 * loads and exports every symbol in kSymbols, gathering the reasons for the others as text.
 */
#include "SkarvelLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr char kLibrary[] = "libskarvel.so";
// The scrambler class's constructor and its two operations, as the C++ compiler names them.
constexpr const char* kSymbols[] = {"_ZN8CSkarvelC1Ev", "_ZN8CSkarvel5SetCWEPhi", "_ZN8CSkarvel7EncryptEPhm"};

// Folder of the running executable without the trailing slash: /opt/app/bin/x gives /opt/app/bin.
// Empty when the link cannot be read, and also for a program directly in the root.
std::string ProgramFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    // readlink adds no terminating NUL, so the length must come from n.
    std::string p(path, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}
} // namespace

bool LoadSkarvel(std::string& error, std::string* loadedFrom)
{
    std::vector<std::string> candidates;
    const std::string folder = ProgramFolder();
    if (!folder.empty())
    {
        candidates.push_back(folder + "/" + kLibrary);
        candidates.push_back(folder + "/../lib/" + kLibrary);
    }
#ifdef KESTROM_SKARVEL_BUILD_DIR
    candidates.push_back(std::string(KESTROM_SKARVEL_BUILD_DIR) + "/" + kLibrary);
#endif
    error.clear();
    for (const std::string& path : candidates)
    {
        if (::access(path.c_str(), R_OK) != 0)
            continue;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr)
        {
            const char* why = ::dlerror();
            error += path + ": " + (why ? why : "cannot be loaded") + "; ";
            continue;
        }
        bool complete = true;
        for (const char* symbol : kSymbols)
            if (::dlsym(handle, symbol) == nullptr)
            {
                error += path + ": no " + symbol + "; ";
                complete = false;
            }
        if (!complete)
        {
            ::dlclose(handle);
            continue;
        }
        // error may still hold an earlier candidate's failure here, so callers must go by the
        // return value.
        if (loadedFrom)
            *loadedFrom = path;
        return true;
    }
    if (error.empty())
        error = std::string(kLibrary) + " not found beside the program nor in the library folder";
    return false;
}
