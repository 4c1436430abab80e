// The broker's CreateDataPipe request, read apart from the connection it came on: a data service
// with its channel, size and destination, or an audio service with its streams.
#pragma once

#include <cstddef>
#include <string>

#include "DataPipe.h"

struct AudioPipeRequest
{
    int programID = 0;
    int codecMode = 0;
    int genreID = 0;
    bool ca = false;
    int coreChannel = -1; // 0-based
    int corePduSize = 0;
    int enhancedChannel = -1;
    int enhancedPduSize = 0;
};

struct PipeRequest
{
    bool audio = false;
    DataPipeSettings data; // a data service's settings (ca and caLevel also for audio)
    AudioPipeRequest stream;
};

// Reads one request text (without its NUL). False when it cannot be served; reason then holds
// the log line (empty for a request that is plainly not one).
bool ParsePipeRequest(const char* text, size_t length, PipeRequest& out, std::string& reason);
