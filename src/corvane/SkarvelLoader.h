// Loads the packet scrambler library at start: from the program's own folder, the installed library
// folder beside it, or the build's library folder, and checks that it exports the scrambler class.
#pragma once

#include <string>

// True once the library is loaded (it stays loaded for the life of the process); otherwise error
// says what was tried and why it failed.
bool LoadSkarvel(std::string& error, std::string* loadedFrom = nullptr);
