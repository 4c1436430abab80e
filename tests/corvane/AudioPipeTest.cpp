// The audio pipe on its own and with the mux thread: refused modes end it cleanly, PCM is cut into
// whole blocks, PSD is framed for the program's port.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "MuxTestSupport.h"
#include "SPSPipeReceptor.h"

using namespace muxtest;

namespace
{
int g_blocks = 0;
int g_partial = 0;   // frames of a short block the stand-in coded
int g_flushLeft = 0; // frames the stand-in still holds after the last PCM

EncoderState* Open(const int32_t*, const int32_t*, const int32_t*, float*, int32_t, int32_t* delay)
{
    *delay = 16384;
    static int handle;
    return reinterpret_cast<EncoderState*>(&handle);
}

int Encode(EncoderState*, const int16_t* pcm, int32_t frames, uint8_t* const out[2], const int32_t*,
           int32_t outBytes[2], const int32_t*, const int32_t*, int32_t*, int32_t*, int32_t*)
{
    outBytes[1] = 0;
    if (frames < 2048)
    {
        // A short block waits inside the encoder, as the real one keeps it for the flush.
        g_partial += frames;
        outBytes[0] = 0;
        return 1;
    }
    ++g_blocks;
    std::memcpy(out[0], pcm, 100);
    outBytes[0] = 100;
    return 1;
}

int Flush(EncoderState*, uint8_t* const out[2], const int32_t*, int32_t outBytes[2])
{
    outBytes[0] = outBytes[1] = 0;
    if (g_flushLeft == 0)
        return 0;
    --g_flushLeft;
    std::memset(out[0], 0xF1, 90);
    outBytes[0] = 90;
    return 1;
}

int Close(EncoderState*)
{
    return 1;
}

EncoderEntryPoints StandIn()
{
    EncoderEntryPoints api;
    api.open = Open;
    api.encode = Encode;
    api.close = Close;
    api.flush = Flush;
    return api;
}

AudioPipeRequest Request(int program = 3)
{
    AudioPipeRequest r;
    r.programID = program;
    r.codecMode = 0;
    r.coreChannel = 0;
    r.corePduSize = 6000;
    return r;
}

class AudioPipeTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
    void TearDown() override
    {
        if (m_fds[1] >= 0)
            ::close(m_fds[1]);
    }
    TempDir m_dir;
    LogCapture m_log{"Corvane", "DEBUG1"};
    int m_fds[2] = {-1, -1};
};

TEST_F(AudioPipeTest, AModeWithoutAPrimaryChannelEndsThePipeWithItsError)
{
    SPSPipeReceptor pipe(m_fds[0], Request(), StandIn());
    ASSERT_TRUE(pipe.InitEncoder());
    pipe.SetConfigMode(4);
    ASSERT_TRUE(pipe.StartService());
    EXPECT_TRUE(pipe.StopService(5000) || pipe.PduQueue().PipeEnded());
    EXPECT_TRUE(pipe.PduQueue().PipeEnded());
    EXPECT_TRUE(m_log.WaitFor("invalid mode id: 4 !!!"));
    // The pipe closed its connection: the broker sees it end.
    char byte;
    EXPECT_EQ(::read(m_fds[1], &byte, 1), 0);
}

TEST_F(AudioPipeTest, TheMuxRefusesAnAudioServiceInMode4AndLeavesTheConnectionToTheListener)
{
    AATMuxThread mux("127.0.0.1", 10000, false);
    mux.SetConfiguration(ConfigurationText(4, {{1, 300, 0, 200}}));
    mux.ParseConfiguration();
    auto pipe = std::make_unique<SPSPipeReceptor>(m_fds[0], Request(), StandIn());
    ASSERT_TRUE(pipe->InitEncoder());
    EXPECT_EQ(mux.AddAudioService(std::move(pipe)), 0);
    EXPECT_TRUE(m_log.WaitFor("invalid mode id 4...!!!"));
    // Never started, so the refusal ("<Fail/>") can still go out on the connection.
    EXPECT_EQ(::write(m_fds[0], "x", 1), 1);
    ::close(m_fds[0]);
}

TEST_F(AudioPipeTest, PcmIsEncodedInWholeBlocksAndTheRestWaits)
{
    SPSPipeReceptor pipe(m_fds[0], Request(), StandIn());
    ASSERT_TRUE(pipe.InitEncoder());
    g_blocks = 0;
    ASSERT_TRUE(pipe.ProcessPcm(std::vector<uint8_t>(5000, 1)));
    EXPECT_EQ(g_blocks, 0);
    ASSERT_TRUE(pipe.ProcessPcm(std::vector<uint8_t>(4000, 2)));
    EXPECT_EQ(g_blocks, 1);
    EXPECT_EQ(pipe.PcmHeld(), 808u);
    EXPECT_EQ(pipe.Builder().FrameCount(0), 1u);
    // An answer beyond a block is cut to it and reported in the next request.
    ASSERT_TRUE(pipe.ProcessPcm(std::vector<uint8_t>(9000, 3)));
    EXPECT_EQ(pipe.LastErrorCode(), 1);
    EXPECT_EQ(pipe.LastErrorText(), "Too Many Bytes expected 8192 :: got 9000");
    EXPECT_EQ(g_blocks, 2);
    EXPECT_EQ(pipe.PcmHeld(), 808u);
    ::close(m_fds[0]);
}

TEST_F(AudioPipeTest, PsdIsFramedForTheProgramsPortAndShortOrOverlongPsdIsRefused)
{
    struct Case
    {
        int program;
        size_t size;
        uint8_t fill;
        bool taken;
        uint16_t port;
    };
    const Case cases[] = {
        {3, 2, 'a', false, 0},         // shorter than 3 bytes: ignored
        {3, 40, 'a', true, 0x5203},    // programs 1-7 have ports of their own
        {0, 40, 'a', true, 0x5100},    // any other number the common port
        {3, 5000, 0x7E, true, 0x5203}, // escapes to 10000 bytes: still fits the frame buffer
        {3, 5200, 0x7E, false, 0},     // escapes beyond the 10240-byte frame buffer: refused whole
    };
    for (const Case& c : cases)
    {
        SPSPipeReceptor pipe(-1, Request(c.program), StandIn());
        ASSERT_TRUE(pipe.InitEncoder());
        EXPECT_EQ(pipe.PsdToHdlc(std::vector<uint8_t>(c.size, c.fill), 0), c.taken) << c.size;
        EXPECT_EQ(pipe.PsdFrameCounter(), c.taken ? 1 : 0);
        uint8_t head[8];
        pipe.Psd().NextBytes(head, sizeof head);
        if (!c.taken)
        {
            EXPECT_EQ(head[0], 0x7E); // nothing but fill
            EXPECT_EQ(head[1], 0x7E);
            continue;
        }
        // Flag, type 0x21, then the port least significant byte first (neither byte needs escaping).
        EXPECT_EQ(head[0], 0x7E);
        EXPECT_EQ(head[1], 0x21);
        EXPECT_EQ(head[2] | head[3] << 8, c.port);
    }
    ::close(m_fds[0]);
}
TEST_F(AudioPipeTest, TheEndOfAProgramPacksEveryFrameAndTheEncodersDelayIntoLastPdus)
{
    // 70 blocks and a short rest: two full PDUs of 32 frames, then 6 frames, the short block and
    // the encoder's 3 frames of delay in a last, short PDU.
    SPSPipeReceptor pipe(m_fds[0], Request(), StandIn());
    ASSERT_TRUE(pipe.InitEncoder());
    g_blocks = g_partial = 0;
    g_flushLeft = 3;
    for (int i = 0; i < 70; ++i)
        ASSERT_TRUE(pipe.ProcessPcm(std::vector<uint8_t>(8192, static_cast<uint8_t>(i))));
    ASSERT_TRUE(pipe.ProcessPcm(std::vector<uint8_t>(808, 1)));
    pipe.FlushAtEnd();
    EXPECT_EQ(g_partial, 202);
    EXPECT_EQ(g_flushLeft, 0);
    EXPECT_FALSE(pipe.Builder().HoldsAudio());
    std::vector<int> packets;
    std::vector<uint8_t> pdu;
    while (pipe.PduQueue().Pop(pdu))
    {
        ASSERT_GT(pdu.size(), 13u);
        packets.push_back((pdu[12] >> 1) & 0x3F);
        EXPECT_EQ(pdu[11] & 6, 0) << "no frame split across PDUs";
    }
    EXPECT_EQ(packets, (std::vector<int>{32, 32, 9}));
    ::close(m_fds[0]);
}
} // namespace
