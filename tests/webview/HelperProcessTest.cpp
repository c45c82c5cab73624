/*
 * Runs HelperProcess against real child processes: shell fixtures that echo, quit early or refuse
 * to go, and a path where no executable exists. Frames and the end notice arrive through callbacks
 * on an I/O thread and land in an Inbox, whose condition variable wakes the test thread. The tests
 * that start a child note its process id, destroy the helper and then ask the kernel whether the
 * child is really gone.
 */
#include "editor/webview/HelperProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

using namespace qv::webview;
using namespace std::chrono_literals;

namespace
{
std::string fixture(const char* name)
{
    return std::string(BRELO_WEBVIEW_FIXTURES) + "/" + name;
}

// Collects what the I/O thread delivers, so the test thread can wait for it.
struct Inbox
{
    // Guards frames and ended, which the callbacks write while the test thread waits on them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Frame> frames;
    bool ended = false;

    // The callbacks capture this, so the Inbox must outlive the helper. The tests declare the
    // inbox first, so it is destroyed last.
    HelperProcess::Callbacks callbacks()
    {
        HelperProcess::Callbacks c;
        c.onFrame = [this](Frame frame, HelperProcess&)
        {
            std::lock_guard guard(lock);
            frames.push_back(std::move(frame));
            changed.notify_all();
        };
        c.onEnded = [this]
        {
            std::lock_guard guard(lock);
            ended = true;
            changed.notify_all();
        };
        return c;
    }

    // The predicate runs with the lock held and must not take it again. It is checked before the
    // first wait, so something delivered earlier is not missed. After ten seconds without success
    // the result is false.
    template <typename Predicate> bool waitFor(Predicate predicate)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return predicate(); });
    }
};

bool processGone(pid_t pid)
{
    // Signal 0 sends nothing and only asks whether the pid exists. A child that has exited but was
    // not reaped still exists, so ESRCH proves the reaping too.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}
} // namespace

TEST(HelperProcess, FramesTravelBothWaysThroughARealChild)
{
    Inbox inbox;
    std::string error;
    auto helper = HelperProcess::start(fixture("echo-helper.sh"), {}, inbox.callbacks(), error);
    ASSERT_NE(helper, nullptr) << error;
    // Large enough that the socket takes it in several writes.
    const std::string big(3 * 1024 * 1024 + 17, 'b');
    helper->send(FrameKind::navigate, "brelo://brelo.backend/");
    helper->send(FrameKind::resourceReply, big);
    helper->send(FrameKind::evaluate, "done()");
    ASSERT_TRUE(inbox.waitFor([&] { return inbox.frames.size() == 3; }));
    EXPECT_EQ(inbox.frames[0].payload, "brelo://brelo.backend/");
    EXPECT_EQ(inbox.frames[1].kind, FrameKind::resourceReply);
    EXPECT_EQ(inbox.frames[1].payload, big);
    EXPECT_EQ(inbox.frames[2].payload, "done()");

    // The id has to be read now, because reset() destroys the object that knows it.
    const pid_t pid = helper->processId();
    helper.reset();
    EXPECT_TRUE(processGone(pid)) << "the child was not reaped";
    EXPECT_FALSE(inbox.ended) << "a requested stop is not an unexpected end";
}

TEST(HelperProcess, AChildThatExitsIsReportedAsEnded)
{
    Inbox inbox;
    std::string error;
    auto helper = HelperProcess::start(fixture("quitting-helper.sh"), {}, inbox.callbacks(), error);
    ASSERT_NE(helper, nullptr) << error;
    EXPECT_TRUE(inbox.waitFor([&] { return inbox.ended; }));
    // Has no expectation of its own: sending to a child that is gone must simply return and not
    // bring the test process down.
    helper->send(FrameKind::navigate, "ignored after the end");
    const pid_t pid = helper->processId();
    helper.reset();
    EXPECT_TRUE(processGone(pid));
}

TEST(HelperProcess, AChildThatIgnoresTheEndIsKilled)
{
    Inbox inbox;
    std::string error;
    auto helper = HelperProcess::start(fixture("stubborn-helper.sh"), {}, inbox.callbacks(), error);
    ASSERT_NE(helper, nullptr) << error;
    const pid_t pid = helper->processId();
    // Only the destruction is timed, not the start of the script.
    const auto started = std::chrono::steady_clock::now();
    helper.reset();
    EXPECT_TRUE(processGone(pid));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "closing must not wait for the child";
}

TEST(HelperProcess, AMissingExecutableIsAnErrorNotAProcess)
{
    Inbox inbox;
    std::string error;
    auto helper = HelperProcess::start("/nonexistent/brelo-webview-helper", {}, inbox.callbacks(), error);
    EXPECT_EQ(helper, nullptr);
    // The error has to name the path, so the reader learns which file was looked for.
    EXPECT_NE(error.find("/nonexistent/brelo-webview-helper"), std::string::npos) << error;
}
