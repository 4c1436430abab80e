#pragma once
// Analyses of one frame's envelopes kept for the frame's later estimation passes. A stereo frame is
// estimated channel by channel and then as a coupled pair over the same QMF energies: the pair's pass
// asks most of the same analyses again, of the same rows, bands and envelopes. Each analysis is kept
// under everything it reads (its rows, band, envelope, the patch's index vector, any energies or
// gains it weighs), so an answer taken from the memo is the one the analysis gives.

#include <cstdint>
#include <cstring>
#include <vector>

class SbrEstimationMemo
{
public:
    static constexpr int kMaxWords = 128;

    struct Key
    {
        uint64_t words[kMaxWords];
        int count = 0;
        bool overflow = false;

        explicit Key(int what) { put(what); }
        Key& put(uint64_t v)
        {
            if (count < kMaxWords)
                words[count++] = v;
            else
                overflow = true;
            return *this;
        }
        Key& put(int v) { return put(static_cast<uint64_t>(static_cast<uint32_t>(v))); }
        // A buffer under the name the open frame gives it (see alias).
        Key& put(const void* p);
        Key& put(double v)
        {
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            return put(bits);
        }
    };

    // Kept analyses are only taken while a frame is open; outside one every analysis runs.
    void begin();
    void end();
    bool open() const { return open_; }
    // Counts the frames opened: what was checked in the open frame still holds in it.
    unsigned long frame() const { return frame_; }

    // A buffer found to hold, value for value, what another holds in the open frame (a pair's channels fed
    // the same signal): every analysis reads the same values from either, and keys name both by the
    // other, so that the second channel's analyses are the first's. Until the frame ends.
    void alias(const void* same, const void* as);
    const void* named(const void* p) const
    {
        if (aliases_ == 0)
            return p;
        // Keys name many buffers: the aliases are found by the buffer's place in a small table.
        for (unsigned slot = aliasSlot(p);; slot = (slot + 1) % kAliasSlots)
        {
            if (aliasOf_[slot] == p)
                return aliasAs_[slot];
            if (aliasOf_[slot] == nullptr)
                return p;
        }
    }

    // A small number naming the contents of a patch's index vector of `length` entries (-1 for none): the
    // channels of a pair share the same index vector in different places.
    int indexVectorId(const int* indexVector, int length)
    {
        if (indexVector == nullptr)
            return -1;
        // The vectors stay as they are while the frame is open: the last one asked is named by its place.
        if (indexVector == lastIndexVector_)
            return lastIndexId_;
        return nameIndexVector(indexVector, length);
    }

    // The values kept under key (count of them in *count), or nullptr; hash: hashOf(key).
    const double* find(const Key& key, uint64_t hash, int* count) const;
    void store(const Key& key, uint64_t hash, const double* values, int count);
    // Over the key's first words only (its rows, band and envelope, which tell most keys apart); a match
    // compares every word.
    // Each word is mixed by one multiply (which carries its bits upward only) and the high half folded
    // onto the low half once at the end, where the table's slot is read.
    static uint64_t hashOf(const Key& key)
    {
        constexpr int kHashed = 8;
        const int hashed = key.count < kHashed ? key.count : kHashed;
        uint64_t h = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(key.count);
        for (int i = 0; i < hashed; ++i)
            h = (h ^ key.words[i]) * 0xff51afd7ed558ccdull;
        return h ^ (h >> 32);
    }

private:
    struct Entry
    {
        uint64_t hash;
        int keyAt, words, valueAt, count;
    };
    void grow();
    int nameIndexVector(const int* indexVector, int length);

    bool open_ = false;
    unsigned long frame_ = 0;
    std::vector<Entry> entries_;
    std::vector<uint64_t> keys_;
    std::vector<double> values_;
    std::vector<int> table_; // open addressing over entries_, -1 where empty
    std::vector<int> used_;  // the slots of table_ taken
    std::vector<int> indexVectors_;
    int indexLength_ = 0;
    const int* lastIndexVector_ = nullptr; // the last one named, and its name
    int lastIndexId_ = -1;
    // Open addressing over kAliasSlots places, at most kMaxAliases of them taken (so one stays empty).
    static constexpr int kMaxAliases = 8;
    static constexpr unsigned kAliasSlots = 16;
    static unsigned aliasSlot(const void* p)
    {
        return static_cast<unsigned>((reinterpret_cast<uintptr_t>(p) * 0x9e3779b97f4a7c15ull) >> 60);
    }
    void clearAliases();
    const void* aliasOf_[kAliasSlots] = {};
    const void* aliasAs_[kAliasSlots] = {};
    int aliases_ = 0;
};

// The memo of this thread's frame estimation (inline: keys ask it for every buffer they name).
inline SbrEstimationMemo& sbrEstimationMemo()
{
    thread_local SbrEstimationMemo memo;
    return memo;
}

inline SbrEstimationMemo::Key& SbrEstimationMemo::Key::put(const void* p)
{
    return put(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(sbrEstimationMemo().named(p))));
}

// The analysis compute (writing count values to out) taken from the memo where it was run before with
// the same key in the open frame.
template <class F> void sbrRemembered(const SbrEstimationMemo::Key& key, double* out, int count, F compute)
{
    SbrEstimationMemo& memo = sbrEstimationMemo();
    if (!memo.open() || key.overflow)
    {
        compute(out);
        return;
    }
    int kept = 0;
    const uint64_t hash = SbrEstimationMemo::hashOf(key);
    if (const double* values = memo.find(key, hash, &kept); values != nullptr && kept == count)
    {
        std::memcpy(out, values, sizeof(double) * static_cast<size_t>(count));
        return;
    }
    compute(out);
    memo.store(key, hash, out, count);
}

// Whether the open frame keeps a value under key, and that value.
inline bool sbrKnown(const SbrEstimationMemo::Key& key, double* value)
{
    const SbrEstimationMemo& memo = sbrEstimationMemo();
    if (!memo.open() || key.overflow)
        return false;
    int kept = 0;
    const double* values = memo.find(key, SbrEstimationMemo::hashOf(key), &kept);
    if (values == nullptr || kept != 1)
        return false;
    *value = *values;
    return true;
}

template <class F> double sbrRemembered(const SbrEstimationMemo::Key& key, F compute)
{
    double value = 0.0;
    sbrRemembered(key, &value, 1, [&](double* out) { *out = compute(); });
    return value;
}
