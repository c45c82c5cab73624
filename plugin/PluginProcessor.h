#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "link/BreloLink.h"
#include "stream/BreloEncoder.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qvbrelo
{
// One constant for the VST3 class version, the hello message and the editor's initState.
inline constexpr const char* kVersion = "0.1.6";
} // namespace qvbrelo

// The plug-in instance: passes audio through, meters it, and while on air captures it for the
// encode-and-send thread (itself, as a juce::Thread). Owns sign-in, broadcast and chat state.
class BreloProcessor : public juce::AudioProcessor, private juce::Thread, private juce::Timer
{
public:
    // Meter windows handed to the editor, oldest first; the four vectors have equal length.
    struct MeterRead
    {
        std::vector<float> l, r, cl, cr;
        double rate = 200.0;
    };

    // One room-creation result, from the portal worker to the timer.
    struct Created
    {
        int gen = 0;
        juce::String name;
        int status = 0;
        juce::String id, url, message;
    };

    // The snapshot behind the page's status event.
    struct View
    {
        int phase = 0;
        bool busy = false;
        juce::String email, account, notice;
        bool noticeErr = false;
        juce::String name;
        bool streaming = false;
        int net = 0;
        int listeners = 0;
        bool opus = false;
        bool room = false;
        bool chatOpen = false;
        bool chatView = false;
        int unread = 0;
        int copied = 0;
        juce::String url;
    };

    // An incremental read of the room chat.
    struct ChatRead
    {
        int gen = 0;
        int total = 0;
        bool open = false;
        juce::Array<juce::var> items;
        int ends = 0;
    };

    // Milliseconds of a monotonic clock; replaceable so that hour-long expiries can be tested.
    using Clock = std::function<long long()>;

    BreloProcessor();
    ~BreloProcessor() override;

    // Only single precision is processed; the double-precision overloads keep the framework's default.
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Meter feed (message thread).
    void readMeter(MeterRead& out);

    // Sign-in (message thread).
    void requestCode(const juce::String& email);
    void verifyCode(const juce::String& code);
    void useAnotherEmail();
    void signOut();
    void refreshAccount();

    // Broadcast session (message thread).
    void setStreaming(bool on);
    void setName(const juce::String& text);
    void setFormat(bool useOpus);

    // Room chat and the UI snapshot (message thread).
    View view() const;
    ChatRead chatSince(int gen, int seen) const;
    void setChatView(bool visible);
    bool sendChat(const juce::String& text);

    // For tests and the headless studio: the clock behind the chat expiry.
    void setClock(Clock clock);

    // True when no portal request or secure-store call is queued or running (the headless studio
    // waits for the room to be ended before it exits).
    bool portalIdle();

private:
    // Encode-and-send thread.
    void run() override;
    void encodeAndSend(const float* frames, size_t count, std::vector<std::vector<uint8_t>>& out);

    // 5 Hz session timer.
    void timerCallback() override;
    void roomCreated();
    void beginLink();
    void stopStream();
    void renameLater();

    // Sign-in helpers.
    void restoreSignIn();
    void signedOutLocally(const juce::String& message);
    void setNotice(const juce::String& text, bool isError);
    void queueAccountCheck();
    void accountCheckJob();

    // Chat helpers.
    void closeChat(bool endOnPortal);
    void closeChatLocally();
    void pumpChat();
    void expireChat();
    void openChat();

    void meterBlock(const juce::AudioBuffer<float>& buffer);
    long long nowMs() const;

    // Clip-envelope detector of one channel.
    struct Detector
    {
        float attack = 1.0f;
        float release = 0.0f;
        float gain = 1.0f;
        float envelope = 0.0f;
    };

    static constexpr int kMeterSlots = 1024;
    static constexpr size_t kCaptureFrames = 131072;

    std::vector<float> captureBuffer;
    uint64_t captureMask = kCaptureFrames - 1;
    std::atomic<uint64_t> captureWrite{0};
    std::atomic<uint64_t> captureRead{0};
    qvbrelo::BreloEncoder encoder;
    std::unique_ptr<BreloLink> link;
    std::atomic<int32_t> stoppingLinks{0};
    std::atomic<bool> linkWanted{false};
    juce::String linkRoom;
    juce::String linkKey;
    std::atomic<double> hostRate{0.0};
    std::atomic<bool> rateChanged{false};
    std::atomic<bool> opus{false};
    std::atomic<bool> formatChanged{false};
    std::atomic<bool> onAir{false};
    std::atomic<bool> remoteSignOut{false};
    double preparedRate = 0.0;
    mutable std::mutex stateLock;
    int32_t phase = 0;
    int32_t busy = 0;
    juce::String key, email, account, notice;
    juce::String name;
    bool noticeErr = false;
    std::optional<Created> created;
    bool creating = false;
    int32_t createGen = 0;
    juce::String roomId, roomUrl, portalName;
    bool chatOpen = false, chatView = false;
    int64_t closedAtMs = 0;
    std::vector<juce::var> chat;
    int32_t chatGen = 0, chatTotal = 0, roomEnds = 0, unread = 0;
    int32_t copiedCount = 0;

    // Meter feed: slots are relaxed atomics because the editor may read the slot being rewritten.
    std::array<std::atomic<float>, kMeterSlots> peakL{}, peakR{}, clipL{}, clipR{};
    std::atomic<uint32_t> meterWritten{0};
    uint32_t meterCursor = 0;
    std::atomic<int32_t> windowLength{240};
    float windowPeakL = 0.0f, windowPeakR = 0.0f;
    float windowClipL = 0.0f, windowClipR = 0.0f;
    int32_t windowFill = 0;
    Detector detectorL, detectorR;

    Clock clock;
    juce::ThreadPool portalWorker{1};
    juce::ThreadPool linkStopper{1};

    friend struct BreloProcessorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BreloProcessor)
};
