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

// One event for the page: its id and its JSON payload, if any.
struct PageEvent
{
    std::string id;
    std::optional<std::string> json;
};
// The script that delivers the event (pageEventScript of its id and payload).
std::string pageEventScript(const PageEvent& event);
// The payload of an event frame.
std::string encodePageEvent(const PageEvent& event);
std::optional<PageEvent> decodePageEvent(std::string_view payload);

// Two meter payloads as one: the windows of `later` appended to those of `earlier`, the newest
// `maxWindows` kept, at `later`'s rate. Nothing when either is not a meter object as the editor
// writes it, or when the rates differ (windows of two rates cannot share one batch).
std::optional<std::string> mergeMeterPayloads(std::string_view earlier, std::string_view later,
                                              size_t maxWindows);

// Events that wait while the web process is still busy with an earlier one. A meter event joins the
// one waiting, its windows appended (the page runs its ballistics on every window); a status event
// carries the whole state, so a newer one replaces the one waiting, in the newer one's place. No
// other event is ever dropped: the merging alone bounds the queue while the page stalls, since only
// meter and status arrive without end. One thread only.
class PageEventQueue
{
public:
    // As many windows as the processor's meter ring holds: older ones are gone anyway.
    static constexpr size_t maxMeterWindows = 1024;

    void push(PageEvent event);
    std::optional<PageEvent> pop();
    size_t size() const { return events.size(); }

private:
    std::deque<PageEvent> events;
};
} // namespace qv::webview
