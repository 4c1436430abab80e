// The service's own event log: syslog under the program's ident; failures are error entries.
// Where standard error does not already reach the journal, entries are echoed there too, so an
// operator running the program in a terminal sees them.
#pragma once

#include <functional>
#include <string>

// Opens the log under this ident (kept for the life of the process); later calls change nothing.
void EventLogOpen(const char* ident);
// One error entry; before EventLogOpen the entry goes out under the program's name.
void EventLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One information entry: the service's own start and stop.
void EventLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests observe the entries through a sink that replaces syslog; an empty function restores it.
void EventLogSetSink(std::function<void(const std::string&)> sink);
