/*
 * Connects the embedded page to the processor in both directions. Page events arrive through the
 * listeners set up in the constructor, and onControl turns them into processor calls. In the other
 * direction a timer polls the processor and sends meter, chat and status events, which are held
 * back until the page has reported ready and the editor is showing. The seen counters record what
 * the page has already been told, so that one-off events go out once per change.
 */
#include "editor/PluginEditor.h"

#include "editor/PageLookup.h"
#include "plugin/SystemClipboard.h"

namespace
{
constexpr int editorWidth = 615;
constexpr int editorHeight = 808;
constexpr int pasteLimit = 500;

int flag(bool value)
{
    return value ? 1 : 0;
}

// A missing key reads as an empty string.
juce::String textOf(const juce::var& payload, const char* key)
{
    return payload.getProperty(key, juce::String()).toString();
}

// A missing key reads as 0, so an absent switch counts as off.
double numberOf(const juce::var& payload, const char* key)
{
    return static_cast<double>(payload.getProperty(key, 0));
}

// Returns exactly count entries, padding with zeros: three values with a count of 5 give two
// trailing zeros.
juce::var numbers(const std::vector<float>& values, size_t count)
{
    juce::Array<juce::var> out;
    out.ensureStorageAllocated(static_cast<int>(count));
    for (size_t i = 0; i < count; ++i)
        out.add(i < values.size() ? static_cast<double>(values[i]) : 0.0);
    return out;
}
} // namespace

BreloEditor::BreloEditor(BreloProcessor& owner) : juce::AudioProcessorEditor(owner), processor(owner)
{
    // The listeners capture this, so the browser must not outlive the editor's other members; the
    // destructor sees to that.
    const auto options = qv::webview::WebBrowserComponent::Options{}
                             .withNativeIntegrationEnabled()
                             .withResourceProvider([](const juce::String& url) { return getResource(url); })
                             .withEventListener("ready", [this](juce::var) { onReady(); })
                             .withEventListener("control", [this](juce::var payload) { onControl(payload); });
    browser = std::make_unique<qv::webview::WebBrowserComponent>(options);
    addAndMakeVisible(*browser);
    setSize(editorWidth, editorHeight);
    browser->goToURL(qv::webview::WebBrowserComponent::getResourceProviderRoot());
    processor.refreshAccount();
    // What happened before the window opened is not announced to the page.
    seenCopied = processor.view().copied;
    // Only the ends counter is kept here. seenGen stays at -1 so that the chat history can still
    // be sent in full.
    seenEnds = processor.chatSince(-1, 0).ends;
    startTimerHz(30);
}

BreloEditor::~BreloEditor()
{
    // The timer stops first because its callbacks reach emit, which uses browser without a null
    // check. The browser goes next, ahead of the members its listeners use; by default those
    // declared after it would be destroyed before it.
    stopTimer();
    browser.reset();
    meterScratch = {};
}

void BreloEditor::resized()
{
    // The base class can call this while no browser exists.
    if (browser != nullptr)
        browser->setBounds(getLocalBounds());
}

std::optional<qv::webview::Resource> BreloEditor::getResource(const juce::String& url)
{
    return qv::plate::findResource(url);
}

void BreloEditor::timerCallback()
{
    pushMeter();
    // The meter goes out on each of the 30 ticks a second, the status on every third, so about 10
    // times a second.
    if (tickCount++ % 3 == 0)
        pushStatus();
}

void BreloEditor::emit(const juce::Identifier& eventId, const juce::var& payload)
{
    browser->emitEventIfBrowserIsVisible(eventId, payload);
}

void BreloEditor::onReady()
{
    // Must be set before sendInitState, whose pushStatus call returns early while the flag is
    // false.
    pageReady = true;
    // Forgets the chat generation, so a page that loads again gets the whole history rather than
    // only new items.
    seenGen = -1;
    sendInitState();
}

void BreloEditor::sendInitState()
{
    // The juce::var made from this pointer takes over ownership by reference count, so nothing
    // here deletes it. The other payload objects work the same way.
    auto* init = new juce::DynamicObject();
    init->setProperty("version", qvbrelo::kVersion);
    emit("initState", juce::var(init));
    pushStatus();
}

void BreloEditor::pushStatus()
{
    // Returning before pushChat leaves the seen counters alone, so changes made while the page
    // cannot show them are still pending at the next push.
    if (!pageReady || !isShowing())
        return;
    pushChat();
    const BreloProcessor::View view = processor.view();
    // Compares a counter, not the URL, so copying the same link again is announced too. Several
    // copies between two pushes give one event with the latest URL.
    if (view.copied != seenCopied)
    {
        seenCopied = view.copied;
        emit("copied", view.url);
    }
    auto* status = new juce::DynamicObject();
    status->setProperty("phase", toString(view.phase));
    status->setProperty("busy", flag(view.busy));
    status->setProperty("email", view.email);
    status->setProperty("account", view.account);
    status->setProperty("notice", view.notice);
    status->setProperty("noticeErr", flag(view.noticeErr));
    status->setProperty("name", view.name);
    status->setProperty("streaming", flag(view.streaming));
    status->setProperty("net", netWord(view.net));
    status->setProperty("listeners", view.listeners);
    status->setProperty("format", view.opus ? "opus" : "lossless");
    status->setProperty("room", flag(view.room));
    status->setProperty("chatOpen", flag(view.chatOpen));
    status->setProperty("view", view.chatView ? "chat" : "broadcast");
    status->setProperty("unread", view.unread);
    emit("status", juce::var(status));
}

// While the generation is unchanged, the items are sent one by one for the page to add. A
// different generation sends a single history event with the whole list and the open state.
void BreloEditor::pushChat()
{
    const BreloProcessor::ChatRead read = processor.chatSince(seenGen, seenTotal);
    if (read.gen == seenGen)
    {
        for (const auto& item : read.items)
            emit("chat", item);
    }
    else
    {
        auto* history = new juce::DynamicObject();
        history->setProperty("items", juce::var(read.items));
        history->setProperty("open", flag(read.open));
        emit("history", juce::var(history));
    }
    // Stored only after the comparison above, which needs the old generation; the next read starts
    // from these two values.
    seenGen = read.gen;
    seenTotal = read.total;
    if (read.ends != seenEnds)
    {
        seenEnds = read.ends;
        emit("ended", juce::var());
    }
}

void BreloEditor::pushMeter()
{
    // Read ahead of the visibility test, so the processor's meter is read on every tick, even when
    // nothing is sent.
    processor.readMeter(meterScratch);
    if (!pageReady || !isShowing() || meterScratch.l.empty())
        return;
    // The left channel sets the length for all four arrays, and numbers pads any shorter one.
    const size_t count = meterScratch.l.size();
    auto* meter = new juce::DynamicObject();
    meter->setProperty("rate", meterScratch.rate);
    meter->setProperty("l", numbers(meterScratch.l, count));
    meter->setProperty("r", numbers(meterScratch.r, count));
    meter->setProperty("cl", numbers(meterScratch.cl, count));
    meter->setProperty("cr", numbers(meterScratch.cr, count));
    emit("meter", juce::var(meter));
}

// Dispatches on the "type" string. An unknown type changes nothing but still triggers a status
// push.
void BreloEditor::onControl(const juce::var& payload)
{
    // juce::var counts arrays as objects too; only a JSON object is a control.
    if (payload.getDynamicObject() == nullptr)
        return;
    const juce::String type = textOf(payload, "type");
    if (type == "sendCode")
        processor.requestCode(textOf(payload, "email"));
    else if (type == "signIn")
        processor.verifyCode(textOf(payload, "code"));
    else if (type == "otherEmail")
        processor.useAnotherEmail();
    else if (type == "signOut")
        processor.signOut();
    else if (type == "refresh")
        processor.refreshAccount();
    else if (type == "stream")
        processor.setStreaming(numberOf(payload, "on") != 0);
    else if (type == "name")
        processor.setName(textOf(payload, "name"));
    else if (type == "chat")
        processor.sendChat(textOf(payload, "text"));
    else if (type == "view")
        processor.setChatView(numberOf(payload, "chat") != 0);
    else if (type == "format")
        processor.setFormat(textOf(payload, "format") == "opus");
    else if (type == "paste")
    {
        // The page gets at most pasteLimit characters. Paste and copy return here because they
        // call nothing on the processor that the status would need to reflect.
        emit("paste", juce::SystemClipboard::getTextFromClipboard().substring(0, pasteLimit));
        return;
    }
    else if (type == "copy")
    {
        qvbrelo::copyToSystemClipboard(textOf(payload, "text"));
        return;
    }
    // Answers a control at once instead of leaving the page to wait for the next status tick.
    pushStatus();
}
