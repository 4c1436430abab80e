// Base of the threads that serve one TCP connection: its socket's blocking calls also end when the
// thread's stop event is set.
#pragma once

#include "BasicThreadClass.h"
#include "CoreSocket.h"

class CSocketThreadClass : public CBasicThreadClass
{
public:
    CSocketThreadClass() : m_coreSocket(&m_hStopThreadEvent) {}
    // The thread may be waiting in m_coreSocket: it must end before the socket object goes. The
    // socket itself is not closed here; owners close it.
    ~CSocketThreadClass() override { JoinThread(); }

    // The socket reads the stop event through this member's address at every blocking call, so it
    // only ends on a stop once the thread has been started.
    CCoreSocket m_coreSocket;
};
