// Component names and the version texts shown in every program's About box.
#pragma once

#include <cstdint>

constexpr int32_t COMPONENT_ADMINISTRATOR = 0;
constexpr int32_t COMPONENT_BRENMOOR = 1;
constexpr int32_t COMPONENT_CORVANE = 2;
constexpr int32_t COMPONENT_ULMARA = 3;
constexpr int32_t COMPONENT_RESSIK = 4;
constexpr int32_t COMPONENT_DOVENTH = 5;
constexpr int32_t COMPONENT_PELLORM = 6;
constexpr int32_t COMPONENT_GARROW = 9;
constexpr int32_t COMPONENT_TAVISK = 10;
constexpr int32_t COMPONENT_YARRIK = 11;

class CComponentVersion
{
public:
    explicit CComponentVersion(int32_t component);
    // Usually called with __DATE__, __TIME__ and __FILE__ of the About box's source file.
    CComponentVersion(int32_t component, const char* buildDate, const char* buildTime,
                      const char* sourcePath);
    ~CComponentVersion() = default;

    // The display name; the empty text for a number outside the table.
    const char* GetComponentName() const;
    // "Kestrom Version %d.%d.%d %s"; the same line in every program.
    const char* GetVersionString() const;
    // "Build at %s of %s" with build time and build date.
    const char* GetBuildString() const;
    const char* GetNotice() const;
    const char* GetCopyright() const { return GetNotice(); }

    static int GetMajor();
    static int GetMinor();
    static int GetRevision();
    static int GetReleaseType();
    // The name of the release type in use ("" for a release).
    static const char* GetReleaseTypeName();
    // The name of any release type; nullptr for a value without a name.
    static const char* ReleaseTypeName(int releaseType);

    void SetBuildDate(const char* text);
    void SetBuildTime(const char* text);
    void SetSourcePath(const char* text);
    const char* GetBuildDate() const { return m_szBuildDate; }
    const char* GetBuildTime() const { return m_szBuildTime; }
    const char* GetSourcePath() const { return m_szSourcePath; }
    // The directory of the source path (before its last separator, '\\' or '/'); a directory of 76
    // characters or more is shortened to 75, keeping its end.
    const char* GetSourceDirectory() const;

private:
    int32_t m_nComponent;
    char m_szBuildDate[64] = {};
    char m_szBuildTime[64] = {};
    char m_szSourcePath[260] = {};
};
