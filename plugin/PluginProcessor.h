#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "link/BreloLink.h"
#include "link/PortalBase.h"
#include "plugin/logic/SignInPhase.h"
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
//
// Threads (docs/architecture.md has who starts and joins each one):
//   audio    the host's audio thread: processBlock; never locks, allocates or blocks
//   message  the framework's message thread: editor, timers, every control, construction and
//            destruction; hosts usually call prepareToPlay here too, while processing is stopped
//   encode   the encode-and-send thread ("QV-Brelo net", this object as a juce::Thread); runs only
//            between beginLink() and stopStream()
//   portal   the portalWorker pool's one thread: portal requests and secure-store calls
//   stopper  the linkStopper pool's one thread: the blocking stop of links no longer used
// No member is touched by the link's own threads: they publish through BreloLink's atomics and its
// chat queue, which the message thread polls.
class BreloProcessor : public juce::AudioProcessor, private juce::Thread, private juce::Timer
{
public:
    // Meter windows handed to the editor, oldest first; the four vectors have equal length.
    // Filled on the message thread.
    struct MeterRead
    {
        std::vector<float> l, r, cl, cr;
        double rate = 200.0;
    };

    // One room-creation result, from the portal worker to the timer (through `created`).
    struct Created
    {
        int gen = 0;
        juce::String name;
        int status = 0;
        juce::String id, url, message;
    };

    // The snapshot behind the page's status event; a copy, made and read on the message thread.
    struct View
    {
        SignInPhase phase = SignInPhase::Loading;
        bool busy = false;
        juce::String email, account, notice;
        bool noticeErr = false;
        juce::String name;
        bool streaming = false;
        LinkState net = LinkState::Idle;
        int listeners = 0;
        bool opus = false;
        bool room = false;
        bool chatOpen = false;
        bool chatView = false;
        int unread = 0;
        int copied = 0;
        juce::String url;
        // The last portal failure as PortalApi words it, for a terminal; never shown by the page.
        juce::String portalCause;
    };

    // An incremental read of the room chat; a copy, made and read on the message thread.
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

    // Message thread (the host creates and destroys the instance there).
    BreloProcessor();
    ~BreloProcessor() override;

    // Only single precision is processed; the double-precision overloads keep the framework's default.
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    // Host-facing properties: constants, so any thread may ask.
    const juce::String getName() const override;
    // The host, while processing is stopped (usually on its message thread).
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    // Audio thread only: no lock, no allocation, no blocking.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // Host-facing properties: constants, so any thread may ask.
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    // Message thread.
    juce::AudioProcessorEditor* createEditor() override;
    // Programs and editor presence: constants, so any thread may ask; the setters do nothing.
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    // Any thread (hosts use the message thread): `name` under stateLock, the format in atomics.
    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    // Any thread: reads only its argument.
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

    // For tests and the headless studio: the clock behind the chat expiry (message thread).
    void setClock(Clock clock);

    // True when no portal request or secure-store call is queued or running (the headless studio
    // waits for the room to be ended before it exits). Message thread.
    bool portalIdle();

private:
    // Encode-and-send thread.
    void run() override;
    void encodeAndSend(const float* frames, size_t count, std::vector<std::vector<uint8_t>>& out);

    // 5 Hz session timer and its steps (message thread).
    void timerCallback() override;
    void roomCreated();
    void beginLink();
    void stopStream();
    void renameLater();

    // Sign-in helpers. restoreSignIn and accountCheckJob run on the portal worker; signedOutLocally
    // and setNotice on the message thread or the portal worker (they take stateLock); the rest on the
    // message thread.
    void restoreSignIn();
    void signedOutLocally(const juce::String& message);
    // Message thread: a rejected key's stop (a running broadcast ends, its room is left to the portal).
    void takeRemoteSignOut();
    // signedOutLocally's two halves: the state (caller holds stateLock) and the keyring clear (queued
    // with no lock held).
    void forgetKeyLocked(const juce::String& message);
    void queueStoreClear();
    void setNotice(const juce::String& text, bool isError);
    void queueAccountCheck();
    void accountCheckJob();
    // Where a portal request or a link start needs the portal setting: a bad one, read for the
    // first time, becomes an ordinary notice (portal or message thread).
    void notePortalSetting();
    // That notice gives way once the status words it covers change (message thread).
    void expireSettingNote();

    // Chat helpers (message thread).
    void closeChat(bool endOnPortal);
    void closeChatLocally();
    void pumpChat();
    void expireChat();
    void openChat();

    void meterBlock(const juce::AudioBuffer<float>& buffer); // audio thread
    long long nowMs() const;                                 // message thread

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

    // Which threads touch each member, and what makes that safe. "Single owner" means exactly one
    // thread at a time, with the hand-over named; "stateLock" means read and written only under it.

    // Capture ring: single producer (audio), single consumer (encode). The slots are plain floats
    // ordered by the two counters' release/acquire; sized on the message thread at construction.
    std::vector<float> captureBuffer;
    uint64_t captureMask = kCaptureFrames - 1; // constant after construction; any thread reads
    std::atomic<uint64_t> captureWrite{0};     // atomic: written by audio, read by encode
    std::atomic<uint64_t> captureRead{0};      // atomic: written by encode, read by audio
    qvbrelo::BreloEncoder encoder;             // single owner: message while encode is stopped, else encode
    std::unique_ptr<BreloLink> link;           // message makes and drops it; encode uses it while on air
    std::atomic<int32_t> stoppingLinks{0};     // atomic: raised by message, lowered by stopper
    std::atomic<bool> linkWanted{false};       // atomic: message (set and taken by the timer)
    juce::String linkRoom;                     // message only
    juce::String linkKey;                      // message only
    std::atomic<double> hostRate{0.0};         // atomic: set by prepareToPlay; message and encode read
    std::atomic<bool> rateChanged{false};      // atomic flag: set by prepareToPlay, taken by encode
    std::atomic<bool> opus{false};             // atomic: message and state restore write, encode reads
    std::atomic<bool> formatChanged{false};    // atomic flag: set by setFormat or restore, taken by encode
    std::atomic<bool> onAir{false};            // atomic: written by message, read by audio
    std::atomic<bool> remoteSignOut{false};    // atomic flag: set by portal, taken by the message timer
    double preparedRate = 0.0;                 // single owner: message while encode is stopped, else encode
    mutable std::mutex stateLock;              // guards the members marked stateLock; never held over I/O
    int32_t phase = 0;                         // stateLock (message, portal); a SignInPhase, see readPhase
    int32_t busy = 0;                          // stateLock (message, portal)
    juce::String key, email, account, notice;  // stateLock (message, portal)
    juce::String name;                         // stateLock (message, portal, state save and restore)
    bool noticeErr = false;                    // stateLock (message, portal)
    juce::String portalCause;                  // stateLock (portal writes, message reads)
    juce::String settingNote;                  // stateLock: the setting's note while it is the notice
    juce::String settingNoteWords;             // stateLock: the status words it was first shown over
    qvbrelo::PortalSettingWatch portalSetting{QVBRELO_DEFAULT_BASE}; // locks itself (portal, message)
    std::optional<Created> created;           // stateLock: portal puts a result, the timer takes it
    bool creating = false;                    // message only
    int32_t createGen = 0;                    // message only
    juce::String roomId, roomUrl, portalName; // message only; portalName: stateLock (message, portal)
    bool chatOpen = false, chatView = false;  // message only
    int64_t closedAtMs = 0;                   // message only
    std::vector<juce::var> chat;              // message only (the link's chat queue is drained into it)
    // Message only.
    int32_t chatGen = 0, chatTotal = 0, roomEnds = 0, unread = 0;
    int32_t copiedCount = 0; // message only

    // Meter feed. The slots are relaxed atomics written by audio and read by message: the editor
    // may read the slot being rewritten, and meterWritten (release/acquire) says how far to read.
    std::array<std::atomic<float>, kMeterSlots> peakL{}, peakR{}, clipL{}, clipR{};
    std::atomic<uint32_t> meterWritten{0};  // atomic: written by audio, read by message
    uint32_t meterCursor = 0;               // message only (readMeter)
    std::atomic<int32_t> windowLength{240}; // atomic: set by prepareToPlay; audio and message read
    // Audio only; prepareToPlay resets them while the host does not process.
    float windowPeakL = 0.0f, windowPeakR = 0.0f;
    float windowClipL = 0.0f, windowClipR = 0.0f;
    int32_t windowFill = 0;
    Detector detectorL, detectorR;

    Clock clock; // message only (set before use, read by the chat expiry)
    // The pools lock themselves: jobs are queued from message and from portal (a job queuing the
    // next); each pool's one thread runs its jobs in queue order. The destructor drains both.
    juce::ThreadPool portalWorker{1};
    juce::ThreadPool linkStopper{1};

    friend struct BreloProcessorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BreloProcessor)
};
