// Archive housekeeping: twice a second it caps the files in the folder of the current day at
// MaxFilesPerDay (the oldest goes first) and removes day folders older than NumberOfDaysToLog days.
// Until the writer has published a valid log folder it touches nothing.
#pragma once

#include "BasicThreadClass.h"
#include "LogClock.h"
#include "LogSettings.h"

class CFileManagerThread : public CBasicThreadClass
{
public:
    static constexpr uint32_t kPassMs = 500;

    explicit CFileManagerThread(const CLogSettings& settings, const CLogClock& clock = SystemLogClock());
    ~CFileManagerThread() override;

    bool ClassThreadProc() override;
    // One pass over the folder of the current day, then CheckDir; nothing before the folder is known.
    void CheckFiles();
    // One pass over the day folders.
    void CheckDir();

private:
    const CLogSettings& m_settings;
    const CLogClock& m_clock;
};
