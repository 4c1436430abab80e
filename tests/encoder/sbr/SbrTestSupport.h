/*
 * Builds an SbrConfig from defaults, tuning and a stop-frequency limit, then opens an encoder on
 * it for the lifetime of the fixture.
 */
#pragma once
// A tuned configuration and an open encoder for the SBR tests.
#include "SbrEncoder.h"
#include "SbrRecords.h"

#include <gtest/gtest.h>

inline SbrConfig tunedConfig(int channels, unsigned bitrate)
{
    SbrConfig cfg{};
    EXPECT_EQ(sbrInitConfig(&cfg, 0, 2, 1024), 0);
    EXPECT_EQ(sbrApplyTuning(&cfg, bitrate, channels, 22050, 8, 24000, 0, 0, 0, 1), 0);
    // The limit can lower the tuned stop index but not raise it.
    const int limit = sbrLimitStopFreq(cfg.startFreq, 44100, 0);
    if (limit < cfg.stopFreq)
        cfg.stopFreq = limit;
    cfg.startFreqCopy = cfg.startFreq;
    return cfg;
}

struct OpenEncoder
{
    PayloadBuffers* payload = nullptr;
    SbrEncoder* enc = nullptr;
    explicit OpenEncoder(const SbrConfig& cfg)
    {
        payload = createPayloadBuffers(4096);
        EXPECT_NE(payload, nullptr);
        EXPECT_EQ(sbrOpen(&enc, &cfg, payload), nullptr);
    }
    ~OpenEncoder()
    {
        // The encoder is closed before the buffers it was opened with are destroyed.
        sbrClose(&enc);
        destroyPayloadBuffers(&payload);
    }
};
