// BreloEditor on a real BreloProcessor with the real page in the web view helper. What reaches the
// page is read from the helper's trace file; controls go in through onControl, as the page's
// "control" event delivers them.
#include "editor/PluginEditor.h"
#include "portal/TokenStore.h"
#include "tests/support/BareDisplayAtoms.h"
#include "tests/support/Eventually.h"
#include "tests/support/HostThread.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/ProcessCensus.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/Screenshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <optional>
#include <thread>

using messageloop::pumpFor;
using messageloop::pumpUntil;

namespace
{
// What the portal was sent: each request's method, target and body, one request a line.
juce::String requestsSeen(const RecordingHttpServer& portal)
{
    juce::StringArray lines;
    for (const auto& request : portal.requests())
        lines.add(juce::String(request.method + " " + request.target + " " + request.body));
    return lines.joinIntoString("\n");
}

// Where the page's fields are in the 615 x 808 window (the plate zoomed by about 1.79).
constexpr int emailX = 284, emailY = 342;
constexpr int nameX = 343, nameY = 557;

void click(int x, int y)
{
    juce::ChildProcess xdotool;
    xdotool.start(juce::StringArray{"xdotool", "mousemove", juce::String(x), juce::String(y), "click", "1"});
    xdotool.waitForProcessToFinish(10000);
}

void type(const juce::String& text)
{
    juce::ChildProcess xdotool;
    xdotool.start(juce::StringArray{"xdotool", "type", "--delay", "30", text});
    xdotool.waitForProcessToFinish(20000);
}

void key(const juce::String& keys)
{
    juce::ChildProcess xdotool;
    xdotool.start(juce::StringArray{"xdotool", "key", keys});
    xdotool.waitForProcessToFinish(10000);
}

class EditorBridge : public ::testing::Test
{
protected:
    // Orphaned WebKit processes come back to us, so a leak shows up as a child of the test.
    static void SetUpTestSuite() { processcensus::adoptOrphans(); }

    void SetUp() override
    {
        ::setenv("BRELO_WEBVIEW_TRACE", traceFile.getFullPathName().toRawUTF8(), 1);
        ::setenv("QVBRELO_BASE", portal.origin().c_str(), 1);
        // Start signed out whatever an earlier test left in the shared keyring.
        TokenStore::clear();
        processor = std::make_unique<BreloProcessor>();
        editor = std::make_unique<BreloEditor>(*processor);
        editor->setTopLeftPosition(0, 0);
        editor->addToDesktop(0);
        editor->setVisible(true);
        ASSERT_TRUE(pumpUntil([&] { return countEvents("status") > 0; })) << "the page never became ready";
    }

    void TearDown() override
    {
        // A device key stored by a sign-in must not outlive the test in the shared keyring.
        if (processor != nullptr && processor->view().phase == SignInPhase::SignedIn)
        {
            editor->onControl(control(R"({"type":"signOut"})"));
            pumpUntil(
                [&] { return processor->view().phase == SignInPhase::SignedOut && !processor->view().busy; },
                10000);
        }
        editor.reset();
        processor.reset();
        traceFile.deleteFile();
    }

    // The trace's lines as (kind, text): "queued" for what the editor sent, "js" for what was handed
    // to the page, "done" when the page's code for it returned.
    std::vector<std::pair<juce::String, juce::String>> traceLines() const
    {
        std::vector<std::pair<juce::String, juce::String>> out;
        juce::StringArray lines;
        lines.addLines(traceFile.loadFileAsString());
        for (const auto& line : lines)
        {
            const juce::String rest = line.fromFirstOccurrenceOf(" ", false, false);
            out.emplace_back(rest.upToFirstOccurrenceOf(" ", false, false),
                             rest.fromFirstOccurrenceOf(" ", false, false));
        }
        return out;
    }

    // The payload of a script that hands the named event to the page: its JSON text (which travels
    // inside a string literal), empty for an event without one; nothing for another event.
    static std::optional<juce::String> payloadIn(const juce::String& script, const juce::String& eventId)
    {
        const juce::String marker = "emitByBackend(\"" + eventId + "\"";
        if (!script.contains(marker))
            return std::nullopt;
        const juce::String rest = script.fromFirstOccurrenceOf(marker, false, false).dropLastCharacters(2);
        return rest.startsWithChar(',') ? juce::JSON::fromString(rest.substring(1)).toString()
                                        : juce::String();
    }

    // Payloads of the named event as the editor sent them, in order.
    std::vector<juce::String> events(const juce::String& eventId) const
    {
        std::vector<juce::String> payloads;
        for (const auto& [kind, text] : traceLines())
            if (kind == "queued")
                if (auto payload = payloadIn(text, eventId))
                    payloads.push_back(*payload);
        return payloads;
    }

    int countEvents(const juce::String& eventId) const { return static_cast<int>(events(eventId).size()); }

    // Payloads of the named event that the page has finished handling. The helper hands events
    // over one at a time, so the n-th "done" line closes the n-th "js" line.
    std::vector<juce::String> handled(const juce::String& eventId) const
    {
        const auto lines = traceLines();
        const auto done =
            std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.first == "done"; });
        std::vector<juce::String> payloads;
        long handedOver = 0;
        for (const auto& [kind, text] : lines)
            if (kind == "js" && handedOver++ < done)
                if (auto payload = payloadIn(text, eventId))
                    payloads.push_back(*payload);
        return payloads;
    }

    // Clicks into a field of the page and returns once typing will reach it: the click makes the
    // web view ask the editor for keyboard focus (an XEmbed request the message loop must answer),
    // and a page round trip after that means the page has handled the click, too. Keys typed
    // before either would go to a window that drops them.
    void clickIntoField(int x, int y)
    {
        click(x, y);
        ASSERT_TRUE(pumpUntil([&] { return editor->hasKeyboardFocus(true); }))
            << "the web view never took focus";
        const auto pastesHandled = handled("paste").size();
        editor->onControl(control(R"({"type":"paste"})"));
        ASSERT_TRUE(pumpUntil([&] { return handled("paste").size() > pastesHandled; }));
    }

    // Returns once the helper has queued everything the editor sent so far: the editor answers a
    // paste request at once, so the answer marks the end. Needs the editor showing.
    void barrier()
    {
        const int before = countEvents("paste");
        editor->onControl(control(R"({"type":"paste"})"));
        // Waited for without running the message loop, so that the editor's timer adds nothing meanwhile.
        ASSERT_TRUE(testsupport::eventually([&] { return countEvents("paste") > before; },
                                            std::chrono::seconds(30), std::chrono::milliseconds(10)))
            << "the paste answer never came";
    }

    static juce::var control(const juce::String& json) { return juce::JSON::parse(json); }

    bool statusHas(const char* key, const juce::var& value) const
    {
        for (const auto& status : events("status"))
            if (juce::JSON::parse(status).getProperty(key, {}) == value)
                return true;
        return false;
    }

    // The page has handled a status with this value (what it shows can be clicked and typed into).
    bool pageHas(const char* key, const juce::var& value) const
    {
        for (const auto& status : handled("status"))
            if (juce::JSON::parse(status).getProperty(key, {}) == value)
                return true;
        return false;
    }

    juce::String savedState() const
    {
        juce::MemoryBlock state;
        processor->getStateInformation(state);
        const auto xml =
            juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
        return xml != nullptr ? xml->toString() : juce::String();
    }

    // A screenshot of the editor's window, kept as an artefact.
    static juce::Image capture(const juce::String& name)
    {
        return screenshotOfEditor(juce::File(BRELO_ARTIFACTS).getChildFile(name));
    }

    BareDisplayAtoms atoms;
    juce::ScopedJuceInitialiser_GUI gui;
    // Every request is answered as a sign-in is: a device key and the account's address.
    RecordingHttpServer portal{[](const RecordedRequest&)
                               {
                                   return RecordingHttpServer::answer(
                                       200,
                                       R"({"key":"test-device-key","email":"dj@example.org","name":""})");
                               }};
    juce::File traceFile = juce::File::createTempFile(".trace");
    std::unique_ptr<BreloProcessor> processor;
    std::unique_ptr<BreloEditor> editor;
};
} // namespace

TEST_F(EditorBridge, ReadyBringsInitStateHistoryAndStatusWithFlagsAsNumbers)
{
    ASSERT_EQ(countEvents("initState"), 1);
    EXPECT_EQ(juce::JSON::parse(events("initState").front())["version"].toString(), "0.1.6");
    ASSERT_GE(countEvents("history"), 1);
    const juce::var history = juce::JSON::parse(events("history").front());
    EXPECT_TRUE(history["items"].isArray());
    EXPECT_EQ(history["items"].size(), 0);
    EXPECT_TRUE(history["open"].isInt()) << "flags travel as numbers";
    EXPECT_EQ(static_cast<int>(history["open"]), 0);

    const juce::var status = juce::JSON::parse(events("status").front());
    ASSERT_NE(status.getDynamicObject(), nullptr);
    const auto& properties = status.getDynamicObject()->getProperties();
    const char* keys[] = {"phase",     "busy", "email",     "account", "notice",
                          "noticeErr", "name", "streaming", "net",     "listeners",
                          "format",    "room", "chatOpen",  "view",    "unread"};
    ASSERT_EQ(properties.size(), static_cast<int>(std::size(keys)));
    for (int i = 0; i < properties.size(); ++i)
        EXPECT_EQ(properties.getName(i).toString(), keys[i]) << "key " << i;
    for (const char* flag : {"busy", "noticeErr", "streaming", "room", "chatOpen"})
        EXPECT_TRUE(status[flag].isInt()) << flag << " is not a number";
    EXPECT_EQ(status["phase"].toString(), "signedOut");
    EXPECT_EQ(status["net"].toString(), "Disconnected");
    EXPECT_EQ(status["format"].toString(), "lossless");
    EXPECT_EQ(status["view"].toString(), "broadcast");
}

TEST_F(EditorBridge, ControlsReachTheProcessorAndAllButClipboardOnesPushStatus)
{
    struct Case
    {
        const char* json;
        bool statusAfter;
        std::function<bool(const BreloProcessor::View&)> check; // null: nothing to check
    };
    const Case cases[] = {
        {R"({"type":"name","name":"Morning Show"})", true, [](auto& v) { return v.name == "Morning Show"; }},
        {R"({"type":"format","format":"opus"})", true, [](auto& v) { return v.opus; }},
        {R"({"type":"format","format":"OPUS"})", true, [](auto& v) { return !v.opus; }},
        {R"({"type":"format","format":"opus"})", true, [](auto& v) { return v.opus; }},
        {R"({"type":"format"})", true, [](auto& v) { return !v.opus; }},
        {R"({"type":"name"})", true, [](auto& v) { return v.name.isEmpty(); }},
        {R"({"type":"Name","name":"case matters"})", true, [](auto& v) { return v.name.isEmpty(); }},
        {R"({"type":"somethingElse"})", true, nullptr},
        {R"({"on":1})", true, nullptr},
        {R"("name")", false, nullptr},
        {R"([1,2])", false, nullptr},
        {R"({"type":"copy","text":"x"})", false, nullptr},
        {R"({"type":"paste"})", false, nullptr},
    };
    for (const auto& c : cases)
    {
        const int before = countEvents("status");
        editor->onControl(control(c.json));
        barrier();
        EXPECT_EQ(countEvents("status") - before, c.statusAfter ? 1 : 0) << c.json;
        if (c.check)
        {
            EXPECT_TRUE(c.check(processor->view())) << c.json;
        }
    }
}

TEST_F(EditorBridge, CopyAndPasteGoThroughTheX11Clipboard)
{
    editor->onControl(control(R"({"type":"copy","text":"listen at brelo \u00fc"})"));
    EXPECT_EQ(messageloop::runProgram({"xclip", "-o", "-selection", "clipboard"}),
              juce::String(juce::CharPointer_UTF8("listen at brelo \xc3\xbc")));

    // 600 characters on the clipboard, of which the page gets the first 500.
    const juce::String longText = juce::String::repeatedString("0123456789", 60);
    editor->onControl(control("{\"type\":\"copy\",\"text\":\"" + longText + "\"}"));
    EXPECT_EQ(messageloop::runProgram({"xclip", "-o", "-selection", "clipboard"}), longText);
    const int before = countEvents("paste");
    editor->onControl(control(R"({"type":"paste"})"));
    ASSERT_TRUE(pumpUntil([&] { return countEvents("paste") > before; }, 10000));
    const juce::String pasted = juce::JSON::fromString(events("paste").back()).toString();
    EXPECT_EQ(pasted, longText.substring(0, 500));
}

// Hosts open and close a plug-in's editor many times in a session; the helper process and its
// socket must go with each editor.
TEST_F(EditorBridge, OpeningAndClosingTwentyTimesLeavesNoHelperOrDescriptorBehind)
{
    // The fixture's editor has run once, so once-only descriptors (the display connection) exist.
    editor.reset();
    ASSERT_TRUE(pumpUntil(processcensus::noChildrenLeft, 10000));
    const int descriptorsBefore = processcensus::openDescriptors();

    for (int round = 0; round < 20; ++round)
    {
        const int readyBefore = countEvents("initState");
        editor = std::make_unique<BreloEditor>(*processor);
        editor->addToDesktop(0);
        editor->setVisible(true);
        ASSERT_TRUE(pumpUntil([&] { return countEvents("initState") > readyBefore; })) << "round " << round;
        editor.reset();
    }

    EXPECT_TRUE(pumpUntil(processcensus::noChildrenLeft, 10000))
        << "processes left: " << processcensus::childrenOf(::getpid()).size();
    EXPECT_EQ(processcensus::openDescriptors(), descriptorsBefore);
}

TEST_F(EditorBridge, HiddenEditorSendsNothingAndCatchesUpWhenShown)
{
    barrier();
    editor->setVisible(false);
    const int statusBefore = countEvents("status");
    editor->onControl(control(R"({"type":"name","name":"while hidden"})"));
    // Long enough for the editor's timer to have pushed status several times, had it done so.
    pumpFor(600);
    EXPECT_EQ(countEvents("status"), statusBefore);
    EXPECT_EQ(processor->view().name, "while hidden");

    editor->setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return countEvents("status") > statusBefore; }, 5000));
    EXPECT_EQ(juce::JSON::parse(events("status").back())["name"].toString(), "while hidden");
}

// Sign in through the page against a local portal, type a broadcast name, copy it with the page's
// clipboard keys (read back by another program), clear the field and paste it back. Each step waits
// until the page has handled what the previous one changed, so a slow machine only takes longer.
TEST_F(EditorBridge, TypedTextAndClipboardKeysReachTheProcessor)
{
    ASSERT_TRUE(pumpUntil([&] { return pageHas("phase", "signedOut"); }));
    clickIntoField(emailX, emailY);
    type("dj@example.org");
    key("Return");
    ASSERT_TRUE(pumpUntil([&] { return statusHas("phase", "codeSent"); })) << requestsSeen(portal);
    EXPECT_TRUE(requestsSeen(portal).contains("dj@example.org")) << requestsSeen(portal);
    ASSERT_TRUE(pumpUntil([&] { return pageHas("phase", "codeSent"); }));
    type("12345678"); // the page focuses the code field
    key("Return");
    ASSERT_TRUE(pumpUntil([&] { return statusHas("phase", "signedIn"); })) << requestsSeen(portal);
    ASSERT_TRUE(pumpUntil([&] { return pageHas("phase", "signedIn"); }));
    capture("editor-signed-in.png");

    clickIntoField(nameX, nameY);
    type("Morning Show");
    capture("editor-name-typed.png");
    key("Return");
    ASSERT_TRUE(pumpUntil([&] { return savedState().contains("Morning Show"); })) << savedState();
    ASSERT_TRUE(pumpUntil([&] { return pageHas("name", "Morning Show"); }));

    // Copy: select the name and press the page's copy key; the text lands on the X clipboard.
    clickIntoField(nameX, nameY);
    key("ctrl+a");
    key("ctrl+c");
    juce::String clipboard;
    EXPECT_TRUE(pumpUntil(
        [&]
        {
            clipboard = messageloop::runProgram({"xclip", "-o", "-selection", "clipboard"});
            return clipboard == "Morning Show";
        }))
        << clipboard;

    // Paste: clear the field, paste back what was copied, and confirm with Return once the page has it.
    key("ctrl+a");
    key("BackSpace");
    key("Return");
    ASSERT_TRUE(pumpUntil([&] { return !savedState().contains("Morning Show"); }));
    ASSERT_TRUE(pumpUntil([&] { return pageHas("name", ""); }));
    click(nameX, nameY);
    const auto pastesHandled = handled("paste").size();
    key("ctrl+v");
    ASSERT_TRUE(pumpUntil([&] { return handled("paste").size() > pastesHandled; }));
    key("Return");
    EXPECT_TRUE(pumpUntil([&] { return savedState().contains("Morning Show"); })) << savedState();
}

// With the host's audio running, meter events reach the page on the editor's 30 Hz tick, each
// carrying every window since the previous one, and status on every third tick.
TEST_F(EditorBridge, MeterBatchesCarryEveryWindowAndStatusFollowsEveryThirdTick)
{
    processor->setPlayConfigDetails(2, 2, 48000.0, 480);
    processor->prepareToPlay(48000.0, 480);
    barrier();
    const int metersBefore = countEvents("meter"), statusBefore = countEvents("status");
    auto host = std::make_unique<HostThread>(*processor, 48000.0, 480, HostThread::sine(0.5, 440.0, 48000.0));
    const auto started = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE(pumpUntil([&] { return host->framesPlayed() >= 3 * 48000; }, 120000));
    // At most the block under way when the host stops still counts after this reading.
    host->pause(true);
    const auto windowsPlayed = static_cast<int>(host->framesPlayed() / 240);
    host.reset();
    const double seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;

    // Every window played reaches the page, in batches of four arrays of equal length.
    const auto windowsSent = [&]
    {
        const auto meters = events("meter");
        int windows = 0;
        for (size_t i = static_cast<size_t>(metersBefore); i < meters.size(); ++i)
            windows += juce::JSON::parse(meters[i])["l"].size();
        return windows;
    };
    ASSERT_TRUE(pumpUntil([&] { return windowsSent() >= windowsPlayed; }))
        << windowsSent() << " of " << windowsPlayed << " windows";
    barrier();
    EXPECT_LE(windowsSent(), windowsPlayed + 2);

    const auto meters = events("meter");
    const int meterEvents = static_cast<int>(meters.size()) - metersBefore;
    const int statusEvents = countEvents("status") - statusBefore;
    for (size_t i = static_cast<size_t>(metersBefore); i < meters.size(); ++i)
    {
        const juce::var meter = juce::JSON::parse(meters[i]);
        ASSERT_TRUE(meter["l"].isArray()) << meters[i];
        const int count = meter["l"].size();
        EXPECT_GT(count, 0);
        EXPECT_EQ(meter["r"].size(), count);
        EXPECT_EQ(meter["cl"].size(), count);
        EXPECT_EQ(meter["cr"].size(), count);
        EXPECT_NEAR(static_cast<double>(meter["l"][0]), 0.5, 0.01);
        EXPECT_NEAR(static_cast<double>(meter["rate"]), 200.0, 0.01);
    }
    // Rates depend on the machine's load, so they are only printed; what holds on any machine is
    // that windows travel in batches (not one event each) and status goes with every third tick,
    // while a tick without new windows sends no meter event.
    std::cout << "meter events per second: " << meterEvents / seconds
              << ", status: " << statusEvents / seconds << ", windows per meter event: "
              << static_cast<double>(windowsPlayed) / std::max(1, meterEvents) << "\n";
    EXPECT_GT(meterEvents, 0);
    EXPECT_GE(windowsPlayed, 2 * meterEvents);
    EXPECT_LE(meterEvents, 3 * statusEvents + 3);
}
