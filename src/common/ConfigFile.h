// Where a program's configuration file is, as a start-up error names it: the programs read
// kestromCfg.xml from their working directory, which the operator may not know.
#pragma once

#include <string>

// The file's absolute path in the working directory (the name alone when that cannot be had).
std::string ConfigFilePath(const std::string& name);

// Why the file cannot be read, in words ("No such file or directory"); empty when it can.
std::string ConfigFileReadError(const std::string& name);
