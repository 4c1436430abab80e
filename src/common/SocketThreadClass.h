// Base of the threads that serve one TCP connection: its socket's blocking calls also end when the
// thread's stop event is set.
#pragma once

#include "BasicThreadClass.h"
#include "CoreSocket.h"

class CSocketThreadClass : public CBasicThreadClass
{
public:
    CSocketThreadClass() : m_coreSocket(&m_hStopThreadEvent) {}

    // The socket reads the stop event through this member's address at every blocking call, so it
    // only ends on a stop once the thread has been started.
    CCoreSocket m_coreSocket;
};
