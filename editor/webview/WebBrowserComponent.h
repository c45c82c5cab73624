#pragma once

#include "editor/webview/HelperProcess.h"
#include "editor/webview/PageEvents.h"
#include "editor/webview/WebResource.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qv::webview
{
// The part of the newer framework's web-browser component that the editor uses, under the same
// names, so that moving to it is a change of namespace. The page lives in a helper process whose
// GtkPlug window is embedded here; page files come from the resource provider through the
// custom URI scheme, events travel through the page-side object window.__JUCE__.backend.
class WebBrowserComponent : public juce::Component, private juce::Timer
{
public:
    using Resource = qv::webview::Resource;
    using ResourceProvider = std::function<std::optional<Resource>(const juce::String& url)>;
    using NativeEventListener = std::function<void(juce::var)>;

    class Options
    {
    public:
        Options withNativeIntegrationEnabled(bool enabled = true) const;
        // The provider is called on the component's I/O thread with the path and query of the request.
        Options withResourceProvider(ResourceProvider provider,
                                     std::optional<juce::String> allowedOrigin = std::nullopt) const;
        Options withEventListener(const juce::Identifier& eventId, NativeEventListener listener) const;
        // Where the helper executable is; by default beside the binary that holds this code.
        Options withHelperExecutable(const juce::File& executable) const;

    private:
        friend class WebBrowserComponent;
        bool nativeIntegration = false;
        ResourceProvider provider;
        std::optional<juce::String> allowedOrigin;
        std::vector<std::pair<juce::Identifier, NativeEventListener>> listeners;
        juce::File helper;
    };

    WebBrowserComponent();
    explicit WebBrowserComponent(const Options& options);
    ~WebBrowserComponent() override;

    void goToURL(const juce::String& url);
    // The URL whose paths are answered by the resource provider.
    static juce::String getResourceProviderRoot();
    // Serialises the payload as JSON and hands it to the page's listeners; nothing while not showing.
    // While the page is busy, a newer meter or status event replaces the one still waiting.
    void emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload);

    // Empty while the helper runs; otherwise what went wrong, in plain words (also drawn).
    juce::String getProblem() const { return problem; }
    // True once the helper's window is embedded.
    bool isPageWindowShown() const { return embedded != nullptr; }

    static juce::File defaultHelperExecutable();

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;
    void onHelperFrame(Frame frame, HelperProcess& process);
    void embedWindow(unsigned long windowId);
    void dispatchPageMessage(const juce::String& json);
    void fail(const juce::String& text);
    void releaseWindow();
    juce::String pathForProvider(const std::string& url) const;

    const Options options;
    // Made here on the message thread; the I/O thread only copies it.
    const juce::Component::SafePointer<WebBrowserComponent> safeThis{this};
    juce::String problem;
    std::unique_ptr<juce::XEmbedComponent> embedded;
    // Declared last: its I/O thread uses the options and is joined before anything else goes.
    std::unique_ptr<HelperProcess> helper;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WebBrowserComponent)
};
} // namespace qv::webview
