/*
 * Holds the version numbers shared by all programs and turns them, a component number and the
 * build details into display texts. The setters copy date, time and path into fixed buffers of the
 * object. The texts that must be composed are formatted on each call into a static per-thread
 * buffer, so a caller who needs one beyond the next call has to copy it.
 */
#include "ComponentVersion.h"

#include <cstdio>
#include <cstring>

namespace
{
constexpr int kMajor = 3;
constexpr int kMinor = 0;
constexpr int kRevision = 5;
constexpr int kReleaseType = 2;

constexpr size_t kDirectoryLimit = 75;

// N comes from the array itself, so a longer text is cut to N - 1 characters and still terminated.
// A null text becomes the empty one.
template <size_t N> void CopyText(char (&to)[N], const char* from)
{
    std::snprintf(to, N, "%s", from != nullptr ? from : "");
}
} // namespace

CComponentVersion::CComponentVersion(int32_t component) : m_nComponent(component) {}

CComponentVersion::CComponentVersion(int32_t component, const char* buildDate, const char* buildTime,
                                     const char* sourcePath)
    : m_nComponent(component)
{
    SetBuildDate(buildDate);
    SetBuildTime(buildTime);
    SetSourcePath(sourcePath);
}

const char* CComponentVersion::GetComponentName() const
{
    switch (m_nComponent)
    {
    case COMPONENT_ADMINISTRATOR:
        return "Administrator";
    case COMPONENT_BRENMOOR:
        return "Brenmoor";
    case COMPONENT_CORVANE:
        return "Corvane";
    case COMPONENT_ULMARA:
        return "Ulmara";
    case COMPONENT_RESSIK:
        return "Ressik";
    case COMPONENT_DOVENTH:
        return "Doventh";
    case COMPONENT_PELLORM:
        return "Pellorm";
    case COMPONENT_GARROW:
        return "Garrow";
    case COMPONENT_TAVISK:
        return "Kestrom Tavisk";
    case COMPONENT_YARRIK:
        return "Yarrik";
    // The numbers 7 and 8 have no constant and end here as well.
    default:
        return "";
    }
}

// The texts live in per-thread buffers that the next call of the same operation overwrites, so a
// second thread cannot tear a text that the first is still showing.
const char* CComponentVersion::GetVersionString() const
{
    thread_local char text[128];
    // Release type 2 has an empty name, so the text is "Kestrom Version 3.0.5 " with the space of
    // the format at its end.
    const char* type = ReleaseTypeName(kReleaseType);
    std::snprintf(text, sizeof(text), "Kestrom Version %d.%d.%d %s", kMajor, kMinor, kRevision,
                  type != nullptr ? type : "");
    return text;
}

const char* CComponentVersion::GetBuildString() const
{
    thread_local char text[160];
    std::snprintf(text, sizeof(text), "Build at %s of %s", m_szBuildTime, m_szBuildDate);
    return text;
}

const char* CComponentVersion::GetNotice() const
{
    return "Kestrom studio content system. All rights reserved by its authors.";
}

int CComponentVersion::GetMajor()
{
    return kMajor;
}
int CComponentVersion::GetMinor()
{
    return kMinor;
}
int CComponentVersion::GetRevision()
{
    return kRevision;
}
int CComponentVersion::GetReleaseType()
{
    return kReleaseType;
}

const char* CComponentVersion::GetReleaseTypeName()
{
    const char* name = ReleaseTypeName(kReleaseType);
    return name != nullptr ? name : "";
}

const char* CComponentVersion::ReleaseTypeName(int releaseType)
{
    switch (releaseType)
    {
    case 0:
        return "Alpha";
    case 1:
        return "Beta";
    case 2:
    case 3:
        return "";
    // Null tells an unknown number from types 2 and 3, whose name is empty; callers that format
    // the result must replace it.
    default:
        return nullptr;
    }
}

void CComponentVersion::SetBuildDate(const char* text)
{
    CopyText(m_szBuildDate, text);
}
void CComponentVersion::SetBuildTime(const char* text)
{
    CopyText(m_szBuildTime, text);
}
void CComponentVersion::SetSourcePath(const char* text)
{
    CopyText(m_szSourcePath, text);
}

const char* CComponentVersion::GetSourceDirectory() const
{
    thread_local char text[sizeof(m_szSourcePath)];
    size_t length = 0;
    // Ends with the index of the last separator. A path without one, or with only a leading one
    // such as "/a.cpp", leaves 0 and so gives an empty directory.
    for (size_t i = 0; m_szSourcePath[i] != 0; ++i)
        if (m_szSourcePath[i] == '\\' || m_szSourcePath[i] == '/')
            length = i;
    // There are no short names to fall back on here; the end of a long path says the most.
    if (length > kDirectoryLimit)
    {
        // A directory of 100 characters becomes "..." and its characters 28 to 99, which is 3 + 72
        // = 75.
        std::snprintf(text, sizeof(text), "...%.*s", static_cast<int>(kDirectoryLimit - 3),
                      m_szSourcePath + length - (kDirectoryLimit - 3));
        return text;
    }
    std::memcpy(text, m_szSourcePath, length);
    text[length] = 0;
    return text;
}
