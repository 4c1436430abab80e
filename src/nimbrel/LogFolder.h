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

// Archive names: "kestrom-HH.MM.log" for the first of a minute, "kestrom-HH.MM.nNNNN.log" (2 to
// 9999) for further ones, so that byte order is the order of the roll-overs.
constexpr int LOG_ARCHIVE_MAX_NUMBER = 9999;
std::string LogArchiveName(int hour, int minute, int number);
// True for a name of that form; hour, minute and number (1 for the first) are taken from it.
bool LogParseArchiveName(const char* name, int& hour, int& minute, int& number);

// Moves the file into the day folder of this local time under the archive name of this minute,
// or, when an archive of this minute or later is there already (housekeeping may have removed the
// earlier ones; the clock may have gone back), under the name after the last one: an archive is
// never overwritten and a later archive always sorts after an earlier one. archiveName gets
// "MM-DD-YYYY/kestrom-....log".
bool LogFolderArchive(int folderFd, const std::string& name, const std::tm& local, std::string& archiveName,
                      std::string& error);

// Creation time of an entry (its last modification where the file system keeps no creation time),
// in seconds since 1970; isFolder tells a real folder (never a link to one). False when unreadable.
bool LogEntryTime(int folderFd, const char* name, int64_t& seconds, int64_t& nanoseconds, bool& isFolder);

// Removes a day folder with everything in it, never leaving the folder through a link.
bool LogFolderRemoveTree(int folderFd, const char* name);
