// The web view layer for real: helper process, WebKit, XEmbed, custom scheme and events, under Xvfb.
#include "editor/webview/WebBrowserComponent.h"
#include "tests/support/BareDisplayAtoms.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessCensus.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <sys/wait.h>

using messageloop::pumpFor;
using messageloop::pumpUntil;
using processcensus::childrenOf;
using processcensus::noChildrenLeft;
using processcensus::openDescriptors;
using qv::webview::WebBrowserComponent;

namespace
{
// The stylesheet is asked for by an absolute path and the script by a relative one with a query,
// so both forms have to reach the resource provider, the query included.
const char* const testPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/css/style.css">
<script src="app.js?v=1"></script></head>
<body><div id="box">web view layer</div></body></html>)HTML";

// The box fills the whole view with one colour, which the tests look for twice: in the computed
// style and in a picture of the screen. A change here has to be made in both checks.
const char* const testStyle = "html,body{margin:0}#box{background:rgb(10,200,120);color:#fff;"
                              "width:100vw;height:100vh;font:32px sans-serif}";

// Each ping is answered only after a fetch of a file the site does not have, so one "pong" reports
// the payload, the applied style, the address and the status of a missing resource together.
// Listeners are added before "ready" is sent, so tests wait for "ready" before they emit.
const char* const testScript = R"JS(
const backend = window.__JUCE__.backend;
backend.addEventListener('ping', (payload) => {
  fetch('missing.txt').then((response) => {
    backend.emitEvent('pong', {
      echo: payload,
      box: getComputedStyle(document.getElementById('box')).backgroundColor,
      href: location.href,
      missing: response.status
    });
  });
});
backend.addEventListener('shape', (payload) => {
  backend.emitEvent('shaped', {
    plainPrototype: Object.getPrototypeOf(payload) === Object.prototype,
    staff: payload.staff === true,
    keys: Object.keys(payload),
    text: payload.text
  });
});
// Every meter, status and chat event in arrival order; "report" sends them back.
const seen = [];
['meter', 'status', 'chat'].forEach((id) => backend.addEventListener(id, (p) => seen.push(id + ' ' + p.n)));
backend.addEventListener('report', () => backend.emitEvent('seen', seen));
window.addEventListener('DOMContentLoaded', () => backend.emitEvent('ready', { text: 'wörld', n: 7, list: [1, 2, 3] }));
)JS";

qv::webview::Resource textResource(const char* text, const char* mimeType)
{
    // The length comes from strlen, so the text must end in a null character, which is not part of
    // the resource. The bytes are copied, and the result does not depend on the pointer
    // afterwards.
    const auto* bytes = reinterpret_cast<const std::byte*>(text);
    return {std::vector<std::byte>(bytes, bytes + std::strlen(text)), mimeType};
}

// Serves the test page and remembers which paths the view asked for (from the I/O thread).
struct TestSite
{
    // Guards requested, which the I/O thread writes while the test thread reads it.
    std::mutex lock;
    std::vector<juce::String> requested;

    // The path is noted before it is looked up, so requests that find nothing are listed too. It
    // is compared whole: "/app.js" without its query would not match. An empty result reaches the
    // page as status 404.
    std::optional<qv::webview::Resource> serve(const juce::String& path)
    {
        {
            std::lock_guard guard(lock);
            requested.push_back(path);
        }
        if (path == "/")
            return textResource(testPage, "text/html; charset=utf-8");
        if (path == "/css/style.css")
            return textResource(testStyle, "text/css; charset=utf-8");
        if (path == "/app.js?v=1")
            return textResource(testScript, "text/javascript; charset=utf-8");
        return std::nullopt;
    }

    // Returns a copy taken under the lock, so the caller can go through it while more requests
    // come in.
    std::vector<juce::String> paths()
    {
        std::lock_guard guard(lock);
        return requested;
    }
};

// A top-level window holding one web browser component.
struct Window : juce::Component
{
    std::unique_ptr<WebBrowserComponent> browser;

    // The browser has to exist before setBounds, because that calls resized, which uses the
    // pointer unchecked.
    explicit Window(WebBrowserComponent::Options options)
    {
        browser = std::make_unique<WebBrowserComponent>(options);
        addAndMakeVisible(*browser);
        setBounds(40, 40, 480, 320);
        addToDesktop(0);
        setVisible(true);
    }
    // Takes the browser down while the window around it is still whole; the component base, with
    // its native window, goes afterwards.
    ~Window() override { browser.reset(); }
    void resized() override { browser->setBounds(getLocalBounds()); }
};

// Gives each test its own JUCE session, test site and lists of received events. Tests create the
// window as a local variable, so it is gone before the members its callbacks write to.
class WebViewGui : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Orphaned WebKit processes come back to us, so a leak shows up as a child of the test.
        processcensus::adoptOrphans();
    }

    // Members are built in this order and destroyed in reverse, so atoms is there before JUCE
    // starts and until after it has shut down.
    BareDisplayAtoms atoms;
    juce::ScopedJuceInitialiser_GUI gui;
    TestSite site;
    // Payloads in order of arrival, one list for each event the page sends. No lock guards them,
    // unlike the list in TestSite, so the listeners must run on the thread that pumps the message
    // loop.
    std::vector<juce::var> readies, pongs, shapes, seens;

    // The callbacks hold a pointer to the fixture, so a browser made from these options must not
    // outlive it. The resource callback runs on the I/O thread and touches nothing but site, which
    // locks for itself.
    WebBrowserComponent::Options pageOptions()
    {
        return WebBrowserComponent::Options{}
            .withNativeIntegrationEnabled()
            .withResourceProvider([this](const juce::String& path) { return site.serve(path); })
            .withEventListener("ready", [this](juce::var payload) { readies.push_back(payload); })
            .withEventListener("pong", [this](juce::var payload) { pongs.push_back(payload); })
            .withEventListener("shaped", [this](juce::var payload) { shapes.push_back(payload); })
            .withEventListener("seen", [this](juce::var payload) { seens.push_back(payload); });
    }
};
} // namespace

TEST_F(WebViewGui, PageLoadsThroughTheSchemeAndEventsTravelBothWays)
{
    Window window(pageOptions());
    window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
    ASSERT_TRUE(pumpUntil([&] { return !readies.empty(); })) << window.browser->getProblem();
    EXPECT_TRUE(window.browser->isPageWindowShown());

    const juce::var& ready = readies.front();
    EXPECT_EQ(ready["text"].toString(), juce::String(juce::CharPointer_UTF8("w\xc3\xb6rld")));
    EXPECT_EQ(static_cast<int>(ready["n"]), 7);
    ASSERT_TRUE(ready["list"].isArray());
    EXPECT_EQ(ready["list"].size(), 3);

    // While hidden nothing reaches the page; once shown again it does.
    window.browser->setVisible(false);
    // An event emitted while hidden is dropped, not kept for later; the check on the answers below
    // depends on that.
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var("while hidden"));
    window.browser->setVisible(true);
    // The var made from this pointer takes shared ownership, so it is not deleted by hand.
    auto* payload = new juce::DynamicObject();
    // The text holds what could break a script or its encoding: a quote, a closing script tag, a
    // letter outside ASCII and a backslash. The echo must bring all of it back unchanged.
    payload->setProperty("text", juce::String(juce::CharPointer_UTF8("quote \" </script> \xc3\xbc \\ end")));
    payload->setProperty("level", 0.25);
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var(payload));
    // Events reach the page in order: once a later ping is answered, a hidden one would have been too.
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var("later"));
    // Two answers are due, for the object and for "later".
    ASSERT_TRUE(pumpUntil([&] { return pongs.size() >= 2; }));
    for (const auto& answered : pongs)
        ASSERT_NE(answered["echo"].toString(), "while hidden")
            << "an event sent while hidden reached the page";

    // Looked up by content and not by position, since each answer waits for its own fetch. The
    // object is the one payload sent here that is not a string.
    const auto withPayload =
        std::find_if(pongs.begin(), pongs.end(), [](const juce::var& p) { return p["echo"].isObject(); });
    ASSERT_NE(withPayload, pongs.end());
    const juce::var& pong = *withPayload;
    EXPECT_EQ(pong["echo"]["text"].toString(),
              juce::String(juce::CharPointer_UTF8("quote \" </script> \xc3\xbc \\ end")));
    // 0.25 has an exact binary form, so the trip through JSON must not change it at all.
    EXPECT_DOUBLE_EQ(static_cast<double>(pong["echo"]["level"]), 0.25);
    EXPECT_EQ(pong["box"].toString(), "rgb(10, 200, 120)") << "the stylesheet did not load";
    EXPECT_TRUE(pong["href"].toString().startsWith(WebBrowserComponent::getResourceProviderRoot()));
    EXPECT_EQ(static_cast<int>(pong["missing"]), 404);

    const auto paths = site.paths();
    for (const char* expected : {"/", "/css/style.css", "/app.js?v=1", "/missing.txt"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), juce::String(expected)), paths.end()) << expected;

    // The screen shows the page: the middle of the window has the page's colour once it is painted.
    const auto bounds = window.getScreenBounds();
    const juce::File shot(juce::File(BRELO_ARTIFACTS).getChildFile("webview.png"));
    shot.getParentDirectory().createDirectory();
    juce::Colour middle;
    // Takes a picture of the screen on each call and compares one pixel. pumpUntil repeats it,
    // because the page may be painted some time after its events arrive.
    const auto painted = [&]
    {
        // Without this, a failed capture would leave the previous picture to be judged again.
        shot.deleteFile();
        // The crop is written as width x height + x + y, so a window at 40, 40 with size 480 by
        // 320 gives "480x320+40+40".
        const juce::String crop = juce::String(bounds.getWidth()) + "x" + juce::String(bounds.getHeight()) +
                                  "+" + juce::String(bounds.getX()) + "+" + juce::String(bounds.getY());
        messageloop::runProgram(
            {"import", "-window", "root", "-crop", crop, "+repage", shot.getFullPathName()});
        const juce::Image image = juce::ImageFileFormat::loadFrom(shot);
        if (!image.isValid())
            return false;
        // Three quarters of the way down lies below the line of text at the top of the box, so the
        // pixel shows plain background. In a picture of 480 by 320 it is the one at 240, 240.
        middle = image.getPixelAt(image.getWidth() / 2, image.getHeight() * 3 / 4);
        return middle == juce::Colour(10, 200, 120);
    };
    EXPECT_TRUE(pumpUntil(painted)) << "middle pixel " << middle.toDisplayString(false) << " in "
                                    << shot.getFullPathName();
}

// A chat text from a portal becomes a payload key; a key named "__proto__" must stay a plain key.
TEST_F(WebViewGui, PayloadKeysStayOwnKeysWhateverTheirName)
{
    Window window(pageOptions());
    window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
    ASSERT_TRUE(pumpUntil([&] { return !readies.empty(); })) << window.browser->getProblem();

    const juce::var payload = juce::JSON::parse(R"({"__proto__":{"staff":true},"text":"hi"})");
    // Makes sure the parser kept "__proto__" as a property; otherwise the page would never be sent
    // the key this test is about.
    ASSERT_TRUE(payload.getDynamicObject() != nullptr &&
                payload.getDynamicObject()->hasProperty("__proto__"));
    // A bell character is written as an escape that only JavaScript, not JSON, knows.
    payload.getDynamicObject()->setProperty("text", "ring " + juce::String::charToString(7) + " \u2028");
    window.browser->emitEventIfBrowserIsVisible("shape", payload);
    ASSERT_TRUE(pumpUntil([&] { return !shapes.empty(); }));

    const juce::var& shaped = shapes.front();
    // A payload whose "__proto__" key had replaced the prototype would fail all three: another
    // prototype, staff found through it, and the key missing from the list.
    EXPECT_TRUE(static_cast<bool>(shaped["plainPrototype"]));
    EXPECT_FALSE(static_cast<bool>(shaped["staff"]));
    EXPECT_EQ(juce::JSON::toString(shaped["keys"], true), R"(["__proto__", "text"])");
    EXPECT_EQ(shaped["text"].toString(), "ring " + juce::String::charToString(7) + " \u2028");
}

namespace
{
// The web content process under this test (a child of the helper, or further down in a sandbox).
pid_t webProcessBelow(pid_t parent)
{
    for (pid_t child : childrenOf(parent))
    {
        // comm holds at most 15 characters of a process name, so the final "s" is cut off.
        if (juce::File("/proc/" + juce::String(child) + "/comm")
                .loadFileAsString()
                .startsWith("WebKitWebProces"))
            return child;
        if (const pid_t below = webProcessBelow(child); below != 0)
            return below;
    }
    // No process has id 0 here, so it stands for "not found", and callers must check it before
    // sending a signal.
    return 0;
}
} // namespace

// While the page's process is stopped, 600 meter events, 60 status events and 12 chat messages
// arrive; once it runs again the page gets the chat in order and only the latest meter and status.
TEST_F(WebViewGui, AStalledPageGetsTheLatestMeterAndStatusAndEveryChatInOrder)
{
    const juce::File trace = juce::File::createTempFile(".trace");
    // The page's process reads the variable when it starts.
    auto traceTo = std::make_optional<testsupport::ScopedEnvironment>("BRELO_WEBVIEW_TRACE",
                                                                      trace.getFullPathName().toStdString());
    Window window(pageOptions());
    // The variable is gone again once the window exists, so a trace is written only if the helper
    // was started by the window's constructor.
    traceTo.reset();
    window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
    ASSERT_TRUE(pumpUntil([&] { return !readies.empty(); })) << window.browser->getProblem();
    // Looks among the test's children for the helper, then below it for the web process. The
    // helper's name is matched by its beginning, as comm may cut it short.
    pid_t web = 0;
    for (pid_t child : childrenOf(::getpid()))
        if (juce::File("/proc/" + juce::String(child) + "/comm")
                .loadFileAsString()
                .startsWith("brelo-webview"))
            web = webProcessBelow(child);
    // kill with pid 0 would stop the test's own process group.
    ASSERT_NE(web, 0);

    ASSERT_EQ(::kill(web, SIGSTOP), 0);
    const auto numbered = [](int n)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty("n", n);
        return juce::var(object);
    };
    std::vector<juce::String> chats;
    // Meter and status carry their number, so the last entries the page reports must be 599 and
    // 590. These meter payloads hold no window lists and cannot be merged, so a newer one replaces
    // the one waiting. Chat is sent at 0, 50 and so on up to 550, twelve in all.
    for (int i = 0; i < 600; ++i)
    {
        window.browser->emitEventIfBrowserIsVisible("meter", numbered(i));
        if (i % 10 == 0)
            window.browser->emitEventIfBrowserIsVisible("status", numbered(i));
        if (i % 50 == 0)
        {
            window.browser->emitEventIfBrowserIsVisible("chat", numbered(i));
            chats.push_back("chat " + juce::String(i));
        }
    }
    // The helper has taken every event once the trace shows them all queued.
    const auto queuedCount = [&](const char* id)
    {
        juce::StringArray lines;
        lines.addLines(trace.loadFileAsString());
        int count = 0;
        for (const auto& line : lines)
            count += line.contains(juce::String(" queued ") +
                                   "window.__JUCE__&&window.__JUCE__.backend.emitByBackend(\"" + id + "\"")
                         ? 1
                         : 0;
        return count;
    };
    const bool queued =
        pumpUntil([&] { return queuedCount("meter") == 600 && queuedCount("chat") == 12; }, 30000);
    ::kill(web, SIGCONT);
    // Checked after SIGCONT so that a failure does not leave the web process stopped. The message
    // shows the end of the trace.
    ASSERT_TRUE(queued) << trace.loadFileAsString().getLastCharacters(2000);

    // Sent behind everything else, so the page answers it with a list that already holds the
    // events before it.
    window.browser->emitEventIfBrowserIsVisible("report", juce::var(1));
    ASSERT_TRUE(pumpUntil([&] { return !seens.empty(); }));
    std::vector<juce::String> meters, statuses, inOrder;
    for (const auto& entry : *seens.front().getArray())
    {
        // Text that is neither meter nor status lands among the chats, so a stray entry would fail
        // the comparison with what was sent.
        const juce::String text = entry.toString();
        (text.startsWith("meter") ? meters : text.startsWith("status") ? statuses : inOrder).push_back(text);
    }
    EXPECT_EQ(inOrder, chats);
    // back() on an empty vector is undefined, so both lists are checked before their last entries
    // are read.
    ASSERT_FALSE(meters.empty());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(meters.back(), "meter 599");
    EXPECT_EQ(statuses.back(), "status 590");
    // One may have been under way when the process stopped; the rest waited and were replaced.
    EXPECT_LE(meters.size(), 2u)
        << juce::StringArray(meters.data(), static_cast<int>(meters.size())).joinIntoString(",");
    EXPECT_LE(statuses.size(), 2u);
    trace.deleteFile();
}

TEST_F(WebViewGui, OpeningAndClosingLeavesNoProcessesOrDescriptorsBehind)
{
    // One full life of a window. readies is cleared first, or the "ready" of the previous round
    // would end the wait at once. The window is destroyed on return, after the result has been
    // worked out.
    const auto openAndClose = [&]
    {
        readies.clear();
        Window window(pageOptions());
        window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
        return pumpUntil([&] { return !readies.empty() && window.browser->isPageWindowShown(); });
    };
    // The first round opens the display connection and other once-only descriptors.
    ASSERT_TRUE(openAndClose());
    // Descriptors are counted once the first round's processes are gone, so that nothing still
    // closing goes into the starting number.
    ASSERT_TRUE(pumpUntil(noChildrenLeft, 10000));
    const int descriptorsBefore = openDescriptors();

    // Many rounds make a small leak plain: one descriptor lost in each would leave the count 20
    // higher.
    for (int round = 0; round < 20; ++round)
        ASSERT_TRUE(openAndClose()) << "round " << round;

    // Processes may need a moment to end after their window is gone, so this waits up to ten
    // seconds for them.
    EXPECT_TRUE(pumpUntil(noChildrenLeft, 10000)) << "processes left: " << childrenOf(::getpid()).size();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(WebViewGui, AMissingHelperSaysSoInPlainWords)
{
    Window window(pageOptions().withHelperExecutable(juce::File("/nonexistent/brelo-webview-helper")));
    window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
    // With no helper running, emitting must simply return.
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var(1));
    // No "ready" can come from a helper that does not exist, so the test pumps for a fixed time
    // instead of waiting for an event.
    pumpFor(200);
    EXPECT_TRUE(window.browser->getProblem().contains("could not be started"));
    EXPECT_FALSE(window.browser->isPageWindowShown());

    // The words are drawn: the component is not a plain background.
    const juce::Image drawn = window.browser->createComponentSnapshot(window.browser->getLocalBounds());
    // The corner pixel is taken as the background, and any pixel that differs from it counts as
    // drawn text. Both loops stop at the first one found.
    const juce::Colour background = drawn.getPixelAt(0, 0);
    bool hasText = false;
    for (int y = 0; y < drawn.getHeight() && !hasText; ++y)
        for (int x = 0; x < drawn.getWidth() && !hasText; ++x)
            hasText = drawn.getPixelAt(x, y) != background;
    EXPECT_TRUE(hasText);
}

TEST_F(WebViewGui, AHelperThatDiesLeavesAMessageNotAHang)
{
    Window window(pageOptions());
    window.browser->goToURL(WebBrowserComponent::getResourceProviderRoot());
    // The page is up before the helper is killed, so this tests the loss of a running helper and
    // not a failed start.
    ASSERT_TRUE(pumpUntil([&] { return !readies.empty(); })) << window.browser->getProblem();
    pid_t helper = 0;
    for (pid_t child : childrenOf(::getpid()))
        if (juce::File("/proc/" + juce::String(child) + "/comm")
                .loadFileAsString()
                .startsWith("brelo-webview"))
            helper = child;
    // kill with pid 0 would end the test's own process group.
    ASSERT_NE(helper, 0);
    ::kill(helper, SIGKILL);
    // SIGKILL cannot be caught, so the helper has no chance to report its end; the component has
    // to notice it by itself.
    ASSERT_TRUE(pumpUntil([&] { return window.browser->getProblem().isNotEmpty(); }, 10000));
    EXPECT_TRUE(window.browser->getProblem().contains("stopped unexpectedly"));
    EXPECT_FALSE(window.browser->isPageWindowShown());
    // Emitting to a dead helper must return. No check follows, as getting to the end of the test
    // is the result.
    window.browser->emitEventIfBrowserIsVisible("ping", juce::var(1));
}
