/*
 * Exercises a queue of log lines that is bounded by bytes: empty lines are refused, the oldest
 * line comes out first, and lines past the bound are dropped and counted. Line builds the
 * messages, keeping length equal to the text size.
 */
#include "DataPipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{
DATAPIPE_MSG_t Line(const std::string& text)
{
    DATAPIPE_MSG_t msg;
    msg.data = text;
    msg.length = static_cast<int32_t>(text.size());
    return msg;
}
} // namespace

TEST(DataPipe, FirstInFirstOutAndEmptyLinesRefused)
{
    CDataPipe pipe;
    EXPECT_FALSE(pipe.PushMessage(Line("")));
    EXPECT_TRUE(pipe.PushMessage(Line("one")));
    std::vector<DATAPIPE_MSG_t> batch;
    batch.push_back(Line("two"));
    batch.push_back(Line(""));
    batch.push_back(Line("three"));
    // The empty middle line is skipped and its neighbours still go in, so two of three count.
    EXPECT_EQ(pipe.PushMessages(batch), 2u);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(pipe.GetSize(), 3u);

    DATAPIPE_MSG_t msg;
    ASSERT_TRUE(pipe.PopMessage(msg, 1));
    EXPECT_EQ(msg.data, "one");
    std::deque<DATAPIPE_MSG_t> rest;
    EXPECT_EQ(pipe.PopAll(rest), 2u);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].data, "two");
    EXPECT_EQ(rest[1].data, "three");
    EXPECT_FALSE(pipe.PopMessage(msg, 1));
    EXPECT_EQ(pipe.GetSize(), 0u);
    EXPECT_EQ(pipe.GetBytes(), 0u);
    // A refused empty line does not count as a dropped one.
    EXPECT_EQ(pipe.TakeDropped(), 0u);
}

TEST(DataPipe, BoundDropsAndCountsWhatDoesNotFit)
{
    const std::string text(100, 'x');
    const size_t cost = text.size() + CDataPipe::kEntryOverhead;
    // Each entry is charged its text plus a fixed overhead, so exactly three fit and two of five
    // pushes are dropped.
    CDataPipe pipe(cost * 3);
    for (int i = 0; i < 5; ++i)
        pipe.PushMessage(Line(text));
    EXPECT_EQ(pipe.GetSize(), 3u);
    EXPECT_EQ(pipe.TakeDropped(), 2u);
    // Taking the count resets it.
    EXPECT_EQ(pipe.TakeDropped(), 0u);

    // Room made by the writer is usable again.
    DATAPIPE_MSG_t msg;
    ASSERT_TRUE(pipe.PopMessage(msg, 1));
    EXPECT_TRUE(pipe.PushMessage(Line(text)));
    EXPECT_FALSE(pipe.PushMessage(Line(text)));
    EXPECT_EQ(pipe.TakeDropped(), 1u);
}

TEST(DataPipe, PushSignalsTheDataEvent)
{
    CDataPipe pipe;
    EXPECT_FALSE(pipe.DataEvent().Wait(0));
    std::thread pusher([&] { pipe.PushMessage(Line("wake")); });
    EXPECT_TRUE(pipe.DataEvent().Wait(5000));
    pusher.join();
    EXPECT_EQ(pipe.GetSize(), 1u);
}
