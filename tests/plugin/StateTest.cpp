// The saved state: one "QVBRELO" element with schema, name and format, wrapped by the framework.
#include "tests/support/ProcessorAccess.h"

#include <gtest/gtest.h>

namespace
{
juce::MemoryBlock wrap(const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

// Undoes the binary wrapping so that a test can look at single attributes instead of searching
// text. The caller owns the element, and the pointer is null if the bytes do not carry the
// framework's wrapping.
std::unique_ptr<juce::XmlElement> saved(BreloProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
}

// Takes the block by reference, so it cannot stand for a host that hands over no data; that case
// calls setStateInformation directly.
void restore(BreloProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}
} // namespace

TEST(State, FreshInstanceSavesSchemaEmptyNameAndLossless)
{
    BreloProcessor p;
    juce::MemoryBlock block;
    p.getStateInformation(block);

    // The framework's wrapping: magic, length, then the single-line document.
    ASSERT_GT(block.getSize(), 8u);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(block.getData()), 0x21324356u);
    // Four bytes of magic and four of length put the text at offset 8, which is why the size is
    // asserted to be above 8 before anything is read.
    const auto text = juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8);
    EXPECT_TRUE(text.contains("<QVBRELO schema=\"1\" name=\"\" format=\"lossless\"/>")) << text;
}

TEST(State, OpusSelectionSurvivesARoundTripAndAsksTheThreadToApplyIt)
{
    BreloProcessor source;
    source.setFormat(true);
    // The blanks around the name are expected to be gone after the round trip; the test does not
    // fix which side trims them.
    source.setName("  Late night session  ");
    juce::MemoryBlock block;
    source.getStateInformation(block);

    BreloProcessor target;
    BreloProcessorTestAccess access(target);
    // Cleared just before the restore, so a raised flag afterwards can only come from
    // setStateInformation.
    access.clearFormatChanged();
    restore(target, block);
    EXPECT_TRUE(access.opus());
    EXPECT_TRUE(access.formatChanged());
    EXPECT_EQ(access.name(), "Late night session");
    // Saving the target again shows that the restored format is also what the next save writes.
    EXPECT_EQ(saved(target)->getStringAttribute("format"), "opus");
}

TEST(State, RestoredNamesAndFormats)
{
    struct Case
    {
        const char* what;
        // Adds attributes to an otherwise bare QVBRELO element. No case sets a schema, so a
        // restore has to work without one.
        std::function<void(juce::XmlElement&)> fill;
        juce::String name;
        bool opus;
    };
    // Nine times ten letters make 90, or 96 with three blanks on each side. Trimming first and
    // cutting second leaves 80 letters; cutting first would keep three blanks and only 77 letters,
    // so this case fixes the order.
    const juce::String ninety = juce::String::repeatedString("abcdefghij", 9);
    const std::vector<Case> cases = {
        {"90 characters with blanks around them are trimmed and cut to 80",
         [&](juce::XmlElement& x) { x.setAttribute("name", "   " + ninety + "   "); },
         ninety.substring(0, 80), false},
        {"projectTitle stands in for a missing name",
         [](juce::XmlElement& x) { x.setAttribute("projectTitle", "From the title"); }, "From the title",
         false},
        {"an empty name wins over projectTitle",
         [](juce::XmlElement& x)
         {
             // Being present is what counts, not having text: this empty name is enough to keep
             // the title out.
             x.setAttribute("name", "");
             x.setAttribute("projectTitle", "Ignored");
         },
         "", false},
        {"format is compared case-sensitively (Opus)",
         [](juce::XmlElement& x) { x.setAttribute("format", "Opus"); }, "", false},
        {"format is compared case-sensitively (OPUS)",
         [](juce::XmlElement& x) { x.setAttribute("format", "OPUS"); }, "", false},
        {"opus", [](juce::XmlElement& x) { x.setAttribute("format", "opus"); }, "", true},
        {"nothing at all", [](juce::XmlElement&) {}, "", false},
    };
    for (const auto& c : cases)
    {
        BreloProcessor p;
        p.setFormat(!c.opus); // start from the other format, so the restore must change it
        // A name to lose: the cases that expect an empty one show that a missing name clears the
        // old one.
        p.setName("previous");
        juce::XmlElement xml("QVBRELO");
        c.fill(xml);
        restore(p, wrap(xml));
        BreloProcessorTestAccess access(p);
        EXPECT_EQ(access.name(), c.name) << c.what;
        EXPECT_EQ(access.opus(), c.opus) << c.what;
    }
}

TEST(State, ForeignOrBrokenDataChangesNothing)
{
    // Correctly wrapped XML with the wrong tag, so only a check of the element's name can turn it
    // away.
    juce::MemoryBlock foreign = wrap(juce::XmlElement("SOMETHINGELSE"));
    // 22 is the length of the text without its terminating zero.
    juce::MemoryBlock garbage("not wrapped xml at all", 22);
    juce::MemoryBlock badMagic = wrap(juce::XmlElement("QVBRELO"));
    // The first byte of the little-endian magic is 0x56, and 0x56 ^ 0x55 gives 0x03. The header no
    // longer matches, although the XML behind it is intact.
    static_cast<char*>(badMagic.getData())[0] ^= 0x55;

    // The cast gives the list a single element type; a bare nullptr would stop it from being
    // deduced.
    for (const auto* data : {&foreign, &garbage, &badMagic, static_cast<juce::MemoryBlock*>(nullptr)})
    {
        BreloProcessor p;
        p.setName("Kept");
        p.setFormat(true);
        BreloProcessorTestAccess access(p);
        // Drops whatever the set-up calls above left in the flag, so the last check speaks for the
        // restore alone.
        access.clearFormatChanged();
        if (data != nullptr)
            restore(p, *data);
        else
            p.setStateInformation(nullptr, 0);
        EXPECT_EQ(access.name(), "Kept");
        EXPECT_TRUE(access.opus());
        EXPECT_FALSE(access.formatChanged());
    }
}

TEST(Layouts, OnlyMatchingMonoOrStereoIsAccepted)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::create5point1(), Set::create5point1(), false},
        {Set::quadraphonic(), Set::quadraphonic(), false},
        {Set::disabled(), Set::disabled(), false},
        {Set::disabled(), Set::stereo(), false},
    };
    // One processor serves all cases, because the question does not apply the layout it asks
    // about.
    BreloProcessor p;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(p.isBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
    // With both bus lists empty there is no main bus to compare, and the answer still has to be a
    // plain refusal.
    juce::AudioProcessor::BusesLayout none;
    EXPECT_FALSE(p.isBusesLayoutSupported(none)) << "no buses at all";
}

TEST(Identity, HostFacingProperties)
{
    BreloProcessor p;
    EXPECT_EQ(p.getName(), "AM-Brelo!");
    EXPECT_EQ(p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(0), "");
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    // No layout has been set here, so these are the default buses: stereo in and out.
    EXPECT_EQ(p.getTotalNumInputChannels(), 2);
    EXPECT_EQ(p.getTotalNumOutputChannels(), 2);
}
