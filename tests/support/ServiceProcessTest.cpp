// The launcher every service test starts through: what it reports when a start goes wrong, since
// that message is all a failing run on a busy machine leaves behind.
#include "tests/support/ServiceProcess.h"

#include "tests/support/Eventually.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

using testsupport::ServiceProcess;
using namespace std::chrono_literals;

namespace
{
// A folder for the child's output files, gone at the end of the test.
struct Folder : testsupport::ScratchFolder
{
    Folder() : ScratchFolder("brelo-service-process") {}
};

// The message start() throws for a shell script standing in for the service; "" when it started.
std::string startFailure(ServiceProcess& process, const std::string& script, std::chrono::milliseconds limit)
{
    try
    {
        process.start({"/bin/sh", "-c", script}, "listening on ", limit);
        return {};
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
}
} // namespace

TEST(ServiceProcess, TheAnnouncedLineGivesTheOriginAndAStopIsClean)
{
    Folder folder;
    ServiceProcess process(folder.path());
    ASSERT_EQ(startFailure(process,
                           "echo starting >&2; echo 'x listening on http://127.0.0.1:4242'; "
                           "trap 'exit 0' TERM; while :; do sleep 1; done",
                           30s),
              "");
    EXPECT_TRUE(process.running());
    EXPECT_EQ(process.announced(), "http://127.0.0.1:4242");
    EXPECT_EQ(process.stderrText(), "starting\n");
    EXPECT_TRUE(process.stop());
    EXPECT_FALSE(process.running());
}

// Each way a start fails names itself and carries what the program wrote on both outputs.
TEST(ServiceProcess, AFailedStartSaysWhyWithTheProgramsOutput)
{
    struct Case
    {
        const char* script;
        std::chrono::milliseconds limit;
        const char* why;
        const char* said; // on stderr
    };
    const Case cases[] = {
        {"echo 'bad option' >&2; echo usage; exit 2", 30s, "exited before saying", "bad option"},
        // Silent for longer than the limit: the launcher gives up and kills it.
        {"echo 'waiting for the database' >&2; echo usage; exec sleep 600", 300ms, "did not say",
         "waiting for the database"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        Folder folder;
        ServiceProcess process(folder.path());
        const auto message = startFailure(process, c.script, c.limit);
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
        EXPECT_NE(message.find("usage"), std::string::npos) << message;
        EXPECT_NE(message.find(c.said), std::string::npos) << message;
        EXPECT_FALSE(process.running()) << "the failed start leaves no process behind";
    }
}

TEST(ServiceProcess, AProgramThatCannotBeStartedIsReported)
{
    Folder folder;
    ServiceProcess process(folder.path());
    EXPECT_THROW(process.start({folder.path() + "/no-such-program"}, "listening on "), std::runtime_error);
    EXPECT_FALSE(process.running());
}

TEST(ServiceProcess, TheDescriptorLimitReachesTheProcess)
{
    Folder folder;
    ServiceProcess process(folder.path(), 40);
    ASSERT_EQ(startFailure(process,
                           "echo \"listening on $(ulimit -n)\"; trap 'exit 0' TERM; "
                           "while :; do sleep 1; done",
                           30s),
              "");
    EXPECT_EQ(process.announced(), "40");
}

namespace
{
// Gone, or a zombie its new parent has not reaped yet: either way no longer running.
bool stopped(int pid)
{
    const auto stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0);
}
} // namespace

// The cluster script's way: one log over restarts, settings over the environment, and a stop that
// takes what the script started and left behind.
TEST(ServiceProcess, OneLogKeepsEveryStartAndEachStartReadsItsOwnAnnouncement)
{
    Folder folder;
    ServiceProcess::Options options;
    options.log = "all.log";
    options.environment = {"BRELO_TEST_SETTING=from-the-test", "HOME=/over"};
    ServiceProcess process(folder.path(), options);
    for (const char* run : {"first", "second"})
    {
        SCOPED_TRACE(run);
        ASSERT_EQ(startFailure(process,
                               std::string("echo \"$HOME\" >&2; echo \"listening on ") + run +
                                   " $BRELO_TEST_SETTING\"; trap 'exit 0' TERM; while :; do sleep 1; done",
                               30s),
                  "");
        EXPECT_EQ(process.announced(), std::string(run) + " from-the-test");
        EXPECT_TRUE(process.stop());
    }
    EXPECT_EQ(process.stdoutText(), "/over\nlistening on first from-the-test\n"
                                    "/over\nlistening on second from-the-test\n");
    EXPECT_EQ(process.stderrText(), process.stdoutText());
    EXPECT_NE(process.outputs().find("listening on first"), std::string::npos);
}

TEST(ServiceProcess, AStopOfItsOwnGroupEndsWhatTheScriptLeftRunning)
{
    for (const bool ownGroup : {true, false})
    {
        SCOPED_TRACE(ownGroup ? "own group" : "shared group");
        Folder folder;
        ServiceProcess::Options options;
        options.ownGroup = ownGroup;
        ServiceProcess process(folder.path(), options);
        // The script's trap exits without stopping the sleep it started.
        ASSERT_EQ(startFailure(process,
                               "sleep 600 & echo \"listening on $!\"; trap 'exit 0' TERM; "
                               "while :; do sleep 1; done",
                               30s),
                  "");
        const int left = std::stoi(process.announced());
        EXPECT_TRUE(process.stop());
        if (ownGroup)
            EXPECT_TRUE(testsupport::eventually([&] { return stopped(left); }, 30s));
        else
        {
            // The control: the script really leaves it behind, so the case above shows the group's stop.
            EXPECT_FALSE(stopped(left)) << "without its own group the sleep outlives the script";
            ::kill(left, SIGKILL);
        }
    }
}

TEST(ServiceProcess, FinishWaitsForTheEndAndReportsTheStatus)
{
    struct Case
    {
        const char* script;
        std::chrono::milliseconds limit;
        bool succeeded;
    };
    const Case cases[] = {
        {"sleep 0.2; exit 0", 30s, true},
        {"exit 3", 30s, false},
        // Still running at the limit: killed, and not a success.
        {"exec sleep 600", 300ms, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        Folder folder;
        ServiceProcess process(folder.path());
        process.launch({"sh", "-c", c.script});
        EXPECT_EQ(process.finish(c.limit), c.succeeded);
        EXPECT_FALSE(process.running());
        EXPECT_TRUE(process.ended());
    }
}
