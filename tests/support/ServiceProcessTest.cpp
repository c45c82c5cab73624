// The launcher every service test starts through: what it reports when a start goes wrong, since
// that message is all a failing run on a busy machine leaves behind.
#include "tests/support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

using testsupport::ServiceProcess;
using namespace std::chrono_literals;

namespace
{
struct Folder
{
    Folder()
    {
        char pattern[] = "/tmp/brelo-service-process-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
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
    ServiceProcess process(folder.path);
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
        ServiceProcess process(folder.path);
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
    ServiceProcess process(folder.path);
    EXPECT_THROW(process.start({folder.path + "/no-such-program"}, "listening on "), std::runtime_error);
    EXPECT_FALSE(process.running());
}

TEST(ServiceProcess, TheDescriptorLimitReachesTheProcess)
{
    Folder folder;
    ServiceProcess process(folder.path, 40);
    ASSERT_EQ(startFailure(process,
                           "echo \"listening on $(ulimit -n)\"; trap 'exit 0' TERM; "
                           "while :; do sleep 1; done",
                           30s),
              "");
    EXPECT_EQ(process.announced(), "40");
}
