// Loads the built AM-Brelo!.vst3 bundle the way a DAW does and checks what the host sees.
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <random>

namespace
{
// The bundle folder: <bundle>/Contents/x86_64-linux/<binary>.
const juce::File bundle =
    juce::File(BRELO_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();

// Scans the bundle afresh on each call. ADD_FAILURE is used because the fatal ASSERT macros need a
// void function; the test is marked failed but goes on with an empty description, or with the
// first one if several were found.
juce::PluginDescription describe()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    if (found.size() != 1)
        ADD_FAILURE() << "expected one plug-in in " << bundle.getFullPathName() << ", found " << found.size();
    // The array owns and deletes its entries, so the description is returned by value.
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

// Creates a new instance from a new scan. A failure is only recorded here with the host's error
// text, and null is returned, so callers check the pointer with ASSERT_NE before using it.
std::unique_ptr<juce::AudioPluginInstance> load(double rate = 48000.0, int block = 512)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription(describe(), rate, block, error);
    EXPECT_NE(instance, nullptr) << error;
    return instance;
}

// The host keeps the component state as base64 inside its own XML document, itself wrapped the
// framework's binary way.
std::unique_ptr<juce::XmlElement> hostState(juce::AudioPluginInstance& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    // Gives null when the block does not hold XML in the framework's binary wrapping, which
    // callers check for.
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
}

// Unwraps one layer of the host's state: the text of the IComponent element, decoded to the bytes
// the plug-in wrote. A missing wrapper or element gives an empty block, which then fails to parse
// as XML in the caller.
juce::MemoryBlock componentState(juce::AudioPluginInstance& p)
{
    juce::MemoryBlock data;
    auto xml = hostState(p);
    if (xml == nullptr)
        return data;
    if (auto* component = xml->getChildByName("IComponent"))
        data.fromBase64Encoding(component->getAllSubText());
    return data;
}
} // namespace

TEST(Vst3Host, ScansWithItsIdentity)
{
    // Stops before the scan if the path built from the binary's location is wrong, so that this is
    // not mistaken for a failed scan.
    ASSERT_TRUE(bundle.isDirectory()) << bundle.getFullPathName();
    const auto d = describe();
    EXPECT_EQ(d.name, "AM-Brelo!");
    EXPECT_EQ(d.manufacturerName, "ambrel");
    EXPECT_EQ(d.version, "0.1.6");
    EXPECT_EQ(d.category, "Fx|Tools");
    EXPECT_EQ(d.pluginFormatName, "VST3");
    EXPECT_FALSE(d.isInstrument);
    EXPECT_EQ(d.numInputChannels, 2);
    EXPECT_EQ(d.numOutputChannels, 2);
}

TEST(Vst3Host, AcceptsMatchingMonoAndStereoOnly)
{
    auto p = load();
    ASSERT_NE(p, nullptr);
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    // The 5.1 case has equal input and output yet must be refused, so a check that only compares
    // the two sides would not pass.
    for (const auto& c : {Case{Set::mono(), Set::mono(), true}, Case{Set::stereo(), Set::stereo(), true},
                          Case{Set::mono(), Set::stereo(), false}, Case{Set::stereo(), Set::mono(), false},
                          Case{Set::create5point1(), Set::create5point1(), false}})
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        // This only asks about the layout and does not apply it, so one instance can serve for the
        // five cases.
        EXPECT_EQ(p->checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST(Vst3Host, PassesAudioThroughBitExact)
{
    for (int channels : {2, 1})
    {
        auto p = load();
        ASSERT_NE(p, nullptr);
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(set);
        layout.outputBuses.add(set);
        // The layout is set before prepareToPlay, since buses may not be rearranged while the
        // processor is prepared to play.
        ASSERT_TRUE(p->setBusesLayout(layout));
        p->prepareToPlay(48000.0, 512);

        // The fixed seed makes a failure repeatable, and noise lets a delay, a gain change or
        // swapped channels show up as a mismatch.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        juce::MidiBuffer midi;
        for (int round = 0; round < 20; ++round)
        {
            juce::AudioBuffer<float> buffer(channels, 512);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample(c, i, dist(rng));
            // processBlock works in place and overwrites its input, so a deep copy is kept for the
            // comparison. Comparing with memcmp is stricter than comparing floats: 0.0 and -0.0
            // would count as different.
            const juce::AudioBuffer<float> input(buffer);
            p->processBlock(buffer, midi);
            for (int c = 0; c < channels; ++c)
                ASSERT_EQ(0,
                          std::memcmp(buffer.getReadPointer(c), input.getReadPointer(c), 512 * sizeof(float)))
                    << channels << " channels, block " << round;
        }
        p->releaseResources();
    }
}

TEST(Vst3Host, StateRoundTripsThroughTheVst3Boundary)
{
    auto first = load();
    ASSERT_NE(first, nullptr);

    // A project saved with a name and Opus: the plug-in's own document inside the host's wrapper.
    juce::XmlElement ours("QVBRELO");
    ours.setAttribute("schema", 1);
    ours.setAttribute("name", "Friday mixdown");
    ours.setAttribute("format", "opus");
    juce::MemoryBlock component;
    juce::AudioProcessor::copyXmlToBinary(ours, component);
    // The wrapper comes from a real save, so whatever else the host stores beside IComponent stays
    // in place and only the component's part is swapped.
    auto wrapper = hostState(*first);
    ASSERT_NE(wrapper, nullptr);
    ASSERT_NE(wrapper->getChildByName("IComponent"), nullptr);
    // The old text has to go first: added text would otherwise follow it, and the two encodings
    // would be read as one string.
    wrapper->getChildByName("IComponent")->deleteAllTextElements();
    // MemoryBlock's text form starts with the size and a dot and is not standard base64, so it
    // must be paired with fromBase64Encoding, as in componentState.
    wrapper->getChildByName("IComponent")->addTextElement(component.toBase64Encoding());
    juce::MemoryBlock project;
    juce::AudioProcessor::copyXmlToBinary(*wrapper, project);
    first->setStateInformation(project.getData(), static_cast<int>(project.getSize()));

    // Saved again and loaded into a fresh instance, it comes back unchanged.
    juce::MemoryBlock saved;
    first->getStateInformation(saved);
    auto second = load();
    ASSERT_NE(second, nullptr);
    second->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));

    // Read from the second instance, so the values have passed through a load, a save and another
    // load.
    const auto data = componentState(*second);
    auto xml = juce::AudioProcessor::getXmlFromBinary(data.getData(), static_cast<int>(data.getSize()));
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("QVBRELO"));
    // A missing attribute would read as 0, so 1 shows that it survived.
    EXPECT_EQ(xml->getIntAttribute("schema"), 1);
    EXPECT_EQ(xml->getStringAttribute("name"), "Friday mixdown");
    EXPECT_EQ(xml->getStringAttribute("format"), "opus");
}
