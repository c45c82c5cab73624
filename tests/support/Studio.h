#pragma once

#include "plugin/PluginProcessor.h"
#include "tests/support/HostThread.h"
#include "tests/support/PortalProcess.h"

#include <functional>

// Set before the processor is made: its start-up job reads the keyring and the portal address.
struct StudioEnvironment
{
    explicit StudioEnvironment(const std::string& origin);
};

// A reference portal service, a processor pointed at it, and the message loop that drives the
// processor's timer: the studio side of an end-to-end test.
class Studio
{
public:
    Studio();
    ~Studio();

    // Runs the message loop until the condition holds or the time runs out.
    bool until(const std::function<bool()>& done, int timeoutMs = 15000);
    void pump(int ms);

    bool signIn(const std::string& email = "studio@example.com");
    // Presses LIVE and waits for the room's link to reach the clipboard and the link to connect.
    bool goLive(const juce::String& name = "Evening session");
    std::string roomId() const; // from the listening link
    // The X clipboard as another program reads it, while the message loop answers for its owner.
    juce::String clipboardSeenByOthers();

    portaltest::PortalProcess portal;
    StudioEnvironment environment{portal.origin()};
    BreloProcessor processor;
};
