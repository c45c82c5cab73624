// Sign-in: e-mailed code, device key in the secure store, account checks. Every portal request and
// secure-store call runs on the portal worker; results are published under stateLock and polled.
#include "plugin/PluginProcessor.h"
#include "plugin/StoreCancel.h"
#include "portal/PortalApi.h"
#include "portal/TokenStore.h"

namespace
{
const juce::String kNoConnection = "No connection. Try again.";
const juce::String kTooMany = "Too many tries. Wait a few minutes.";
const juce::String kSignedOutRemotely = "This computer was signed out. Sign in again.";

juce::String fromUtf8(const std::string& bytes)
{
    return juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size()));
}

std::string toUtf8(const juce::String& text)
{
    return text.toStdString();
}
} // namespace

// Shows a pending note about the portal setting as an ordinary notice, and keeps a copy in
// settingNote so that expireSettingNote can tell it from later messages. An empty note leaves the
// current notice alone. Clearing settingNoteWords makes the next expireSettingNote call record a
// fresh baseline.
void BreloProcessor::notePortalSetting()
{
    const auto note = portalSetting.takeNote();
    if (note.empty())
        return;
    std::lock_guard<std::mutex> lock(stateLock);
    notice = fromUtf8(note);
    noticeErr = false;
    settingNote = notice;
    settingNoteWords.clear();
}

// Removes the setting note once the state around it changes. The first call after a note stores
// phase, streaming and net as one string; a later call that finds another string clears the note.
// With "3|off|" and the net word stored, starting the stream gives "3|on|" and the note goes.
void BreloProcessor::expireSettingNote()
{
    const auto v = view();
    const juce::String words =
        juce::String(static_cast<int>(v.phase)) + "|" + (v.streaming ? "on" : "off") + "|" + toString(v.net);
    std::lock_guard<std::mutex> lock(stateLock);
    if (settingNote.isEmpty())
        return;
    // A newer message has replaced the note: only the tracking ends, and the newer notice stays.
    if (notice != settingNote)
        settingNote.clear();
    else if (settingNoteWords.isEmpty())
        settingNoteWords = words;
    else if (words != settingNoteWords)
    {
        notice.clear();
        settingNote.clear();
    }
}

// Shows SignedIn as soon as a stored key is found, before the portal has confirmed it; the queued
// accountCheckJob takes that back if the portal answers 401. Without a stored key the phase
// becomes SignedOut and no check is queued.
void BreloProcessor::restoreSignIn()
{
    notePortalSetting();
    const CancelStoreWhenJobExits store;
    const auto stored = fromUtf8(TokenStore::load(store.get()));
    {
        std::lock_guard<std::mutex> lock(stateLock);
        key = stored;
        writePhase(phase, stored.isNotEmpty() ? SignInPhase::SignedIn : SignInPhase::SignedOut);
        if (stored.isEmpty())
            return;
        // Raised under the same lock as the phase, so a poller does not see the new phase as idle
        // before the check has run. accountCheckJob lowers it again.
        ++busy;
    }
    portalWorker.addJob([this] { accountCheckJob(); });
}

// Does nothing while other work is counted in busy. The test and the increment share one lock, so
// two quick calls cannot both queue a request. A failure leaves phase and email as they were, so a
// code mailed earlier can still be typed.
void BreloProcessor::requestCode(const juce::String& typed)
{
    const auto address = typed.trim().toLowerCase();
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (busy > 0)
            return;
        ++busy;
        notice.clear();
    }
    portalWorker.addJob(
        [this, address]
        {
            notePortalSetting();
            juce::String cause;
            const int status = PortalApi::requestCode(address, &cause);
            // Taken only after the blocking request, so pollers are not held up by a slow portal.
            std::lock_guard<std::mutex> lock(stateLock);
            --busy;
            portalCause = cause;
            if (status == 200)
            {
                email = address;
                writePhase(phase, SignInPhase::CodeSent);
                notice.clear();
                noticeErr = false;
                return;
            }
            // Everything but 429 and 400 reads as a lost connection here, including status 0 and
            // server errors such as 503; portalCause keeps the detail.
            notice = status == 429   ? kTooMany
                     : status == 400 ? juce::String("Check the email address.")
                                     : kNoConnection;
            noticeErr = true;
        });
}

// Works only in phase CodeSent, with the address that requestCode stored after the portal accepted
// it.
void BreloProcessor::verifyCode(const juce::String& typed)
{
    juce::String address;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (busy > 0 || readPhase(phase) != SignInPhase::CodeSent)
            return;
        ++busy;
        address = email;
        notice.clear();
    }
    // Spaces and dashes from a pasted code are dropped: "123 456" becomes "123456".
    const auto digits = typed.retainCharacters("0123456789");
    portalWorker.addJob(
        [this, address, digits]
        {
            notePortalSetting();
            const auto answer = PortalApi::verify(address, digits, juce::SystemStats::getComputerName());
            {
                std::lock_guard<std::mutex> lock(stateLock);
                portalCause = answer.cause;
            }
            // A 200 without a key is not a sign-in; it falls through to the error notices below.
            if (answer.status == 200 && answer.key.isNotEmpty())
            {
                const CancelStoreWhenJobExits store;
                // Saved before stateLock is taken, because the store may wait on an unlock prompt.
                // If saving fails, the key still serves from memory, but a later load will not
                // find it.
                const bool saved = TokenStore::save(toUtf8(answer.key), store.get());
                {
                    std::lock_guard<std::mutex> lock(stateLock);
                    --busy;
                    key = answer.key;
                    account = answer.email.isNotEmpty() ? answer.email : address;
                    writePhase(phase, SignInPhase::SignedIn);
                    notice = saved
                                 ? juce::String()
                                 : juce::String("Signed in, but the key could not be saved in the Keychain.");
                    noticeErr = !saved;
                    // Cancels out the decrement above within one lock: the count passes from this
                    // job to the account check without a visible gap.
                    ++busy;
                }
                portalWorker.addJob([this] { accountCheckJob(); });
                return;
            }
            std::lock_guard<std::mutex> lock(stateLock);
            --busy;
            if (answer.status == 429)
                notice = kTooMany;
            else if (answer.status == 401)
                notice = "That code didn't work. Check it or send a new one.";
            else if (answer.message.isNotEmpty())
                notice = answer.message;
            else
                notice = kNoConnection;
            noticeErr = true;
        });
}

// Steps back only from CodeSent, so a computer that is already signed in stays so. The stored
// email remains, but verifyCode refuses it outside CodeSent.
void BreloProcessor::useAnotherEmail()
{
    std::lock_guard<std::mutex> lock(stateLock);
    if (readPhase(phase) == SignInPhase::CodeSent)
        writePhase(phase, SignInPhase::SignedOut);
    notice.clear();
}

void BreloProcessor::signOut()
{
    setStreaming(false);
    // The empty message leaves no notice and no error flag.
    signedOutLocally({});
}

void BreloProcessor::refreshAccount()
{
    queueAccountCheck();
}

// Unlike requestCode, this does not refuse while busy: busy is a count, so several checks may be
// queued and each job takes back its own share.
void BreloProcessor::queueAccountCheck()
{
    {
        std::lock_guard<std::mutex> lock(stateLock);
        ++busy;
    }
    portalWorker.addJob([this] { accountCheckJob(); });
}

// The caller must have raised busy by one; each way out of this job lowers it exactly once. The
// request uses a copy of the key, so stateLock is free while the portal answers.
void BreloProcessor::accountCheckJob()
{
    notePortalSetting();
    juce::String held;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        held = key;
    }
    if (held.isEmpty())
    {
        // Another instance may have signed this computer in meanwhile.
        const CancelStoreWhenJobExits store;
        held = fromUtf8(TokenStore::load(store.get()));
        std::lock_guard<std::mutex> lock(stateLock);
        key = held;
        // A user who is about to type a code keeps that page, even though a key is now held.
        if (held.isNotEmpty() && readPhase(phase) != SignInPhase::CodeSent)
            writePhase(phase, SignInPhase::SignedIn);
        if (held.isEmpty())
        {
            --busy;
            // Only Loading is resolved to SignedOut; CodeSent survives a lookup that finds no key.
            if (readPhase(phase) == SignInPhase::Loading)
                writePhase(phase, SignInPhase::SignedOut);
            return;
        }
    }

    int status = 0;
    juce::String cause;
    const auto address = PortalApi::account(held, &status, &cause);
    {
        std::lock_guard<std::mutex> lock(stateLock);
        portalCause = cause;
    }
    // Only 401 discards the key. Status 0 or 503, for example, says nothing about the key, so it
    // stays and just a notice appears.
    if (status == 401)
    {
        {
            // One step for the pollers: never "not busy" while still showing the rejected key.
            std::lock_guard<std::mutex> lock(stateLock);
            --busy;
            remoteSignOut = true;
            forgetKeyLocked(kSignedOutRemotely);
        }
        // Its keyring clear is queued ahead of any sign-in the user starts now.
        queueStoreClear();
        return;
    }
    std::lock_guard<std::mutex> lock(stateLock);
    --busy;
    if (status == 200)
    {
        // The notice is left alone, so a warning from verifyCode that the key could not be saved
        // survives this check.
        account = address;
        return;
    }
    notice = kNoConnection;
    noticeErr = true;
}

// Memory is cleared at once, while the store is cleared later on the worker, so the caller does
// not wait for it.
void BreloProcessor::signedOutLocally(const juce::String& message)
{
    {
        std::lock_guard<std::mutex> lock(stateLock);
        forgetKeyLocked(message);
    }
    queueStoreClear();
}

// The caller must hold stateLock. It is a std::mutex, which the same thread cannot lock twice, so
// this method does not take it itself.
void BreloProcessor::forgetKeyLocked(const juce::String& message)
{
    key.clear();
    account.clear();
    writePhase(phase, SignInPhase::SignedOut);
    notice = message;
    noticeErr = message.isNotEmpty();
}

void BreloProcessor::queueStoreClear()
{
    // The job captures nothing, so it needs neither the processor's state nor stateLock.
    portalWorker.addJob(
        []
        {
            const CancelStoreWhenJobExits store;
            TokenStore::clear(store.get());
        });
}

void BreloProcessor::setNotice(const juce::String& text, bool isError)
{
    std::lock_guard<std::mutex> lock(stateLock);
    notice = text;
    noticeErr = isError;
}
