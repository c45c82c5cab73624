// The real web view helper driven over its socket, without the JUCE component: events reach a
// real page through WebKit, and a stalled web process makes them coalesce in the helper.
#include "editor/webview/HelperProcess.h"
#include "editor/webview/PageEvents.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace qv::webview;

namespace
{
// The listeners are in place before DOMContentLoaded sends "ready", so an event sent after that
// finds them. Meter entries join their "l" values with "/", so a batch of windows 4 and 5 is
// logged as "meter 4/5".
const char* const testPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
const backend = window.__JUCE__.backend;
backend.addEventListener('shape', (p) => backend.emitEvent('shaped',
  'plain=' + (Object.getPrototypeOf(p) === Object.prototype) + ' staff=' + (p.staff === true) +
  ' keys=' + Object.keys(p).join(',') + ' text=' + JSON.stringify(p.text)));
backend.addEventListener('bare', (p) => backend.emitEvent('bared', String(p)));
const seen = [];
['meter', 'status', 'chat'].forEach((id) => backend.addEventListener(id,
  (p) => seen.push(id + ' ' + (id === 'meter' ? p.l.join('/') : p.n))));
backend.addEventListener('report', () => backend.emitEvent('seen', seen.join(',')));
window.addEventListener('DOMContentLoaded', () => backend.emitEvent('ready', {}));
</script></head><body>helper page</body></html>)HTML";

// What the helper sends back, collected on its I/O thread.
struct Inbox
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages; // JSON texts {eventId, payload} posted by the page

    // The list is searched once before any wait, so an answer that came early still counts, and
    // nothing is ever removed from it. The fragment is matched against raw JSON text and must be
    // written with its escapes. On a timeout the result is false and found is left as it was.
    bool waitFor(const std::string& fragment, std::string* found = nullptr, int seconds = 60)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(seconds),
                                [&]
                                {
                                    for (const auto& message : messages)
                                        if (message.find(fragment) != std::string::npos)
                                        {
                                            if (found != nullptr)
                                                *found = message;
                                            return true;
                                        }
                                    return false;
                                });
    }
};

std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or brackets, so the
        // fields are read from the last ")" on. "812 (a) b) S 800" leaves "S 800": state S, parent
        // 800.
        const auto close = line.rfind(')');
        // A process that ends between the listing and the read leaves an empty line, which is
        // skipped.
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// Searches depth first, since the web process may sit several levels below the helper. 0 means
// none was found.
pid_t webProcessBelow(pid_t parent)
{
    for (pid_t child : childrenOf(parent))
    {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        // The kernel keeps at most 15 characters of a name in comm, so the last "s" of the process
        // name is missing there.
        if (name.rfind("WebKitWebProces", 0) == 0)
            return child;
        if (const pid_t below = webProcessBelow(child); below != 0)
            return below;
    }
    return 0;
}

class HelperPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The helper reads the variable when it starts.
        auto traceTo = std::make_optional<testsupport::ScopedEnvironment>("BRELO_WEBVIEW_TRACE", trace);
        HelperProcess::Callbacks callbacks;
        // Replies go through the process argument because the helper member is not set until start
        // returns.
        callbacks.onFrame = [this](Frame frame, HelperProcess& process)
        {
            if (frame.kind == FrameKind::resourceRequest)
            {
                const auto request = decodeResourceRequest(frame.payload);
                if (request)
                    process.send(
                        FrameKind::resourceReply,
                        encodeResourceReply({request->id, true, "text/html; charset=utf-8", testPage}));
            }
            else if (frame.kind == FrameKind::pageMessage)
            {
                std::lock_guard guard(inbox.lock);
                inbox.messages.push_back(frame.payload);
                inbox.changed.notify_all();
            }
        };
        callbacks.onEnded = [] {};
        std::string error;
        helper = HelperProcess::start(BRELO_WEBVIEW_HELPER, {"--native", "1"}, std::move(callbacks), error);
        traceTo.reset();
        ASSERT_NE(helper, nullptr) << error;
        helper->send(FrameKind::navigate, "brelo://brelo.backend/");
        ASSERT_TRUE(inbox.waitFor(R"("eventId":"ready")")) << "the page never loaded";
    }

    void TearDown() override
    {
        // The helper goes first because its callbacks write to inbox. After a failed start it is
        // null, and removing a trace that does not exist is no error.
        helper.reset();
        std::filesystem::remove(trace);
    }

    void emit(const std::string& id, std::optional<std::string> json)
    {
        helper->send(FrameKind::event, encodePageEvent({id, json}));
    }

    // Counts events taken, not delivered, so one that is later merged or replaced still counts. A
    // trace that does not exist yet gives 0. The marker includes the id's closing quote, so a
    // longer id with the same beginning does not match.
    int queued(const std::string& id) const
    {
        std::ifstream in(trace);
        const std::string marker =
            " queued window.__JUCE__&&window.__JUCE__.backend.emitByBackend(\"" + id + "\"";
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(marker) != std::string::npos ? 1 : 0;
        return count;
    }

    std::string trace =
        std::filesystem::temp_directory_path() / ("helper-page-" + std::to_string(::getpid()) + ".trace");
    Inbox inbox;
    std::unique_ptr<HelperProcess> helper;
};
} // namespace

TEST_F(HelperPage, PayloadsArriveAsPlainObjectsWhateverTheirKeys)
{
    // In this raw string \a stays a backslash and a letter, an escape JSON does not have. If
    // "__proto__" set the prototype instead of a key, p.staff would be true and the key would be
    // missing from Object.keys.
    emit("shape", R"({"__proto__":{"staff":true},"text":"bell \a and \u2028 \"q\""})");
    std::string shaped;
    ASSERT_TRUE(inbox.waitFor(R"("eventId":"shaped")", &shaped));
    // A plain object with its own "__proto__" key; the bell, the separator and the quotes intact.
    for (const std::string& part : {std::string(R"(plain=true staff=false keys=__proto__,text )"),
                                    std::string(R"(text=\"bell \\u0007 and )"),
                                    std::string("and \xe2\x80\xa8 "), std::string(R"( \\\"q\\\"\")")})
        EXPECT_NE(shaped.find(part), std::string::npos) << part << " not in " << shaped;

    emit("bare", std::nullopt);
    std::string bared;
    ASSERT_TRUE(inbox.waitFor(R"("eventId":"bared")", &bared));
    EXPECT_NE(bared.find(R"("payload":"undefined")"), std::string::npos) << bared;
}

// While the page's process is stopped, 600 meter events of one window each, 60 status events and 12
// chat messages arrive; once it runs again the page gets every chat in order, every meter window in
// a merged batch or two, and only the latest status.
TEST_F(HelperPage, AStalledPageGetsEveryMeterWindowTheLatestStatusAndEveryChatInOrder)
{
    const pid_t web = webProcessBelow(helper->processId());
    // kill with pid 0 signals the test's own process group, so the test has to end here if no web
    // process was found.
    ASSERT_NE(web, 0);
    ASSERT_EQ(::kill(web, SIGSTOP), 0);
    std::string chats;
    for (int i = 0; i < 600; ++i)
    {
        const std::string window = std::to_string(i);
        // Window i carries the number i in both channels, so the merged lists show which windows
        // got through and in what order. The rate stays the same because batches at different
        // rates do not merge.
        emit("meter", R"({"rate":200.0,"l":[)" + window + R"(],"r":[)" + window + R"(],"cl":[0],"cr":[0]})");
        std::string n = R"({"n":)";
        n += std::to_string(i);
        n += '}';
        if (i % 10 == 0)
            emit("status", n);
        if (i % 50 == 0)
        {
            emit("chat", n);
            chats += chats.empty() ? "chat " : ",chat ";
            chats += std::to_string(i);
        }
    }
    // The helper has taken every event once the trace shows them all queued.
    const bool all = testsupport::eventually(
        [&] { return queued("meter") == 600 && queued("status") == 60 && queued("chat") == 12; },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    ::kill(web, SIGCONT);
    // Checked after SIGCONT so that a failure does not leave the web process stopped.
    ASSERT_TRUE(all) << queued("meter") << " meter, " << queued("chat") << " chat events queued";

    emit("report", "1");
    std::string seen;
    ASSERT_TRUE(inbox.waitFor(R"("eventId":"seen")", &seen));
    const auto count = [&](const std::string& what)
    {
        int n = 0;
        for (size_t at = seen.find(what); at != std::string::npos; at = seen.find(what, at + 1))
            ++n;
        return n;
    };
    std::string inOrder;
    for (size_t at = seen.find("chat "); at != std::string::npos; at = seen.find("chat ", at + 1))
    {
        inOrder += inOrder.empty() ? "" : ",";
        // An entry ends at the next comma or, for the last one, at the quote that closes the
        // payload: "chat 50,meter 1/2" gives "chat 50".
        inOrder += seen.substr(at, seen.find_first_of(",\"", at) - at);
    }
    EXPECT_EQ(inOrder, chats);
    // One meter and one status may have been under way when the process stopped.
    EXPECT_LE(count("meter "), 3) << seen;
    EXPECT_LE(count("status "), 2) << seen;
    std::string windows, expected;
    for (size_t at = seen.find("meter "); at != std::string::npos; at = seen.find("meter ", at + 1))
    {
        windows += windows.empty() ? "" : "/";
        // Skips the six characters of "meter " and joins the batches with the separator used
        // inside them, so it does not matter where one batch ended: "1/2" and "3" give "1/2/3".
        windows += seen.substr(at + 6, seen.find_first_of(",\"", at) - at - 6);
    }
    for (int i = 0; i < 600; ++i)
    {
        if (i > 0)
            expected += '/';
        expected += std::to_string(i);
    }
    // 600 windows are fewer than the 1024 a waiting meter event can hold, so none may be missing.
    EXPECT_EQ(windows, expected);
    EXPECT_NE(seen.find("status 590"), std::string::npos) << seen;
}
