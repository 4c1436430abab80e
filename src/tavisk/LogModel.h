// The live log's lines, their colours, the search and the save: the log view's logic without a
// widget. Only the interface thread touches a CLogModel; the receiver hands its texts over through
// a CLogInbox, so it never waits on the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

enum TaviskLevelClass
{
    kLevelError = 0,
    kLevelWarning = 1,
    kLevelInfo = 2,
    kLevelDebug = 3,
};

struct TaviskRgb
{
    int r, g, b;
};

// Text colour of a level class.
TaviskRgb TaviskLevelColour(int levelClass);

// The class from a line's ":X:" at offsets 12 to 14, or -1 when the line has no such pattern.
int TaviskLevelOfLine(const std::string& line);

// Texts from the receiver thread, taken by the interface thread.
class CLogInbox
{
public:
    void Push(std::string text);
    std::vector<std::string> TakeAll();

private:
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

class CLogModel
{
public:
    struct Line
    {
        std::string text;
        int levelClass;
    };

    // Lines kept before the list is emptied (Num Line Display, 100 to 10000).
    void SetLimit(int limit) { m_limit = limit; }
    int Limit() const { return m_limit; }

    // Splits a received text at CR or LF into lines and appends them; when more than the limit
    // were added since the list was last emptied, the list is emptied. Returns true when it was.
    bool AddLogLine(const std::string& text);
    void Erase();

    size_t Size() const { return m_lines.size(); }
    // Counts the times the list was emptied (Erase, the limit, a file loaded): a view that shows
    // the lines starts again from the top when it changes, even when as many lines came back.
    uint64_t Generation() const { return m_generation; }
    const Line& At(size_t index) const { return m_lines[index]; }
    int LineCount() const { return m_lineCount; }

    // Case-sensitive search from the find start, wrapping once to the top; -1 when nothing holds
    // the text. The find start moves past the item found.
    int FindNext(const std::string& text);
    void ResetFind() { m_findStart = 0; }

    // Replaces the list with the tail of a log file (the last limit * 100 bytes). False with the
    // reason when the file cannot be read; an empty file changes nothing.
    bool LoadFile(const std::string& path, std::string& error);
    // Writes every line, each ended by "\n", to a file the operator named, through a temporary
    // file renamed into place. The live log of the service is refused as a target.
    bool SaveTo(const std::string& path, std::string& error) const;

    // The service's current log file (from loggerCfg.xml); Save never writes over it.
    void SetLiveLogPath(std::string path) { m_liveLogPath = std::move(path); }

private:
    void Append(std::string line);

    std::vector<Line> m_lines;
    int m_lineCount = 0;
    int m_limit = 1000;
    int m_lastLevel = kLevelInfo;
    size_t m_findStart = 0;
    uint64_t m_generation = 0;
    std::string m_liveLogPath;
};
