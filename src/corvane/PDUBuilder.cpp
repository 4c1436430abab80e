/*
 * Builds audio PDUs from queued encoded frames, scrambling core frames when conditional access is
 * on. InitTransport has to succeed before BuildNext yields anything; BuildNext then picks the
 * stream, and BuildStream advances the running alfn, selects the key, fills the PDU with frames
 * and closes it with expansion bytes and PSD. Frames, alfn state and keys each have their own
 * mutex, so they can be fed from other threads. The stream rotation, elastic counts and PDU state
 * have no lock of their own, so builds must not overlap each other or InitTransport.
 */
#include "PDUBuilder.h"

#include "common/Logger.h"

#include <algorithm>
#include <cstring>

namespace
{
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The scan ends at the first character that is not a hexadecimal digit, the terminator included,
// so a short string is not read past its end. The last test refuses longer text.
bool ValidControlWordText(const char* text)
{
    if (text == nullptr)
        return false;
    for (int i = 0; i < PDUB_CW_DIGITS; ++i)
        if (HexValue(text[i]) < 0)
            return false;
    return text[PDUB_CW_DIGITS] == '\0';
}
} // namespace

PDUBuilder::PDUBuilder()
{
    m_psdBuffer.resize(256);
}

PDUBuilder::~PDUBuilder()
{
    // Control words do not outlive the builder in freed memory.
    auto wipe = [](void* p, size_t n)
    {
        // Writing through volatile keeps the compiler from dropping stores to memory that is about
        // to be released.
        volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
        while (n--)
            *v++ = 0;
    };
    wipe(m_cwInCipher, sizeof m_cwInCipher);
    wipe(m_cwCurrent.data(), m_cwCurrent.size());
    wipe(m_cw1.data(), m_cw1.size());
    wipe(m_cw2.data(), m_cw2.size());
}

// Derives the stream's layout from codec mode and PDU size, and commits the frame figures once
// pdut_init has accepted the parameters. InitTransport has already limited the mode to 0, 10 or
// 13, so the last branch serves mode 13.
bool PDUBuilder::InitChannel(int stream, int pduSize)
{
    const int mode = m_config.codecMode;
    int expCount = 16;
    int reservation = 0;
    int borrow = 0;
    int base = 33;
    int locBits = 16;
    int frames = 32;
    int bytesPerFrame = 0;

    if (mode == 0 || (mode == 10 && stream == 0))
    {
        reservation = 128 - expCount;
        if (reservation < 0)
        {
            KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
                 mode == 0 ? "invalid expansion size %d" : "invalid expansion byte size %d", reservation);
            reservation = 112;
            expCount = 16;
        }
        locBits = mode == 0 ? 16 : 12;
        // The overhead is 16 + 112 + 113 = 241 bytes, shared out over 32 frames: a PDU of 4721
        // bytes gives 140 bytes per frame. Below 273 bytes the division gives zero or less, and
        // the size is refused further down.
        bytesPerFrame = (pduSize - expCount - reservation - 113) / 32;
    }
    else if (mode == 10)
    {
        base = 5;
        locBits = 12;
        frames = 4;
        bytesPerFrame = (pduSize - expCount - 27) / 4;
    }
    else
    {
        base = 5;
        locBits = 12;
        frames = 4;
        borrow = 21;
        // With 16 expansion bytes this is 7 - 16 = -9, so the reservation becomes 0 and the frames
        // share pduSize - 43 bytes. A PDU of 443 bytes gives 100 per frame.
        reservation = 7 - expCount;
        if (reservation < 0)
        {
            reservation = 0;
            expCount = 16;
        }
        bytesPerFrame = (pduSize - expCount - reservation - 27) / 4;
    }

    if (bytesPerFrame <= 0)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "unsupported PDU size(%d)", pduSize);
        return false;
    }
    PdutParams p;
    p.codecMode = mode;
    p.stream = stream;
    p.pduSize = pduSize;
    p.reservation = reservation;
    p.borrowLimit = borrow;
    p.expansionCount = expCount;
    p.basePackets = base;
    p.locationBits = locBits;
    if (!pdut_init(m_pdu[stream], p))
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "unsupported PDU size(%d)", pduSize);
        return false;
    }
    m_framesPerPdu[stream] = frames;
    m_bytesPerFrame[stream] = bytesPerFrame;
    // The threshold applies to the core stream alone: 139 bytes per frame selects 1 and 140
    // selects 2, while the enhanced stream gets 2 at any size.
    m_channelMode[stream] = (stream == 0 && bytesPerFrame < 140) ? 1 : 2;
    return true;
}

bool PDUBuilder::InitTransport(const PduConfig& config, PsdByteQue* psd)
{
    // Cleared first, so that after a failed setup BuildNext returns 0 instead of working with a
    // half-changed configuration.
    m_initialised = false;
    m_config = config;
    m_psd = psd;
    const int mode = config.codecMode;
    if (mode != 0 && mode != 10 && mode != 13)
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "Encoder Init - CODEC mode is not supported!");
        return false;
    }
    m_streams = mode == 10 ? 2 : 1;

    const uint8_t program = static_cast<uint8_t>(config.programNumber);
    const uint8_t zero[1] = {0};
    m_exp[0].Reset();
    m_exp[0].SetCount(16);
    if (config.conditionalAccess)
    {
        m_exp[0].SetValue(1, zero, 1);
        m_exp[0].SetPriority(1, 7);
        m_exp[0].Schedule(1, 1, 1);
        // Entry 16 is scheduled here without a value; SelectKey supplies its bytes before each
        // core PDU's expansion bytes are built.
        m_exp[0].SetPriority(16, 5);
        m_exp[0].Schedule(16, 1, 1);
    }
    const uint8_t programData[2] = {program, 0};
    m_exp[0].SetValue(2, programData, 2);
    // Entry 1 takes priority 7 under conditional access, so entry 2 steps down to 6.
    m_exp[0].SetPriority(2, config.conditionalAccess ? 6 : 7);
    m_exp[0].Schedule(2, 1, 1);
    const uint8_t genreData[2] = {static_cast<uint8_t>(config.conditionalAccess ? 1 : 0),
                                  static_cast<uint8_t>(config.genre)};
    m_exp[0].SetValue(4, genreData, 2);
    m_exp[0].SetPriority(4, 6);
    m_exp[0].Schedule(4, 1, 1);

    // The enhanced stream announces the program number alone; the conditional access and genre
    // entries go with the core stream.
    m_exp[1].Reset();
    m_exp[1].SetCount(16);
    m_exp[1].SetValue(2, programData, 2);
    m_exp[1].SetPriority(2, 7);
    m_exp[1].Schedule(2, 1, 1);

    {
        // Frames queued under an earlier configuration are dropped along with the shortfall and
        // the place in the stream rotation. Keys and alfn state are kept.
        std::lock_guard lock(m_framesCs);
        m_frames[0].clear();
        m_frames[1].clear();
    }
    m_elastic[0] = m_elastic[1] = 0;
    m_streamChoice = 0;
    m_readyToReconnect = false;

    if (!InitChannel(0, config.corePduSize))
        return false;
    if (m_streams == 2 && !InitChannel(1, config.enhancedPduSize))
        return false;
    if (!pdut_init_checks(m_shared))
        return false;
    m_initialised = true;
    return true;
}

void PDUBuilder::QueueFrames(const uint8_t* core, size_t coreLength, const uint8_t* enhanced,
                             size_t enhancedLength)
{
    std::lock_guard lock(m_framesCs);
    const uint8_t* data[2] = {core, enhanced};
    const size_t length[2] = {coreLength, enhancedLength};
    for (int s = 0; s < 2; ++s)
    {
        // Empty frames are skipped: they carry nothing and could not be scrambled.
        if (data[s] == nullptr || length[s] == 0 || (s == 1 && m_streams < 2))
            continue;
        m_frames[s].emplace_back(data[s], data[s] + length[s]);
        // The 257th waiting frame empties that stream's whole queue, itself included; the other
        // stream's queue is not touched.
        if (m_frames[s].size() > PDUB_MAX_FRAMES)
        {
            m_frames[s].clear();
            KLOG(LOGX_LEVEL_INFO, s == 0 ? "dropping Core Audio Frames" : "dropping Enhanced Audio Frames");
        }
    }
}

size_t PDUBuilder::FrameCount(int stream) const
{
    std::lock_guard lock(m_framesCs);
    return m_frames[stream & 1].size();
}

bool PDUBuilder::HoldsAudio() const
{
    std::lock_guard lock(m_framesCs);
    for (int s = 0; s < m_streams; ++s)
        if (!m_frames[s].empty() || !m_pdu[s].fragment.empty())
            return true;
    return false;
}

void PDUBuilder::SetAlfn(uint32_t alfn, uint32_t blockCount)
{
    std::lock_guard lock(m_alfnMutex);
    m_rxAlfn = alfn;
    m_rxBlockCount = blockCount;
    // Latched by the first block-0 request and not cleared afterwards. Until then GetAlfn refuses,
    // so no scrambled PDU can be built.
    if (blockCount == 0)
        m_haveAlfn = true;
    KLOG(LOGX_LEVEL_DEBUG3, "Set alfn --> %u", alfn);
}

bool PDUBuilder::HasAlfn() const
{
    std::lock_guard lock(m_alfnMutex);
    return m_haveAlfn;
}

void PDUBuilder::ResetRunningAlfn()
{
    std::lock_guard lock(m_alfnMutex);
    // Zero means "not started": the next GetAlfn takes the received alfn instead of counting on
    // from the old one.
    m_runAlfn = 0;
    m_runBlockCount = 0;
}

// alfn and blockCount are both input and output: the caller passes the previous pair and gets the
// one for the next PDU. On false they are unchanged.
bool PDUBuilder::GetAlfn(uint32_t& alfn, uint32_t& blockCount, int step)
{
    std::lock_guard lock(m_alfnMutex);
    if (!m_haveAlfn)
        return false;
    if (step == 32)
    {
        // One PDU spans a whole alfn in this case, so each call moves on by one and the block
        // count stays 0.
        alfn = alfn == 0 ? m_rxAlfn : alfn + 1;
        blockCount = 0;
    }
    else if (alfn == 0)
    {
        // Counting has to begin on a block-0 request, or the block count would be out of step with
        // the alfn from the start.
        if (m_rxBlockCount != 0)
            return false;
        alfn = m_rxAlfn;
        blockCount = m_rxBlockCount;
    }
    else
    {
        const uint32_t previous = blockCount;
        // Each PDU advances two blocks, so eight of them make one alfn: 500/12 is followed by
        // 500/14 and then 501/0.
        blockCount = (blockCount + 2) & 15;
        if (previous == 14)
            ++alfn;
    }
    // A running alfn behind the received one is logged and still used.
    if (alfn < m_rxAlfn)
        KLOG(0, "We have an alfn issue, clocked alfn --> %u, incr alfn --> %u", m_rxAlfn, alfn);
    KLOG(LOGX_LEVEL_DEBUG3, "Get alfn --> %u blkCnt --> %u", alfn, blockCount);
    return true;
}

// Succeeds when the waiting core frames are a multiple of 32, zero included: 64 will do, 70 will
// not. From then on BuildStream stops adding the elastic shortfall to what a PDU should take,
// until InitTransport clears the flag.
bool PDUBuilder::ReadyToReconnect()
{
    const size_t n = FrameCount(0);
    if (n % 32 != 0)
        return false;
    m_readyToReconnect = true;
    KLOG(LOGX_LEVEL_INFO, "OK to Reconnect; size:%d", static_cast<int>(n));
    return true;
}

bool PDUBuilder::SetKeys(int caLevel, uint32_t alfnExp1, const char* cw1, uint32_t alfnExp2, const char* cw2)
{
    // Both words are checked before the lock is taken, so a bad second word cannot leave the first
    // one stored. The lengths proven here also allow the fixed-size copies below, terminator
    // included.
    if (!ValidControlWordText(cw1) || !ValidControlWordText(cw2))
    {
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "SPS:%d control words refused: not 32 hexadecimal digits",
             m_config.programNumber);
        return false;
    }
    std::lock_guard lock(m_keyMutex);
    m_caLevel = caLevel;
    m_alfnExp1 = alfnExp1;
    m_alfnExp2 = alfnExp2;
    std::memcpy(m_cw1.data(), cw1, PDUB_CW_DIGITS + 1);
    std::memcpy(m_cw2.data(), cw2, PDUB_CW_DIGITS + 1);
    return true;
}

void PDUBuilder::SelectKey(uint32_t alfn, uint32_t blockCount)
{
    int level = 0;
    {
        std::lock_guard lock(m_keyMutex);
        level = m_caLevel;
        // The two keys may arrive in either order, so they are sorted by expiry. An expiry is
        // inclusive: with 1000 and 2000, alfn 1000 uses the early word, 1001 the late one, and
        // 2001 has none.
        const bool firstEarlier = m_alfnExp1 <= m_alfnExp2;
        const uint32_t earlyExp = firstEarlier ? m_alfnExp1 : m_alfnExp2;
        const uint32_t lateExp = firstEarlier ? m_alfnExp2 : m_alfnExp1;
        const auto& earlyCw = firstEarlier ? m_cw1 : m_cw2;
        const auto& lateCw = firstEarlier ? m_cw2 : m_cw1;
        const std::array<char, PDUB_CW_DIGITS + 1>* valid = nullptr;
        uint32_t validExp = 0;
        if (alfn <= earlyExp)
        {
            valid = &earlyCw;
            validExp = earlyExp;
        }
        else if (alfn <= lateExp)
        {
            valid = &lateCw;
            validExp = lateExp;
        }
        // The word in force stays stored when both keys have run out, but it is marked stale
        // below, so CurrentControlWord will not hand it out.
        if (valid == nullptr)
        {
            KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
                 "current alfn -> %u is bigger than both alfnExp ( %u :: %u)", alfn, m_alfnExp1, m_alfnExp2);
        }
        else if (blockCount == 0 && validExp != m_alfnExpInForce)
        {
            // Control words stay out of the log; the expiry tells which key took over.
            KLOG(LOGX_LEVEL_DEBUG1, "Alfn Exp Change:: current alfn -> %u old/new AlfnExp( %u :: %u)", alfn,
                 m_alfnExpInForce, validExp);
            m_cwCurrent = *valid;
            m_alfnExpInForce = validExp;
        }
        m_cwStale = valid == nullptr || alfn > m_alfnExpInForce;
        KLOG(LOGX_LEVEL_DEBUG3, "Current Afln::Blk Count %u::%u aflnExp %u alfnExp1 %u alfnExp2 %u", alfn,
             blockCount, m_alfnExpInForce, m_alfnExp1, m_alfnExp2);
    }
    // The low 21 bits of the alfn go out high byte first: 0x123456 becomes 0x12, 0x34, 0x56.
    const uint8_t data[5] = {1, static_cast<uint8_t>(level), static_cast<uint8_t>((alfn >> 16) & 0x1F),
                             static_cast<uint8_t>((alfn >> 8) & 0xFF), static_cast<uint8_t>(alfn & 0xFF)};
    m_exp[0].SetValue(16, data, 5);
}

// Converts the word in force to 16 bytes. A false result means cw must not be used; for a stale
// word it has not even been written.
bool PDUBuilder::CurrentControlWord(uint8_t* cw)
{
    std::lock_guard lock(m_keyMutex);
    if (m_cwStale)
        return false;
    for (int i = 0; i < PDUB_CW_DIGITS; ++i)
    {
        const int v = HexValue(m_cwCurrent[static_cast<size_t>(i)]);
        if (v < 0)
        {
            KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
                 "Error, SetCW will fail, Hex digit[%d] of CW is not a digit", i);
            std::memset(cw, 0, 16);
            return false;
        }
        // The first digit of a pair sets the high half and clears the low one, and the second
        // fills it in: "A3" gives 0xA0, then 0xA3.
        cw[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? v << 4 : cw[i / 2] | v);
    }
    return true;
}

size_t PDUBuilder::BuildNext(uint8_t* output, size_t capacity)
{
    if (!m_initialised || output == nullptr)
        return 0;
    int stream = 0;
    if (m_streams == 2)
    {
        stream = m_streamChoice == 0 ? 0 : 1;
        // The turn runs through nine values, one core PDU and then eight enhanced ones. At 32
        // frames per core PDU and 4 per enhanced PDU, both streams advance by 32 frames per round.
        m_streamChoice = (m_streamChoice + 1) % 9;
    }
    return BuildStream(stream, output, capacity);
}

size_t PDUBuilder::BuildStream(int s, uint8_t* output, size_t capacity)
{
    PdutStream& pdu = m_pdu[s];
    // Frames that earlier PDUs fell short of are asked for again: after a core PDU that took 30 of
    // 32, the next one tries for 34.
    int owed = m_framesPerPdu[s] + (m_readyToReconnect ? 0 : m_elastic[s]);
    const bool scramble = s == 0 && m_config.conditionalAccess;

    if (scramble)
    {
        const int step = m_config.codecMode == 13 ? 4 : 32;
        uint32_t alfn = 0;
        uint32_t blockCount = 0;
        {
            // Copied out and unlocked before the call, because GetAlfn takes the same mutex, which
            // is not recursive.
            std::lock_guard lock(m_alfnMutex);
            alfn = m_runAlfn;
            blockCount = m_runBlockCount;
        }
        if (!GetAlfn(alfn, blockCount, step))
            return 0;
        {
            std::lock_guard lock(m_alfnMutex);
            m_runAlfn = alfn;
            m_runBlockCount = blockCount;
        }
        SelectKey(alfn, blockCount);
    }

    // Has to follow SelectKey, which writes the alfn and level into the core stream's entry 16 for
    // this very PDU.
    const int expLength = static_cast<int>(m_exp[s].Build(m_expBytes[s]));
    pdut_reset(pdu);
    pdut_add_pending(pdu, m_shared);

    int level = 0;
    if (scramble)
    {
        std::lock_guard lock(m_keyMutex);
        level = m_caLevel;
    }
    // Running out of frames or failing to scramble ends the loop but not the PDU, which is still
    // finished with what it holds. The unmet count goes into the elastic shortfall.
    while (owed > 0 && !pdut_is_full(pdu))
    {
        std::vector<uint8_t> frame;
        {
            std::lock_guard lock(m_framesCs);
            if (m_frames[s].empty())
            {
                KLOG(LOGX_LEVEL_INFO, "Not Enough Data in the frame buffer");
                break;
            }
            // The frame is moved out under the lock, so that scrambling and packing do not hold up
            // QueueFrames.
            frame = std::move(m_frames[s].front());
            m_frames[s].pop_front();
        }
        if (scramble && level > 0)
        {
            uint8_t cw[16];
            SCRAMBLER_API_STATUS rc = SCRAMBLER_API_OK;
            const bool haveCw = CurrentControlWord(cw);
            // Re-keying only when the control word changed gives the same result as keying per frame.
            if (haveCw && (!m_cipherKeyed || std::memcmp(cw, m_cwInCipher, sizeof cw) != 0))
            {
                rc = m_skarvel.SetCW(cw, 16);
                // A failed SetCW leaves this false, so the next attempt keys again even though the
                // same word is recorded below.
                m_cipherKeyed = rc == SCRAMBLER_API_OK;
                std::memcpy(m_cwInCipher, cw, sizeof cw);
                if (rc != SCRAMBLER_API_OK)
                    KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR, "SetCW failed on packet encryption, ret --> %d",
                         static_cast<int>(rc));
            }
            std::memset(cw, 0, sizeof cw);
            if (haveCw && rc == SCRAMBLER_API_OK)
            {
                // Up to the first 64 bytes are scrambled in place; the rest of a longer frame
                // stays as encoded.
                rc = m_skarvel.Encrypt(frame.data(), std::min<unsigned long>(frame.size(), 64));
                if (rc != SCRAMBLER_API_OK)
                    KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
                         "Encrypt failed on packet encryption, ret --> %d", static_cast<int>(rc));
            }
            if (!haveCw || rc != SCRAMBLER_API_OK)
            {
                // The frame stays first in line, unscrambled, for the next PDU.
                std::lock_guard lock(m_framesCs);
                m_frames[s].push_front(std::move(frame));
                break;
            }
        }
        pdut_add_frame(pdu, m_shared, frame.data(), frame.size());
        --owed;
    }
    // With no audio at all the core shortfall grows by 32 per PDU and stops at 256 after eight of
    // them, which bounds the catching up later.
    m_elastic[s] = std::clamp(owed, 0, static_cast<int>(PDUB_MAX_FRAMES));

    // The PSD gets the space that the frames and expansion bytes leave, so this can be asked only
    // after the frame loop. The buffer grows when needed and is not shrunk.
    const int room = pdut_psd_room(pdu, expLength);
    if (m_psdBuffer.size() < static_cast<size_t>(room))
        m_psdBuffer.resize(static_cast<size_t>(room));
    if (s == 0 && m_psd != nullptr)
        m_psd->NextBytes(m_psdBuffer.data(), static_cast<size_t>(room));
    else
        std::memset(m_psdBuffer.data(), 0x7E, static_cast<size_t>(room));

    const int length =
        pdut_finish(pdu, m_shared, m_expBytes[s], expLength, m_psdBuffer.data(), room, output, capacity);
    KLOG(LOGX_LEVEL_DEBUG2, "SPS:%d Strm:%d Elast cnt:%d CC Buff:%d pduSeqNo:%d", m_config.programNumber, s,
         m_elastic[s], static_cast<int>(FrameCount(s)), pdu.seqNo);
    if (length <= 0)
        KLOG(LOGX_LEVEL_ALWAYS | LOGX_KIND_ERROR,
             "SPS:%d PDU of stream %d could not be finished (buffer %d bytes)", m_config.programNumber, s,
             static_cast<int>(capacity));
    // A failed finish is reported as 0, the same value as for a PDU that was not started.
    return length > 0 ? static_cast<size_t>(length) : 0;
}
