#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace qv::webview
{
// The script that hands one event to the page's backend object. The payload travels as JSON text
// in a string and is read with JSON.parse there: evaluated as an object literal, a "__proto__" key
// in it would become the object's prototype. Without a payload the listeners get undefined.
std::string pageEventScript(std::string_view eventId, std::optional<std::string_view> json);

// A JavaScript string literal whose value is the given JSON text, made fit for JSON.parse
// (the framework's "\a" escape is not JSON and is written as "\u0007").
std::string jsonAsStringLiteral(std::string_view json);

// The payload of an event frame: the event's id and the script that delivers it.
struct PageEvent
{
    std::string id;
    std::string script;
};
std::string encodePageEvent(const PageEvent& event);
std::optional<PageEvent> decodePageEvent(std::string_view payload);

// Events that wait while the web process is still busy with an earlier one. Meter and status
// events carry a whole state, so a newer one replaces the one waiting (latest wins, in the newer
// one's place); the others keep their order. Past the limit the oldest waiting event is dropped,
// so a stalled web process cannot make the queue grow without end. One thread only.
class PageEventQueue
{
public:
    static constexpr size_t defaultLimit = 256;

    explicit PageEventQueue(size_t limit = defaultLimit) : maxEvents(limit < 1 ? 1 : limit) {}

    static bool latestWins(std::string_view eventId) { return eventId == "meter" || eventId == "status"; }

    void push(PageEvent event);
    std::optional<PageEvent> pop();
    size_t size() const { return events.size(); }
    // Events dropped for the limit (not counting replaced ones).
    size_t dropped() const { return droppedCount; }

private:
    const size_t maxEvents;
    std::deque<PageEvent> events;
    size_t droppedCount = 0;
};
} // namespace qv::webview
