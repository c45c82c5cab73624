#pragma once

#include "editor/webview/WebBrowserComponent.h"
#include "plugin/PluginProcessor.h"

#include <cstdint>
#include <memory>
#include <optional>

// The plug-in's editor window: a web view filling the window and the bridge between the page's
// named events and the processor. It draws nothing itself.
class BreloEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit BreloEditor(BreloProcessor& owner);
    ~BreloEditor() override;
    void resized() override;

    // The web view's resource provider: the embedded page file the URL asks for. Keeps no state,
    // so it may run on whichever thread the web view calls it.
    static std::optional<qv::webview::Resource> getResource(const juce::String& url);

    void sendInitState();
    void pushStatus();
    void pushChat();
    void pushMeter();
    void onControl(const juce::var& payload);

private:
    void timerCallback() override;
    void onReady();
    void emit(const juce::Identifier& eventId, const juce::var& payload);

    BreloProcessor& processor;
    std::unique_ptr<qv::webview::WebBrowserComponent> browser;
    bool pageReady = false;
    int32_t seenGen = -1;
    int32_t seenTotal = 0;
    int32_t seenEnds = 0;
    int32_t seenCopied = 0;
    int32_t tickCount = 0;
    BreloProcessor::MeterRead meterScratch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BreloEditor)
};
