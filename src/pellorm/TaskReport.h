// What a maintenance task tells its operator while it runs: status lines, the progress bar and
// message boxes. The wizard pages show them; the command line prints them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

class CTaskReport
{
public:
    virtual ~CTaskReport() = default;
    virtual void Status(const std::string& text) = 0;
    virtual void Progress(int percent) = 0;
    virtual void Message(const std::string& text) = 0;
    // The merge's list of what it left out or changed, shown before its last message.
    virtual void ShowExceptions(const std::vector<std::string>& exceptions) = 0;
    // True once the operator asked to stop; long steps look at it between their pieces.
    virtual bool Cancelled() const { return false; }
};
