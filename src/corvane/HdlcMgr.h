// Shares the space an RLS encoder asks for among the data services of its channel and stream:
// a running bandwidth credit per service, furthest behind first, then the largest frame that fits.
#pragma once

#include "DataPipeLink.h"

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

enum HdlcMessageKind : int
{
    HDLC_MSG_DATA = 1,     // size bytes of framed data
    HDLC_MSG_BW_AVAIL = 2, // size bytes the service could have used
    HDLC_MSG_STOPPED = 3,  // pipe ended
};

struct HdlcMessage
{
    int kind = HDLC_MSG_DATA;
    uint32_t size = 0;
    std::vector<uint8_t> data;
    CDataPipeLink* pipe = nullptr;
};

class HdlcMgr
{
public:
    bool AddDataService(CDataPipeLink* pipe);
    // Forgets every pipe whose delete flag is set; returns the sum of their BW + w.
    int RemoveStopped();
    void RemoveAll();
    void Refill();
    void GetData(int asked);
    void BestFit(int room);
    // Takes the oldest message; false when the queue is empty.
    bool PopMessage(HdlcMessage& out);
    // A data message's buffer once its bytes are copied out: it goes back to a pipe the next time
    // a frame is taken from one, so frames circulate instead of being allocated and freed.
    void Recycle(std::vector<uint8_t>&& buffer);

    int64_t Total() const { return m_total; }
    size_t PipeCount() const { return m_pipes.size(); }
    size_t MessageCount() const { return m_queue.size(); }

private:
    struct HeapEntry
    {
        int credit;
        uint32_t size;
        std::vector<uint8_t> block;
    };

    void Append(HdlcMessage&& msg);
    // Kind-2 or kind-3 notice for a pipe with nothing queued; the pipe's lock is held.
    int NoticeForIdlePipe(CDataPipeLink& pipe, bool refill);
    // The pipe's lock is held: a spare buffer for the frame just taken from it.
    void GiveSpare(CDataPipeLink& pipe);
    void GiveSpare(CDataPipeLink& pipe, std::vector<uint8_t>&& buffer);

    static constexpr size_t kSparePool = 64;
    std::vector<std::vector<uint8_t>> m_spare;

    std::map<int, CDataPipeLink*> m_pipes; // by destination port
    std::deque<HdlcMessage> m_queue;
    int64_t m_total = 0;
    std::vector<HeapEntry> m_heap;
    struct Front
    {
        CDataPipeLink* pipe;
        size_t size; // 0: nothing queued
    };
    std::vector<Front> m_fronts;
};
