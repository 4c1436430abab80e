/*
 * Keeps analysis results for one frame in an open-addressing hash table whose slots index flat
 * arrays of keys and values. A caller opens a frame, looks a key up, and on a miss computes and
 * stores. The next begin empties it all but keeps the table at the size it has grown to. Aliases
 * and index vector names go into the keys, so neither is carried into the next frame.
 */
#include "EstimationMemo.h"

#include <algorithm>

namespace
{
// A power of two, because the slot mask is the table size less one; doubling in grow keeps it so.
constexpr int kFirstTable = 1024;
} // namespace

void SbrEstimationMemo::begin()
{
    keys_.clear();
    values_.clear();
    indexVectors_.clear();
    indexLength_ = 0;
    lastIndexVector_ = nullptr;
    if (table_.empty())
        table_.assign(kFirstTable, -1);
    else
        for (const int at : used_) // only the slots the last frame took
            table_[static_cast<size_t>(at)] = -1;
    used_.clear();
    entries_.clear();
    clearAliases();
    open_ = true;
    ++frame_;
}

void SbrEstimationMemo::end()
{
    open_ = false;
    clearAliases();
}

void SbrEstimationMemo::alias(const void* same, const void* as)
{
    // A buffer that already has another name keeps it, and the cap leaves empty slots for the
    // search in named to stop at.
    if (open_ && same != nullptr && same != as && aliases_ < kMaxAliases && named(same) == same)
    {
        // Resolved here so that chains stay flat: aliasing a third buffer to a second one stores
        // the first one's name.
        const void* to = named(as);
        unsigned slot = aliasSlot(same);
        while (aliasOf_[slot] != nullptr)
            slot = (slot + 1) % kAliasSlots;
        aliasOf_[slot] = same;
        aliasAs_[slot] = to;
        ++aliases_;
    }
}

void SbrEstimationMemo::clearAliases()
{
    if (aliases_ == 0)
        return;
    std::fill(aliasOf_, aliasOf_ + kAliasSlots, nullptr);
    std::fill(aliasAs_, aliasAs_ + kAliasSlots, nullptr);
    aliases_ = 0;
}

int SbrEstimationMemo::nameIndexVector(const int* indexVector, int length)
{
    if (indexLength_ != 0 && indexLength_ != length)
        return -2 - length; // another length: named apart, never shared
    indexLength_ = length;
    // Vectors lie end to end, so a name is a position: with length 64, the third distinct vector
    // starts at entry 128 and is named 2.
    const int kept = static_cast<int>(indexVectors_.size()) / length;
    const size_t bytes = sizeof(int) * static_cast<size_t>(length);
    lastIndexVector_ = indexVector;
    for (int i = 0; i < kept; ++i)
        if (std::memcmp(indexVectors_.data() + static_cast<size_t>(i) * length, indexVector, bytes) == 0)
            return lastIndexId_ = i;
    indexVectors_.insert(indexVectors_.end(), indexVector, indexVector + length);
    return lastIndexId_ = kept;
}

const double* SbrEstimationMemo::find(const Key& key, uint64_t hash, int* count) const
{
    if (table_.empty())
        return nullptr;
    const size_t mask = table_.size() - 1;
    // The probe ends at a match or an empty slot, and store keeps at least half the table empty.
    for (size_t at = hash & mask;; at = (at + 1) & mask)
    {
        const int slot = table_[at];
        if (slot < 0)
            return nullptr;
        const Entry& e = entries_[static_cast<size_t>(slot)];
        if (e.hash == hash && e.words == key.count &&
            std::equal(key.words, key.words + key.count, keys_.begin() + e.keyAt))
        {
            *count = e.count;
            // Points into values_, which the next store may move, so the caller has to copy first.
            return values_.data() + e.valueAt;
        }
    }
}

void SbrEstimationMemo::grow()
{
    table_.assign(table_.size() * 2, -1);
    used_.clear();
    const size_t mask = table_.size() - 1;
    // Entries stay in place; only their slots are worked out again, from the kept hashes.
    for (size_t i = 0; i < entries_.size(); ++i)
    {
        size_t at = entries_[i].hash & mask;
        while (table_[at] >= 0)
            at = (at + 1) & mask;
        table_[at] = static_cast<int>(i);
        used_.push_back(static_cast<int>(at));
    }
}

void SbrEstimationMemo::store(const Key& key, uint64_t hash, const double* values, int count)
{
    if (table_.empty())
        table_.assign(kFirstTable, -1);
    // With 1024 slots the 513th entry doubles the table first, as 2 * 513 exceeds 1024.
    if (2 * (entries_.size() + 1) > table_.size())
        grow();
    Entry e{hash, static_cast<int>(keys_.size()), key.count, static_cast<int>(values_.size()), count};
    keys_.insert(keys_.end(), key.words, key.words + key.count);
    values_.insert(values_.end(), values, values + count);
    const size_t mask = table_.size() - 1;
    size_t at = hash & mask;
    while (table_[at] >= 0)
        at = (at + 1) & mask;
    table_[at] = static_cast<int>(entries_.size());
    used_.push_back(static_cast<int>(at));
    entries_.push_back(e);
}
