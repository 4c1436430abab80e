// The channel layout Corvane takes from Administrator's Configuration document.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RlsChannelMgr.h"

struct MuxChannelPlan
{
    static constexpr int kChannels = 10;

    int mode = 0;
    // 0-based indexes of the configured channels, ascending, each once.
    std::vector<int> channels;
    // Channel sizes by 0-based index; zero for a channel without data services.
    std::array<RlsChannelSizes, kChannels> table{};
    std::array<bool, kChannels> hasTable{};
    // What a frame leaves audio PDUs on the channel: FixedSize less MPASize and the data's
    // TotalSize; -1 when the document does not give both sizes.
    std::array<int, kChannels> audioRoom{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // The audio programs the configuration carries (its Services list); not known when the
    // document has no Services element.
    bool programsKnown = false;
    std::vector<int> programs;
};

enum class MuxConfigResult
{
    kOk,
    kNoConfiguration, // no Configuration root (or not XML)
    kNoChannels,      // no Channels element
    kBadChannel,      // a Channel id outside 1-9
    kBadSize,         // a size that is not a number or does not fit
};

// Reads the document whole; on anything but kOk the plan is left untouched and error names the
// element at fault, so a refused configuration is never half applied. maxTotalSize is the largest
// RLS block a frame can carry.
MuxConfigResult ParseMuxConfiguration(const std::string& text, size_t maxTotalSize, MuxChannelPlan& plan,
                                      std::string& error);
