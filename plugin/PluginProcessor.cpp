/*
 * Builds and tears down the plug-in instance and answers the host's fixed questions about it.
 * Construction sizes the capture ring, queues restoreSignIn on the portal worker and starts the 5
 * Hz timer; destruction stops the timer and the stream before it drains the two pools. In between,
 * the host saves and restores the broadcast name and format as XML, and nowMs supplies the time
 * for the chat's expiry.
 */
#include "plugin/PluginProcessor.h"

#include "editor/PluginEditor.h"

#include <chrono>

namespace
{
constexpr const char* kStateTag = "QVBRELO";
constexpr int kNameLimit = 80;
} // namespace

BreloProcessor::BreloProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread("QV-Brelo net")
{
    captureBuffer.assign(2 * kCaptureFrames, 0.0f);
    // A mask can replace the modulo because the frame count is a power of two: 131073 & 131071
    // gives slot 1.
    captureMask = kCaptureFrames - 1;
    captureWrite.store(0);
    captureRead.store(0);

    portalWorker.addJob([this] { restoreSignIn(); });
    startTimerHz(5);
}

BreloProcessor::~BreloProcessor()
{
    stopTimer();
    linkWanted = false;
    // Joins the encode thread and queues the link's blocking stop, so it has to come before
    // linkStopper is drained.
    stopStream();
    // A stop job still running gets its time (its close handshake is bounded well below this);
    // jobs not started are dropped (releasing the last owner of a link stops it anyway). A portal
    // job is told to exit, which cancels its request or its secure-store call, so it ends within
    // the bound and no pool thread is ever killed.
    linkStopper.removeAllJobs(false, 15000);
    portalWorker.removeAllJobs(true, 10000);
}

const juce::String BreloProcessor::getName() const
{
    return "AM-Brelo!";
}

void BreloProcessor::releaseResources() {}

double BreloProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool BreloProcessor::acceptsMidi() const
{
    return false;
}

bool BreloProcessor::producesMidi() const
{
    return false;
}

bool BreloProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* BreloProcessor::createEditor()
{
    return new BreloEditor(*this);
}

bool BreloProcessor::hasEditor() const
{
    return true;
}

int BreloProcessor::getNumPrograms()
{
    return 1;
}

int BreloProcessor::getCurrentProgram()
{
    return 0;
}

void BreloProcessor::setCurrentProgram(int) {}

const juce::String BreloProcessor::getProgramName(int)
{
    return {};
}

void BreloProcessor::changeProgramName(int, const juce::String&) {}

bool BreloProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto in =
        layouts.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.getMainInputChannelSet();
    const auto out =
        layouts.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.getMainOutputChannelSet();
    // A missing bus counts as disabled, so two missing ones match here but fail the mono-or-stereo
    // test below.
    if (in != out)
        return false;
    return in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
}

void BreloProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    juce::XmlElement xml(kStateTag);
    xml.setAttribute("schema", 1);
    {
        std::lock_guard<std::mutex> lock(stateLock);
        xml.setAttribute("name", name);
    }
    xml.setAttribute("format", opus.load() ? "opus" : "lossless");
    copyXmlToBinary(xml, destination);
}

void BreloProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = getXmlFromBinary(data, sizeInBytes);
    // Foreign or unreadable data leaves the present name and format untouched.
    if (xml == nullptr || !xml->hasTagName(kStateTag))
        return;

    // Stored before formatChanged is raised, so a thread that sees the flag also sees the new
    // format. Any word but opus, or none, means lossless.
    opus = xml->getStringAttribute("format") == "opus";
    formatChanged = true;

    juce::String restored;
    if (xml->hasAttribute("name"))
        restored = xml->getStringAttribute("name");
    else if (xml->hasAttribute("projectTitle"))
        restored = xml->getStringAttribute("projectTitle");

    std::lock_guard<std::mutex> lock(stateLock);
    name = restored.trim().substring(0, kNameLimit);
}

// Swap the clock before a chat closes: closedAtMs keeps the old clock's time, and expireChat would
// subtract it from the new one's.
void BreloProcessor::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

bool BreloProcessor::portalIdle()
{
    return portalWorker.getNumJobs() == 0;
}

long long BreloProcessor::nowMs() const
{
    if (clock)
        return clock();
    // Steady time, so a change to the system's wall clock neither shortens nor extends the chat's
    // hour.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new BreloProcessor();
}
