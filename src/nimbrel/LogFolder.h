// File work of the logging service inside its log folder. Everything goes through a descriptor of
// the folder and names inside it, and no link planted there is followed: the folder may be
// writable by others, the service may run with rights they lack.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

constexpr const char* LOG_PREV_FILE = "prev.log";
constexpr mode_t LOG_FILE_MODE = 0640;
constexpr mode_t LOG_FOLDER_MODE = 0750;

// Creates the folder's last level when missing and opens it; -1 with a message on failure.
int LogFolderOpen(const std::string& directory, std::string& error);

// Opens (creating) a regular file of the folder for appending; -1 with a message when it cannot,
// also when the name is a link, a folder or anything else but a regular file. size gets its length.
int LogFolderOpenAppend(int folderFd, const std::string& name, int64_t& size, std::string& error);

// Copies the file to prev.log (replacing it by rename); true also when there is no file to copy.
bool LogFolderCopyToPrev(int folderFd, const std::string& name, std::string& error);

// "MM-DD-YYYY" of the local date.
std::string LogDayFolderName(const std::tm& local);
// True for a name of the day-folder form "??-??-????".
bool LogIsDayFolderName(const char* name);

// Moves the file into the day folder of this local time as "kestrom-HH.MM.log", or with "-2",
// "-3", ... before ".log" when that name is taken: an archive is never overwritten. archiveName
// gets "MM-DD-YYYY/kestrom-....log".
bool LogFolderArchive(int folderFd, const std::string& name, const std::tm& local, std::string& archiveName,
                      std::string& error);

// Creation time of an entry (its last modification where the file system keeps no creation time),
// in seconds since 1970; isFolder tells a real folder (never a link to one). False when unreadable.
bool LogEntryTime(int folderFd, const char* name, int64_t& seconds, int64_t& nanoseconds, bool& isFolder);

// Removes a day folder with everything in it, never leaving the folder through a link.
bool LogFolderRemoveTree(int folderFd, const char* name);
