/*
 * Drives the processor from a test by running the message loop until the state it reports through
 * view() is the expected one. StudioEnvironment sets the portal address and empties the token
 * store, then signIn() and goLive() issue requests and wait for their results.
 */
#include "tests/support/Studio.h"

#include "portal/TokenStore.h"
#include "tests/support/MessageLoop.h"

#include <cstdlib>

StudioEnvironment::StudioEnvironment(const std::string& origin)
{
    setenv("QVBRELO_BASE", origin.c_str(), 1);
    TokenStore::clear();
}

Studio::Studio() = default;

Studio::~Studio()
{
    // Leave the shared keyring as we found it: other tests start signed out.
    TokenStore::clear();
}

void Studio::pump(int ms)
{
    messageloop::pumpFor(ms);
}

bool Studio::until(const std::function<bool()>& done, int timeoutMs)
{
    return messageloop::pumpUntil(done, timeoutMs);
}

bool Studio::signIn(const std::string& email)
{
    // Each wait needs both the phase and a cleared busy flag, so the next request is not made
    // while the view still reports work.
    if (!until([&] { return processor.view().phase == SignInPhase::SignedOut && !processor.view().busy; }))
        return false;
    processor.requestCode(email);
    if (!until([&] { return processor.view().phase == SignInPhase::CodeSent && !processor.view().busy; }))
        return false;
    processor.verifyCode(portal.outboxCode(email));
    return until([&] { return processor.view().phase == SignInPhase::SignedIn && !processor.view().busy; });
}

bool Studio::goLive(const juce::String& name)
{
    processor.setName(name);
    // Read before streaming starts, so a copy made at once still counts: if it was 2, the wait
    // needs a different number.
    const int copied = processor.view().copied;
    processor.setStreaming(true);
    return until(
        [&]
        {
            const auto v = processor.view();
            return v.copied != copied && v.net == LinkState::Connected;
        });
}

std::string Studio::roomId() const
{
    const auto url = processor.view().url;
    return url.fromLastOccurrenceOf("/", false, false).toStdString();
}

juce::String Studio::clipboardSeenByOthers()
{
    return messageloop::runProgram({"xclip", "-o", "-selection", "clipboard"}, 10000);
}
