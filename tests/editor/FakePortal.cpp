/*
 * Serves canned HTTP answers from one worker thread, which takes connections one after another: it
 * reads a request, records it, sends the same JSON whatever was asked and drops the connection.
 * The list of seen requests is shared with the caller's thread, so both sides take the lock.
 */
#include "tests/editor/FakePortal.h"

FakePortal::FakePortal(juce::String accountEmail) : email(std::move(accountEmail))
{
    listener.createListener(0, "127.0.0.1");
    port = listener.getBoundPort();
    worker = std::thread([this] { serve(); });
}

FakePortal::~FakePortal()
{
    // Set before the close, so that the worker finds it once its wait ends.
    stopping = true;
    listener.close();
    worker.join();
}

juce::StringArray FakePortal::requests() const
{
    std::lock_guard guard(lock);
    return seen;
}

void FakePortal::serve()
{
    while (!stopping)
    {
        std::unique_ptr<juce::StreamingSocket> client(listener.waitForNextConnection());
        if (client == nullptr)
            continue;
        answer(*client);
    }
}

void FakePortal::answer(juce::StreamingSocket& client)
{
    juce::MemoryBlock request;
    char chunk[4096];
    int headerEnd = -1;
    int contentLength = 0;
    while (client.waitUntilReady(true, 5000) == 1)
    {
        const int got = client.read(chunk, sizeof chunk, false);
        if (got <= 0)
            break;
        request.append(chunk, static_cast<size_t>(got));
        const juce::String text = request.toString();
        if (headerEnd < 0 && (headerEnd = text.indexOf("\r\n\r\n")) >= 0)
        {
            const juce::String lower = text.substring(0, headerEnd).toLowerCase();
            contentLength = lower.fromFirstOccurrenceOf("content-length:", false, false).getIntValue();
        }
        // With the blank line at 60 and a length of 20, the request is complete at 84 bytes;
        // without a length header it ends at the blank line.
        if (headerEnd >= 0 && static_cast<int>(request.getSize()) >= headerEnd + 4 + contentLength)
            break;
    }
    const juce::String text = request.toString();
    {
        // Recorded before the reply goes out, so a client that has its answer finds its request
        // listed.
        std::lock_guard guard(lock);
        seen.add(text.upToFirstOccurrenceOf("\r\n", false, false) + " " +
                 text.fromFirstOccurrenceOf("\r\n\r\n", false, false));
    }
    const juce::String body = "{\"key\":\"test-device-key\",\"email\":\"" + email + "\",\"name\":\"\"}";
    const juce::String response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  juce::String(body.getNumBytesAsUTF8()) + "\r\nConnection: close\r\n\r\n" +
                                  body;
    client.write(response.toRawUTF8(), static_cast<int>(response.getNumBytesAsUTF8()));
}
