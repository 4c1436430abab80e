/*
 * Formats printf-style entries and hands them to syslog, or to a sink when one is set. One mutex
 * guards the sink and the opening state, so threads may log while either changes.
 */
#include "EventLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <syslog.h>

namespace
{
std::mutex g_sinkLock;
std::function<void(const std::string&)> g_sink;
bool g_opened = false;
std::string g_ident; // syslog keeps the pointer, so the text lives here
} // namespace

void EventLogOpen(const char* ident)
{
    std::lock_guard<std::mutex> lock(g_sinkLock);
    if (g_opened || ident == nullptr)
        return;
    g_ident = ident;
    // Under systemd standard error is already a journal stream: echoing would log every entry twice.
    const int echo = std::getenv("JOURNAL_STREAM") == nullptr ? LOG_PERROR : 0;
    openlog(g_ident.c_str(), LOG_PID | echo, LOG_DAEMON);
    g_opened = true;
}

namespace
{
void Entry(int priority, const char* format, va_list args)
{
    // Longer entries are cut to 1023 characters.
    char text[1024];
    if (std::vsnprintf(text, sizeof(text), format, args) < 0)
        text[0] = 0;
    // Held while the sink runs, so a sink must not log or replace itself: the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(g_sinkLock);
    if (g_sink)
    {
        g_sink(text);
        return;
    }
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    syslog(LOG_DAEMON | priority, "%s", text);
}
} // namespace

void EventLogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Entry(LOG_ERR, format, args);
    va_end(args);
}

void EventLogInfo(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Entry(LOG_INFO, format, args);
    va_end(args);
}

void EventLogSetSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = std::move(sink);
}
