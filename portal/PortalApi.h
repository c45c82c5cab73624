#pragma once

#include <juce_core/juce_core.h>

// Blocking client of the portal's JSON interface. No state: every call makes one request and
// returns the HTTP status (0 when no answer arrived) with the few fields the caller needs, and
// the cause of a failure in words for a terminal ("<portal>: certificate not trusted",
// "<portal>: HTTP 503 <the portal's message>"), empty on success. The plug-in's own notices never
// show it.
class PortalApi
{
public:
    PortalApi() = delete;

    struct Verify
    {
        int status = 0;
        juce::String key;
        juce::String email;
        juce::String message;
        juce::String cause;
    };

    struct Room
    {
        int status = 0;
        juce::String id;
        juce::String url;
        juce::String message;
        juce::String cause;
    };

    // QVBRELO_BASE without its trailing slashes when set and not empty, else the user's portal
    // setting (~/.config/am-brelo/portal.url) when it holds a URL, else the build's default.
    static juce::String baseUrl();
    // Why the user's portal setting was ignored, for the page's status; empty when it was not.
    static juce::String baseNote();

    static int requestCode(const juce::String& email, juce::String* cause = nullptr);
    static Verify verify(const juce::String& email, const juce::String& code, const juce::String& name);
    // The account's address when the status is 200, else empty; the status goes to `status` if given.
    static juce::String account(const juce::String& key, int* status = nullptr,
                                juce::String* cause = nullptr);
    static Room createRoom(const juce::String& key, const juce::String& name);
    static int endRoom(const juce::String& key, const juce::String& id, juce::String* cause = nullptr);
    static int renameRoom(const juce::String& key, const juce::String& id, const juce::String& name,
                          juce::String* cause = nullptr);

private:
    static juce::var postJson(const juce::String& path, const juce::var& body, int& status,
                              const juce::String& key, juce::String* cause);
    static juce::var nameBody(const juce::String& name);
};
