#pragma once

#include "plugin/PluginProcessor.h"

// Reaches the processor's private state the way the session and the encode thread do, so tests
// can put it on air without a portal and look at the ring counters.
struct BreloProcessorTestAccess
{
    explicit BreloProcessorTestAccess(BreloProcessor& p) : processor(p) {}

    void setOnAir(bool on) { processor.onAir = on; }
    uint64_t written() const { return processor.captureWrite.load(); }
    uint64_t read() const { return processor.captureRead.load(); }
    void consume(uint64_t frames) { processor.captureRead += frames; }
    float ringSample(uint64_t frame, int channel) const
    {
        return processor.captureBuffer[2 * (frame & processor.captureMask) + static_cast<uint64_t>(channel)];
    }
    float envelope(int channel) const
    {
        return channel == 0 ? processor.detectorL.envelope : processor.detectorR.envelope;
    }
    bool formatChanged() const { return processor.formatChanged.load(); }
    void clearFormatChanged() { processor.formatChanged = false; }
    bool opus() const { return processor.opus.load(); }
    bool rateChanged() const { return processor.rateChanged.load(); }
    double hostRate() const { return processor.hostRate.load(); }
    juce::String name() const
    {
        std::lock_guard<std::mutex> lock(processor.stateLock);
        return processor.name;
    }
    void tick() { processor.timerCallback(); }
    // The test then runs the session's ticks itself, one at a time.
    void stopTicks() { processor.stopTimer(); }

    // Room chat without a portal: a room as if just created, and an idle link whose queue we fill.
    void openRoom(const juce::String& id)
    {
        processor.roomId = id;
        processor.openChat();
    }
    void installIdleLink() { processor.link = std::make_unique<BreloLink>(); }
    void pushRoomMessage(const std::string& text) { processor.link->chat.push(text); }
    void pump() { processor.pumpChat(); }
    void closeChat(bool endOnPortal) { processor.closeChat(endOnPortal); }
    int roomEnds() const { return processor.roomEnds; }
    int chatTotal() const { return processor.chatTotal; }
    size_t chatHeld() const { return processor.chat.size(); }

    // Starts the encode thread from outside, so that the session's own start fails as it does when
    // the system cannot make a thread (a running juce::Thread refuses a second start).
    bool occupyEncodeThread() { return processor.startThread(); }
    void beginLink(const juce::String& room, const juce::String& deviceKey)
    {
        processor.linkRoom = room;
        processor.linkKey = deviceKey;
        processor.beginLink();
    }
    bool onAir() const { return processor.onAir.load(); }

    // Going on air in separate steps, so a test can have the link connected before the encode
    // thread's first pass. prepareEncoder does what going live does before the room is created.
    bool prepareEncoder()
    {
        processor.rateChanged = false;
        processor.encoder.setTrack(processor.opus.load() ? qvbrelo::Track::Opus : qvbrelo::Track::Flac);
        const double rate = processor.hostRate.load();
        if (!processor.encoder.prepare(rate))
            return false;
        processor.preparedRate = rate;
        return true;
    }
    void startLink(const std::string& room, const std::string& deviceKey)
    {
        processor.link = std::make_unique<BreloLink>();
        processor.link->start(room, deviceKey, processor.encoder.helloJson(qvbrelo::kVersion));
    }
    bool startEncodeThread()
    {
        processor.onAir = true;
        return processor.startThread();
    }
    void stopStream() { processor.stopStream(); }
    BreloLink& link() { return *processor.link; }
    bool hasLink() const { return processor.link != nullptr; }

    BreloProcessor& processor;
};
