// The encode-and-send thread's start, as the session sees it.
#include "tests/support/ProcessorAccess.h"

#include <gtest/gtest.h>

TEST(EncodeThread, AThreadThatCannotStartStopsTheBroadcastWithANotice)
{
    BreloProcessor processor;
    BreloProcessorTestAccess access(processor);
    access.stopTicks();
    access.openRoom("room-1");
    // Asserted because the rest proves nothing unless the thread really cannot start. beginLink
    // must then take back the on-air state and the link before it returns, as ticks are stopped.
    ASSERT_TRUE(access.occupyEncodeThread());

    access.beginLink("room-1", "key");

    EXPECT_FALSE(access.onAir());
    EXPECT_FALSE(access.hasLink());
    const auto view = processor.view();
    EXPECT_FALSE(view.streaming);
    EXPECT_EQ(view.notice, "Streaming could not start. Try again.");
    EXPECT_TRUE(view.noticeErr);
}
