// The reconfiguration handshake between the dialog thread and a session: a session that finishes
// an older request after its wait timed out does not end the wait for a newer one.
#include "SessionThread.h"
#include "Event.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
class CIdleSession : public CSessionThread
{
public:
    CIdleSession() : CSessionThread(-1, "{key}", nullptr)
    {
        m_reconfigureEvent = std::make_unique<Event>(false, false);
        m_reconfiguredEvent = std::make_unique<Event>(false, false);
    }
    ~CIdleSession() override { JoinThread(); }
    bool ClassThreadProc() override { return true; }
    bool OpenSession() override { return true; }
    bool Connect() override { return true; }
    bool Reconfigure() override { return true; }
    void GetSessionInfo(std::string&) override {}
    uint64_t Asked() const { return ReconfigureAsked(); }
    void Done(uint64_t asked) { ReconfigureDone(asked); }
};
} // namespace

TEST(SessionReconfigure, LateAnswerToAnOldRequestDoesNotEndTheNewWait)
{
    CIdleSession session;
    ASSERT_NE(session.ReconfigureEvent(), nullptr);
    const uint64_t first = session.RequestReconfigure();
    EXPECT_FALSE(session.WaitReconfigured(first, 50)); // the session is slow: the wait gives up

    const uint64_t second = session.RequestReconfigure();
    EXPECT_GT(second, first);
    session.Done(first); // the old request ends now
    EXPECT_FALSE(session.WaitReconfigured(second, 50));

    std::thread served([&] { session.Done(session.Asked()); });
    EXPECT_TRUE(session.WaitReconfigured(second, 5000));
    served.join();
    // A request already served is found done at once.
    EXPECT_TRUE(session.WaitReconfigured(first, 0));
}
