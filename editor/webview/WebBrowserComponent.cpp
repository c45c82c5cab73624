/*
 * Hosts a web page that runs in a separate helper process and shows that process's window inside
 * this component. The constructor launches the helper and starts a timeout; the helper then
 * reports its window id, which is embedded and ends the timeout. Frames from the helper arrive on
 * its I/O thread: resource requests are answered right there, while window ids and page messages
 * are posted to the message thread through a safe pointer. Events for the page go the other way as
 * frames. A timeout or an ended helper leads to one failure path that drops window and helper and
 * leaves a text to be drawn.
 */
#include "editor/webview/WebBrowserComponent.h"
#include "editor/webview/XErrorTrap.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <string>

namespace qv::webview
{
namespace
{
constexpr const char* helperName = "brelo-webview-helper";
constexpr const char* providerRoot = "brelo://brelo.backend/";
// A helper that has not shown its window by then is not going to.
constexpr int startTimeoutMs = 20000;

// Only its address matters: dladdr on it names the shared object or executable holding this code.
void locateMe() {}
} // namespace

WebBrowserComponent::Options WebBrowserComponent::Options::withNativeIntegrationEnabled(bool enabled) const
{
    // Works on a copy and returns it, so calls can be chained and the object called on stays as it
    // was; a caller that ignores the result loses the setting.
    auto copy = *this;
    copy.nativeIntegration = enabled;
    return copy;
}

WebBrowserComponent::Options
WebBrowserComponent::Options::withResourceProvider(ResourceProvider resourceProvider,
                                                   std::optional<juce::String> origin) const
{
    auto copy = *this;
    copy.provider = std::move(resourceProvider);
    // Without an origin the constructor passes no --allow-origin, and the helper then adds no
    // Access-Control-Allow-Origin header to its answers.
    copy.allowedOrigin = std::move(origin);
    return copy;
}

WebBrowserComponent::Options
WebBrowserComponent::Options::withEventListener(const juce::Identifier& eventId,
                                                NativeEventListener listener) const
{
    auto copy = *this;
    // Appended without a check for duplicates: several listeners for one id are all called, in the
    // order they were added.
    copy.listeners.emplace_back(eventId, std::move(listener));
    return copy;
}

WebBrowserComponent::Options
WebBrowserComponent::Options::withHelperExecutable(const juce::File& executable) const
{
    auto copy = *this;
    copy.helper = executable;
    return copy;
}

// The helper is installed beside the real file of the code that runs, which may be reached
// through a symlink (~/.local/bin/am-brelo, /usr/bin/am-brelo) or a linked bundle folder.
juce::File WebBrowserComponent::defaultHelperExecutable()
{
    Dl_info info{};
    link_map* map = nullptr;
    std::string path = "/proc/self/exe"; // the main program: its name in the link map is empty
    // RTLD_DL_LINKMAP asks for the link map entry, whose name is the path of the loaded object. If
    // the lookup fails or the name is empty, the path stays at /proc/self/exe.
    if (::dladdr1(reinterpret_cast<void*>(&locateMe), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
        path = map->l_name;
    std::error_code error;
    // Resolves the symlinks, so the sibling is sought beside the real file. The error_code
    // overload reports failure without throwing, and the unresolved path is used then.
    const auto real = std::filesystem::canonical(path, error);
    return juce::File(juce::String::fromUTF8(error ? path.c_str() : real.c_str())).getSiblingFile(helperName);
}

juce::String WebBrowserComponent::getResourceProviderRoot()
{
    return providerRoot;
}

WebBrowserComponent::WebBrowserComponent() : WebBrowserComponent(Options{}) {}

WebBrowserComponent::WebBrowserComponent(const Options& opts) : options(opts)
{
    setOpaque(true);
    const juce::File executable = options.helper != juce::File() ? options.helper : defaultHelperExecutable();

    HelperProcess::Callbacks callbacks;
    // Holds a plain this, so the helper's I/O thread must have ended before the options or other
    // members are destroyed.
    callbacks.onFrame = [this](Frame frame, HelperProcess& process)
    { onHelperFrame(std::move(frame), process); };
    callbacks.onEnded = [safe = safeThis]
    {
        juce::MessageManager::callAsync(
            [safe]
            {
                if (safe != nullptr)
                    safe->fail("The page view stopped unexpectedly. Close this window and open it again.");
            });
    };
    // The helper reads its arguments as key and value pairs, so each key needs exactly one value
    // after it.
    std::vector<std::string> arguments{"--native", options.nativeIntegration ? "1" : "0"};
    if (options.allowedOrigin.has_value())
        arguments.insert(arguments.end(), {"--allow-origin", options.allowedOrigin->toStdString()});

    std::string error;
    helper = HelperProcess::start(executable.getFullPathName().toStdString(), arguments, std::move(callbacks),
                                  error);
    // Without a helper no timer is started; the component lives on, draws the problem text and
    // ignores later navigation and events.
    if (helper == nullptr)
    {
        problem = "The page view could not be started. " + juce::String(error);
        return;
    }
    startTimer(startTimeoutMs);
}

WebBrowserComponent::~WebBrowserComponent()
{
    stopTimer();
    // Give the window back while the helper still has it, then let the helper go.
    releaseWindow();
    helper.reset();
}

void WebBrowserComponent::releaseWindow()
{
    // Nothing is embedded before the window id arrives or after an earlier release, so calling
    // this again, as the destructor does after a failure, is harmless.
    if (embedded == nullptr)
        return;
    // The helper's window may already be gone (a crash); the errors that brings are expected.
    // The embed component syncs with the server before it is done, so they all arrive in here.
    XErrorTrap trap;
    embedded.reset();
}

void WebBrowserComponent::goToURL(const juce::String& url)
{
    if (helper != nullptr)
        helper->send(FrameKind::navigate, url.toStdString());
}

void WebBrowserComponent::emitEventIfBrowserIsVisible(const juce::Identifier& eventId,
                                                      const juce::var& payload)
{
    // An event sent while the component is hidden or has no helper is dropped, not kept for later.
    if (helper == nullptr || !isShowing())
        return;
    const std::string id = eventId.toString().toStdString();
    std::optional<std::string> json;
    // A void payload is sent as no JSON at all, which the page's listeners see as undefined.
    if (!payload.isVoid())
        json = juce::JSON::toString(payload, true).toStdString();
    helper->send(FrameKind::event, encodePageEvent({id, json}));
}

// Runs on the helper's I/O thread: resources are answered here, the rest goes to the message thread.
void WebBrowserComponent::onHelperFrame(Frame frame, HelperProcess& process)
{
    if (frame.kind == FrameKind::resourceRequest)
    {
        const auto request = decodeResourceRequest(frame.payload);
        if (!request)
            return;
        // Starts as "not found" under the request's id, by which the helper finds the waiting
        // request; with no provider, or no resource from it, this goes out unchanged and becomes a
        // 404.
        ResourceReply reply{request->id, false, {}, {}};
        if (options.provider)
            if (auto resource = options.provider(pathForProvider(request->url)))
            {
                reply.found = true;
                reply.mimeType = resource->mimeType.toStdString();
                reply.data.assign(reinterpret_cast<const char*>(resource->data.data()),
                                  resource->data.size());
            }
        // Replies through the reference passed in, because the helper member is assigned and reset
        // on the message thread while this runs on the I/O thread.
        process.send(FrameKind::resourceReply, encodeResourceReply(reply));
    }
    else if (frame.kind == FrameKind::plugWindow)
    {
        // Text that is not a number gives 0, which embedWindow ignores.
        const unsigned long windowId = std::strtoul(frame.payload.c_str(), nullptr, 10);
        juce::MessageManager::callAsync(
            [safe = safeThis, windowId]
            {
                if (safe != nullptr)
                    safe->embedWindow(windowId);
            });
    }
    else if (frame.kind == FrameKind::pageMessage)
    {
        juce::MessageManager::callAsync(
            [safe = safeThis,
             json = juce::String::fromUTF8(frame.payload.data(), static_cast<int>(frame.payload.size()))]
            {
                if (safe != nullptr)
                    safe->dispatchPageMessage(json);
            });
    }
}

juce::String WebBrowserComponent::pathForProvider(const std::string& url) const
{
    const juce::String full = juce::String::fromUTF8(url.data(), static_cast<int>(url.size()));
    const juce::String root(providerRoot);
    return full.startsWith(root) ? "/" + full.substring(root.length()) : full;
}

void WebBrowserComponent::embedWindow(unsigned long windowId)
{
    // This call was queued, so fail() may have dropped the helper in the meantime; its window must
    // not be embedded then.
    if (windowId == 0 || helper == nullptr)
        return;
    stopTimer();
    // The flags let the embedded window take keyboard focus but not resize this component, whose
    // bounds decide the size.
    embedded = std::make_unique<juce::XEmbedComponent>(windowId, true, false);
    addAndMakeVisible(*embedded);
    // The component may have got its size before the window existed, so the bounds are applied
    // now.
    resized();
}

void WebBrowserComponent::dispatchPageMessage(const juce::String& json)
{
    const juce::var message = juce::JSON::parse(json);
    if (!message.isObject())
        return;
    // An Identifier must not be empty, so a missing or empty event id is replaced by "-".
    const juce::Identifier eventId(message.getProperty("eventId", "").toString().isEmpty()
                                       ? juce::String("-")
                                       : message.getProperty("eventId", "").toString());
    const juce::var payload = message.getProperty("payload", juce::var());
    for (const auto& [id, listener] : options.listeners)
        if (id == eventId && listener)
            listener(payload);
}

void WebBrowserComponent::fail(const juce::String& text)
{
    stopTimer();
    // The window goes before the helper that owns it, the same order as in the destructor.
    releaseWindow();
    helper.reset();
    problem = text;
    repaint();
}

void WebBrowserComponent::timerCallback()
{
    // Reached only if neither embedWindow nor fail has stopped the timer; fail stops it, so this
    // does not repeat.
    fail("The page view did not start. Close this window and open it again.");
}

void WebBrowserComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff141516));
    if (problem.isEmpty())
        return;
    g.setColour(juce::Colours::white.withAlpha(0.85f));
    g.setFont(15.0f);
    g.drawFittedText(problem, getLocalBounds().reduced(24), juce::Justification::centred, 6);
}

void WebBrowserComponent::resized()
{
    if (embedded != nullptr)
        embedded->setBounds(getLocalBounds());
}
} // namespace qv::webview
