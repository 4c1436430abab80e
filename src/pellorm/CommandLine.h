// The command-line mode: the four tasks without a window, for scripts.
//   pellorm backup [--force] FILE    whole database into FILE (--force replaces an existing FILE)
//   pellorm restore [--force] FILE   whole database from FILE (--force replaces an existing database)
//   pellorm save [--force] FILE      user configuration into FILE
//   pellorm merge FILE               user configuration from FILE into the database
// The database is the one kestromCfg.xml in the working directory names.
#pragma once

enum PellormExit
{
    kExitOk = 0,
    kExitFailed = 1,        // the task failed; the database is as it was
    kExitUsage = 2,         // bad command line or configuration, or an unusable lock folder
    kExitRefused = 3,       // the system runs or uses the database, or a file or database exists
                            // without --force
    kExitWithExceptions = 4 // merged, with exceptions listed on standard error
};

// True when there are arguments: a task, --help, or a mistake that earns the usage.
bool IsCommandLine(int argc, char** argv);
int RunCommandLine(int argc, char** argv);
