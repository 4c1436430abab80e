// What the mux thread needs of the service threads it registers: the data pipe threads and the
// audio pipe threads implement these; the mux thread owns every object it accepted.
#pragma once

#include <cstdint>
#include <string>

#include "ContentQue.h"
#include "DataPipeLink.h"

// The destination ports of the data services that exist, kept by the mux thread in its registry.
class IDataPortRegistry
{
public:
    virtual ~IDataPortRegistry() = default;
    virtual bool IsDataPort(int port) = 0;
};

// A data service: its frame queue and scheduling fields are the HDLC manager's view (the base);
// the rest is the thread the mux starts, stops and clocks.
class CMuxDataPipe : public CDataPipeLink
{
public:
    using CDataPipeLink::CDataPipeLink;

    // Starts the pipe's thread; false when it does not run.
    virtual bool StartPipe() = 0;
    // Asks the thread to end and waits up to waitMs; true once it has ended.
    virtual bool StopPipe(uint32_t waitMs) = 0;
    // The alfn of each block-0 request (content timing and control-word changes).
    virtual void SetAlfn(uint32_t alfn) = 0;
    // Frame sequence counter, handed over when a service moves to a new pipe.
    virtual uint16_t FrameSequence() const = 0;
    virtual void SetFrameSequence(uint16_t sequence) = 0;
    // Where the pipe checks the ports its content's port offsets lead to; set before it starts.
    virtual void SetPortRegistry(IDataPortRegistry* registry) { (void)registry; }
};

// An audio service (one supplemental program): its PDU builder's clock, its PDU queue and its thread.
class IMuxAudioService
{
public:
    virtual ~IMuxAudioService() = default;

    virtual int ProgramNumber() const = 0;
    // 0-based channel indexes; the enhanced channel is -1 when the program has none.
    virtual int CoreChannel() const = 0;
    virtual int EnhancedChannel() const = 0;
    virtual int CorePduSize() const = 0;
    virtual void SetConfigMode(int mode) = 0;

    // PDU builder: the alfn and block count of each request, and a restart from the next block 0.
    virtual void SetAlfn(uint32_t alfn, uint32_t blockCount) = 0;
    virtual void ResetRunningAlfn() = 0;

    // The finished PDUs, taken one per request.
    virtual ContentQue& PduQueue() = 0;
    // The enhanced stream's PDUs, kept apart so that the unit may ask the two channels in any order.
    virtual ContentQue& EnhancedPduQueue() { return PduQueue(); }

    virtual bool StartService() = 0;
    // Asks the thread to end and waits up to waitMs; true once it has ended.
    virtual bool StopService(uint32_t waitMs) = 0;
    // Reconnect once the PDU builder has drained (rescaling); SendReconnect at once (the core
    // channel is gone).
    virtual void MarkForReconnect() = 0;
    virtual void SendReconnect() = 0;
    // The pipe asked the broker for its replacement and builds no more PDUs: once its queue is
    // empty the replacement takes its place.
    virtual bool ReconnectSent() const { return false; }

    // From the mux thread, under its lock, never blocking: a PDU of the program went into a frame
    // for the unit (core: of the core stream), or the program cannot go on air and its pipe ends
    // with the reason, which reaches the client.
    virtual void NoteOnAir(bool core) { (void)core; }
    // A PDU of the program went in a frame that left too late for the unit: it is not on air.
    virtual void NoteLost(bool core, const std::string& why)
    {
        (void)core;
        (void)why;
    }
    virtual void EndForFault(const std::string& reason) { (void)reason; }
};
