// Destroying the processor while a portal request hangs on a slow server: the request is cancelled
// and no pool thread is killed.
#include "tests/portal/SilentSecretService.h"
#include "tests/support/ProcessorAccess.h"
#include "tests/support/ScopedEnvironment.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace
{
using namespace std::chrono_literals;
namespace net = boost::asio;

// Answers the first request with a large body sent one byte every 2 ms: fast enough that the client
// never sees a stalled transfer, slow enough that it never reads the 64 KiB it wants. Stops when
// the client goes away or after about two minutes.
class TrickleServer
{
public:
    TrickleServer() : acceptor(io, {net::ip::make_address("127.0.0.1"), 0})
    {
        port = acceptor.local_endpoint().port();
        runner = std::thread([this] { serve(); });
    }
    ~TrickleServer()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        boost::system::error_code ignored;
        acceptor.close(ignored);
        runner.join();
    }

    unsigned short port = 0;

    // Until the client has sent its request and is waiting for the answer.
    bool waitForRequest()
    {
        return waitUntil([this] { return requested; });
    }
    // Until the client closed the connection.
    bool waitForClientGone()
    {
        return waitUntil([this] { return clientGone; });
    }

private:
    template <typename Pred> bool waitUntil(Pred pred)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, pred);
    }

    void serve()
    {
        boost::system::error_code error;
        net::ip::tcp::socket socket(io);
        acceptor.accept(socket, error);
        if (error)
            return;
        net::streambuf head;
        net::read_until(socket, head, "\r\n\r\n", error);
        if (error)
            return;
        {
            std::lock_guard lock(mutex);
            requested = true;
        }
        changed.notify_all();

        net::write(socket, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")),
                   error);
        for (int i = 0; i < 60000 && !error; ++i)
        {
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
            }
            std::this_thread::sleep_for(2ms); // the trickle's pace, not a wait for anything
            net::write(socket, net::buffer("a", 1), error);
        }
        if (!error) // still connected after two minutes: the client never gave up
            return;
        {
            std::lock_guard lock(mutex);
            clientGone = true;
        }
        changed.notify_all();
    }

    net::io_context io;
    net::ip::tcp::acceptor acceptor;
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
    bool clientGone = false;
    bool stopping = false;
    std::thread runner;
};

// Collects what JUCE logs; a pool that gives up on a thread says so before killing it.
struct RecordingLogger : juce::Logger
{
    void logMessage(const juce::String& message) override
    {
        const juce::ScopedLock lock(section);
        lines.add(message);
    }
    juce::StringArray copy()
    {
        const juce::ScopedLock lock(section);
        return lines;
    }
    juce::CriticalSection section;
    juce::StringArray lines;
};
} // namespace

TEST(Shutdown, APortalRequestHeldBySlowServerIsCancelledAndNoThreadIsKilled)
{
    TrickleServer server;
    const testsupport::ScopedEnvironment base("QVBRELO_BASE",
                                              "http://127.0.0.1:" + std::to_string(server.port));
    RecordingLogger logger;
    juce::Logger::setCurrentLogger(&logger);

    auto processor = std::make_unique<BreloProcessor>();
    BreloProcessorTestAccess(*processor).stopTicks();
    processor->requestCode("someone@example.org");
    ASSERT_TRUE(server.waitForRequest());

    processor.reset();

    // The request ended on the portal worker's own thread: it closed its connection.
    EXPECT_TRUE(server.waitForClientGone());
    juce::Logger::setCurrentLogger(nullptr);
    for (const auto& line : logger.copy())
        EXPECT_FALSE(line.containsIgnoreCase("killing thread")) << line;
}

// Unloading while the first job waits on a Secret Service that never answers (a keyring behind an
// unlock prompt): the call is cancelled, the destructor returns within its bound, no thread is killed.
TEST(Shutdown, ASecureStoreThatNeverAnswersDoesNotHoldUnload)
{
    SilentSecretService service;
    ASSERT_TRUE(service.running());
    RecordingLogger logger;
    juce::Logger::setCurrentLogger(&logger);

    auto processor = std::make_unique<BreloProcessor>();
    BreloProcessorTestAccess(*processor).stopTicks();
    // The portal worker's first job is looking for the stored key.
    ASSERT_TRUE(service.waitForCall(60s));

    auto unloading = std::async(std::launch::async, [&] { processor.reset(); });
    // Well inside the portal worker's 10 s bound; the D-Bus time-out alone would be 25 s.
    const bool returned = unloading.wait_for(9s) == std::future_status::ready;
    if (!returned)
    {
        std::fprintf(stderr, "the processor's destructor was still waiting on the secure store\n");
        std::fflush(stderr);
        std::_Exit(3); // a destructor blocked in a join cannot be waited out here
    }
    juce::Logger::setCurrentLogger(nullptr);
    for (const auto& line : logger.copy())
        EXPECT_FALSE(line.containsIgnoreCase("killing thread")) << line;
}
