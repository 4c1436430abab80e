/*
 * Owns the log folder descriptor and publishes it to other threads: the names are stored first,
 * then the release store on m_ready.
 */
#include "LogSettings.h"

#include <unistd.h>

CLogSettings::~CLogSettings()
{
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

void CLogSettings::PublishFolder(int folderFd, std::string logDirName, std::string logFileName)
{
    // A later call only closes the descriptor it was given.
    if (m_ready.load())
    {
        ::close(folderFd);
        return;
    }
    m_folderFd = folderFd;
    m_logDirName = std::move(logDirName);
    m_logFileName = std::move(logFileName);
    m_ready.store(true, std::memory_order_release);
}
