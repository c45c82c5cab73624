// The broadcast session: LIVE, rooms, the ingest link, names and formats, and the 5 Hz timer that
// polls the portal worker's results and the link's state.
#include "plugin/PluginProcessor.h"
#include "plugin/SystemClipboard.h"
#include "plugin/logic/LinkEnding.h"
#include "portal/PortalApi.h"

namespace
{
constexpr int kNameLimit = 80;
// setName() compares the notice with this text to know when to clear it.
const juce::String kNameFirst = "Name the broadcast first.";
const juce::String kSignedOutRemotely = "This computer was signed out. Sign in again.";
const juce::String kCannotStart = "Streaming could not start. Try again.";
} // namespace

void BreloProcessor::setStreaming(bool on)
{
    if (!on)
    {
        linkWanted = false;
        if (creating)
        {
            // The room still being made is ended when its result arrives.
            creating = false;
            ++createGen;
        }
        stopStream();
        closeChat(true);
        return;
    }

    // A key rejected before this press stops what it ran now, not the broadcast about to start (a
    // sign-in can follow the rejection within one timer tick).
    takeRemoteSignOut();
    if (onAir || linkWanted || creating)
        return;

    juce::String heldKey, heldName;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        heldKey = key;
        heldName = name;
    }
    if (heldKey.isEmpty())
    {
        signedOutLocally({});
        return;
    }
    if (heldName.isEmpty())
    {
        setNotice(kNameFirst, true);
        return;
    }

    rateChanged = false;
    formatChanged = false;
    encoder.setTrack(opus.load() ? qvbrelo::Track::Opus : qvbrelo::Track::Flac);
    const double rate = hostRate.load();
    if (!(rate > 0.0) || !encoder.prepare(rate))
    {
        setNotice("Host audio has not started yet.", true);
        return;
    }
    preparedRate = rate;
    setNotice({}, false);

    creating = true;
    const int gen = ++createGen;
    portalWorker.addJob(
        [this, heldKey, heldName, gen]
        {
            notePortalSetting();
            const auto room = PortalApi::createRoom(heldKey, heldName);
            std::lock_guard<std::mutex> lock(stateLock);
            created = Created{gen, heldName, room.status, room.id, room.url, room.message};
            portalCause = room.cause;
        });
}

void BreloProcessor::roomCreated()
{
    std::optional<Created> result;
    juce::String heldKey;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // Swapping with an empty optional takes the result out, so it is handled once.
        result.swap(created);
        heldKey = key;
    }
    if (!result)
        return;

    // The number matters when LIVE is switched off and on during a request. On gives 4, off 5, on
    // again 6: creating is true once more, but the result numbered 4 is still refused.
    if (!creating || result->gen != createGen)
    {
        // Nobody will use this room any more: do not leave it open on the portal.
        if (result->status == 200)
        {
            const auto id = result->id;
            portalWorker.addJob([heldKey, id] { PortalApi::endRoom(heldKey, id); });
        }
        return;
    }

    creating = false;
    if (result->status == 200)
    {
        roomId = result->id;
        roomUrl = result->url;
        {
            std::lock_guard<std::mutex> lock(stateLock);
            // Records the name the portal already has, so the rename below sends something only if
            // the name was edited while the room was being made.
            portalName = result->name;
        }
        // Comes before renameLater(), which does nothing while the chat is closed.
        openChat();
        renameLater();
        if (roomUrl.isNotEmpty())
        {
            qvbrelo::copyToSystemClipboard(roomUrl);
            ++copiedCount;
        }
        linkRoom = roomId;
        linkKey = heldKey;
        // A new link waits until the old ones have stopped; the timer begins it once the count is
        // back to 0.
        if (stoppingLinks.load() > 0)
            linkWanted = true;
        else
            beginLink();
        return;
    }

    // A 401 signs out whatever the message. Otherwise the portal's own text wins over the fixed
    // ones, and any status not named here reads as no connection.
    if (result->status == 401)
        signedOutLocally(kSignedOutRemotely);
    else if (result->message.isNotEmpty())
        setNotice(result->message, true);
    else if (result->status == 403)
        setNotice("No Brelo access on this account.", true);
    else if (result->status == 400)
        setNotice("Check the broadcast name.", true);
    else
        setNotice("No connection. Try again.", true);
}

void BreloProcessor::beginLink()
{
    notePortalSetting();
    link = std::make_unique<BreloLink>();
    link->start(linkRoom.toStdString(), linkKey.toStdString(), encoder.helloJson(qvbrelo::kVersion));
    onAir = true;
    if (!startThread())
    {
        // Without the encode thread nothing would ever reach the listeners: never show it on air.
        stopStream();
        closeChat(true);
        setNotice(kCannotStart, true);
    }
}

void BreloProcessor::stopStream()
{
    onAir = false;
    // Never kill the thread: it may hold the link's locks. A pass is short (at most one second of
    // silence), so waiting past the 2000 ms mark only happens if the machine is starved.
    signalThreadShouldExit();
    // Wakes run() from its wait between passes.
    notify();
    if (!waitForThreadToExit(2000))
        waitForThreadToExit(-1);
    if (link == nullptr)
        return;

    // Needs the link, so it comes before the move below leaves it null. The encode thread has
    // ended by now.
    pumpChat();
    link->requestStop();
    // Shared because the pool takes a std::function, whose callable must be copyable; a unique_ptr
    // capture is not.
    std::shared_ptr<BreloLink> stopping(std::move(link));
    // Raised before the job is queued, so the timer cannot read 0 while a stop is still pending.
    ++stoppingLinks;
    linkStopper.addJob(
        [this, stopping]() mutable
        {
            stopping->stop();
            // The job lets go of the link before lowering the count that allows the next one to
            // begin.
            stopping.reset();
            --stoppingLinks;
        });
}

void BreloProcessor::setName(const juce::String& text)
{
    const auto trimmed = text.trim().substring(0, kNameLimit);
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (trimmed == name)
            return;
        name = trimmed;
        // Only the notice that a name answers is cleared; others stay.
        if (notice == kNameFirst)
            notice.clear();
    }
    // Called outside the lock: a host may respond by saving state, and getStateInformation() takes
    // the same non-recursive mutex.
    updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
    renameLater();
}

void BreloProcessor::renameLater()
{
    if (roomId.isEmpty() || !chatOpen)
        return;
    const auto room = roomId;
    portalWorker.addJob(
        [this, room]
        {
            // Key and name are read when the job runs, not when it is queued. If three quick edits
            // queue three jobs before the first runs, that one sends the newest name and the
            // others find it equal to portalName and return.
            juce::String heldKey, heldName;
            {
                std::lock_guard<std::mutex> lock(stateLock);
                heldKey = key;
                heldName = name;
                if (heldKey.isEmpty() || heldName.isEmpty() || heldName == portalName)
                    return;
                portalName = heldName;
            }
            PortalApi::renameRoom(heldKey, room, heldName);
        });
}

void BreloProcessor::setFormat(bool useOpus)
{
    if (opus.exchange(useOpus) == useOpus)
        return;
    // Raised after the new value is stored, so run() cannot take the flag and then read the old
    // format.
    formatChanged = true;
    updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
}

void BreloProcessor::takeRemoteSignOut()
{
    if (!remoteSignOut.exchange(false))
        return;
    linkWanted = false;
    if (creating)
    {
        creating = false;
        ++createGen;
    }
    stopStream();
    closeChatLocally();
}

void BreloProcessor::timerCallback()
{
    takeRemoteSignOut();

    roomCreated();

    if (linkWanted && stoppingLinks.load() == 0)
    {
        linkWanted = false;
        beginLink();
    }

    expireChat();
    expireSettingNote();

    if (!onAir || link == nullptr)
        return;
    pumpChat();
    const auto ending = endingFor(link->currentState());
    if (!ending)
        return;
    stopStream(); // clears onAir, so each ending is acted on once
    if (ending->endsRoom)
        closeChat(true);
    else
        closeChatLocally();
    if (ending->signsOut)
        signedOutLocally(ending->notice);
    else
        setNotice(ending->notice, ending->isError);
}
