// One-shot CMS sends from Brenmoor's threads to other threads of the program.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CMS;

// The sender's address parts, as cmsSplitAddress gives them.
struct CmsSender
{
    const char* domain;
    const char* program;
    const char* thread;
    const char* instance;
};

// Sends a copy of size payload bytes under token to each (thread, instance) of the program; a
// message the bus did not take is freed here. Nothing happens without a bus.
void CmsSendCopy(CMS* cms, const CmsSender& from, const char* token, const void* payload, int32_t size,
                 const std::vector<std::pair<const char*, std::string>>& to);
