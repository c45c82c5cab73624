// The built VST3 bundle loaded the way a host loads it, its editor opened under Xvfb: the real page
// from the embedded files, events both ways, typed input reaching the processor, the X clipboard.
#include "tests/support/BareDisplayAtoms.h"
#include "tests/support/HostThread.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/Screenshot.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using messageloop::pumpFor;
using messageloop::pumpUntil;

namespace
{
// One line of the helper's trace: when, what ("page", "js", "plug") and the text.
struct TraceLine
{
    long long ms = 0;
    juce::String kind, text;
};

std::vector<TraceLine> readTrace(const juce::File& file)
{
    std::vector<TraceLine> lines;
    juce::StringArray raw;
    raw.addLines(file.loadFileAsString());
    for (const auto& line : raw)
    {
        if (line.isEmpty())
            continue;
        TraceLine parsed;
        parsed.ms = line.upToFirstOccurrenceOf(" ", false, false).getLargeIntValue();
        const juce::String rest = line.fromFirstOccurrenceOf(" ", false, false);
        parsed.kind = rest.upToFirstOccurrenceOf(" ", false, false);
        parsed.text = rest.fromFirstOccurrenceOf(" ", false, false);
        lines.push_back(parsed);
    }
    return lines;
}

// The name of the event a "js" line hands to the page.
juce::String eventOf(const TraceLine& line)
{
    return line.text.fromFirstOccurrenceOf("emitByBackend(\"", false, false)
        .upToFirstOccurrenceOf("\"", false, false);
}

class EditorInHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        traceFile = juce::File::createTempFile(".trace");
        ::setenv("BRELO_WEBVIEW_TRACE", traceFile.getFullPathName().toRawUTF8(), 1);
        ::setenv("QVBRELO_BASE", "http://127.0.0.1:9", 1);

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile(types, BRELO_VST3_BUNDLE);
        ASSERT_FALSE(types.isEmpty()) << "no plug-in in " << BRELO_VST3_BUNDLE;
        juce::String error;
        plugin = format.createInstanceFromDescription(*types[0], 48000.0, 480, error);
        ASSERT_NE(plugin, nullptr) << error;
        plugin->setPlayConfigDetails(2, 2, 48000.0, 480);
        plugin->prepareToPlay(48000.0, 480);
        // The host's audio thread: 10 ms blocks of a quiet sine, in real time.
        audio = std::make_unique<HostThread>(*plugin, 48000.0, 480, HostThread::sine(0.25, 440.0, 48000.0));

        window = std::make_unique<juce::Component>();
        editor.reset(plugin->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        window->addAndMakeVisible(*editor);
        window->setBounds(0, 0, editor->getWidth(), editor->getHeight());
        window->addToDesktop(0);
        window->setVisible(true);
    }

    void TearDown() override
    {
        editor.reset();
        window.reset();
        audio.reset();
        if (plugin != nullptr)
            plugin->releaseResources();
        plugin.reset();
        traceFile.deleteFile();
    }

    bool traceHas(const juce::String& kind, const juce::String& fragment) const
    {
        for (const auto& line : readTrace(traceFile))
            if (line.kind == kind && line.text.contains(fragment))
                return true;
        return false;
    }

    // A screenshot of the editor's window, kept as an artefact.
    static juce::Image capture(const juce::String& name)
    {
        return screenshotOfEditor(juce::File(BRELO_ARTIFACTS).getChildFile(name));
    }

    // The payload of the first event of that name handed to the page, or nothing yet.
    juce::var payloadOf(const juce::String& eventId) const
    {
        const juce::String marker = "emitByBackend(\"" + eventId + "\",";
        for (const auto& line : readTrace(traceFile))
            if (line.kind == "js" && line.text.contains(marker))
                // The payload is JSON text inside a string literal.
                return juce::JSON::parse(
                    juce::JSON::fromString(
                        line.text.fromFirstOccurrenceOf(marker, false, false).dropLastCharacters(2))
                        .toString());
        return {};
    }

    BareDisplayAtoms atoms;
    juce::ScopedJuceInitialiser_GUI gui;
    juce::File traceFile;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<HostThread> audio;
    std::unique_ptr<juce::Component> window;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};
} // namespace

TEST_F(EditorInHost, PageLoadsAndReceivesInitStateStatusAndMeter)
{
    EXPECT_EQ(editor->getWidth(), 615);
    EXPECT_EQ(editor->getHeight(), 808);
    ASSERT_TRUE(pumpUntil([&] { return traceHas("page", "\"eventId\":\"ready\""); }))
        << "the page never sent ready";
    ASSERT_TRUE(pumpUntil([&] { return payloadOf("initState").isObject(); }));
    EXPECT_EQ(payloadOf("initState")["version"].toString(), "0.1.6");
    ASSERT_TRUE(pumpUntil([&] { return payloadOf("status").isObject(); }));
    EXPECT_TRUE(juce::StringArray({"loading", "signedOut", "codeSent", "signedIn"})
                    .contains(payloadOf("status")["phase"].toString()));

    // Meter events over three seconds of steady running.
    pumpFor(1000);
    const long long from = readTrace(traceFile).back().ms;
    pumpFor(3000);
    int meters = 0, statuses = 0;
    for (const auto& line : readTrace(traceFile))
    {
        if (line.kind != "js" || line.ms <= from || line.ms > from + 3000)
            continue;
        meters += eventOf(line) == "meter" ? 1 : 0;
        statuses += eventOf(line) == "status" ? 1 : 0;
    }
    std::cout << "meter events in 3 s: " << meters << ", status events: " << statuses << "\n";
    EXPECT_GE(meters, 60);
    EXPECT_LE(meters, 95);
    EXPECT_GE(statuses, 20);
    EXPECT_LE(statuses, 32);

    EXPECT_TRUE(capture("editor.png").isValid());
}
