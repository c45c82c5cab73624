/*
 * Carries named events with optional JSON payloads towards a web page: as script that calls the
 * page's JUCE backend, as a flat text form that can be decoded again, and through a queue that
 * holds them until they are popped. The queue keeps its backlog small by folding a new meter batch
 * into the waiting one, which means parsing both payloads, joining their arrays and writing the
 * result back as JSON. Push and pop take no lock, so calls from several threads must be serialised
 * by the caller.
 */
#include "editor/webview/PageEvents.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <vector>

namespace qv::webview
{
namespace
{
// A JavaScript string literal whose value is the text; pure ASCII when the text is.
std::string stringLiteral(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and pass for
        // control characters; they are copied unchanged.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20 || c == 0x7f)
        {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
            out += code;
        }
        else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8)
        {
            // Line and paragraph separators end a string literal in older engines.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            // With the loop's own step this passes all three bytes of the separator, e2 80 a8 or
            // e2 80 a9.
            i += 2;
        }
        else
            out += static_cast<char>(c);
    }
    out += '"';
    return out;
}
} // namespace

// The page receives the JSON as text, not as an object, so its quotes and backslashes are escaped
// a second time: {"a":1} becomes "{\"a\":1}".
std::string jsonAsStringLiteral(std::string_view json)
{
    std::string clean;
    clean.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i)
    {
        // Backslashes only start escapes in JSON text: take each pair as one.
        if (json[i] == '\\' && i + 1 < json.size())
        {
            clean += json[i + 1] == 'a' ? std::string_view("\\u0007") : json.substr(i, 2);
            ++i;
        }
        else
            clean += json[i];
    }
    return stringLiteral(clean);
}

// The leading test makes the script do nothing where the page has no __JUCE__ object. Without a
// payload the call gets the id as its sole argument.
std::string pageEventScript(std::string_view eventId, std::optional<std::string_view> json)
{
    std::string script = "window.__JUCE__&&window.__JUCE__.backend.emitByBackend(" + stringLiteral(eventId);
    if (json.has_value())
    {
        script += ',';
        script += jsonAsStringLiteral(*json);
    }
    script += ");";
    return script;
}

std::string pageEventScript(const PageEvent& event)
{
    if (event.json)
        return pageEventScript(event.id, std::string_view(*event.json));
    return pageEventScript(event.id, std::nullopt);
}

// The id, a line break, then '+' and the JSON text, or '-' when there is no payload.
std::string encodePageEvent(const PageEvent& event)
{
    return event.id + '\n' + (event.json ? '+' + *event.json : std::string("-"));
}

std::optional<PageEvent> decodePageEvent(std::string_view payload)
{
    const size_t cut = payload.find('\n');
    // The first line break ends the id, and at least one character must follow it, which makes
    // reading rest[0] below valid. An empty payload is still distinct from none: '+' alone gives
    // empty JSON text, '-' gives no JSON.
    if (cut == std::string_view::npos || cut + 1 >= payload.size())
        return std::nullopt;
    PageEvent event{std::string(payload.substr(0, cut)), std::nullopt};
    const auto rest = payload.substr(cut + 1);
    if (rest[0] == '+')
        event.json = std::string(rest.substr(1));
    else if (rest != "-")
        return std::nullopt;
    return event;
}

namespace
{
// The meter object as the editor writes it: a rate and four arrays of numbers, each value kept as
// its JSON text.
struct MeterPayload
{
    // Kept as text, so merging neither rounds nor reformats a number.
    std::string rate;
    std::vector<std::string> windows[4];
};

// The position here is also the index into MeterPayload::windows and into the reader's seen flags.
constexpr std::string_view meterArrays[4] = {"l", "r", "cl", "cr"};

// Accepts just the one object shape the meter uses, with keys in any order; an unknown key, a
// nested value or trailing text makes the read fail. It moves forward through the text once, so
// one reader serves one read.
class MeterReader
{
public:
    explicit MeterReader(std::string_view text) : in(text) {}

    std::optional<MeterPayload> read()
    {
        MeterPayload meter;
        // Slots 0 to 3 stand for the arrays, slot 4 for the rate.
        bool seen[5] = {};
        if (!take('{'))
            return std::nullopt;
        if (!take('}'))
            do
            {
                const auto key = string();
                if (!key || !take(':'))
                    return std::nullopt;
                if (*key == "rate")
                {
                    const auto value = number();
                    if (!value)
                        return std::nullopt;
                    meter.rate = *value;
                    seen[4] = true;
                    // In a do-while this jumps to the take(',') condition, so the next key is
                    // still read.
                    continue;
                }
                size_t which = 0;
                while (which < 4 && meterArrays[which] != *key)
                    ++which;
                if (which == 4 || !array(meter.windows[which]))
                    return std::nullopt;
                seen[which] = true;
            } while (take(','));
        else
            return std::nullopt;
        if (!take('}') || !atEnd())
            return std::nullopt;
        for (size_t i = 0; i < 5; ++i)
            if (!seen[i])
                return std::nullopt;
        // Equal lengths keep index k the same window in all four arrays, which joining and
        // trimming rely on.
        for (size_t i = 1; i < 4; ++i)
            if (meter.windows[i].size() != meter.windows[0].size())
                return std::nullopt;
        return meter;
    }

private:
    void blanks()
    {
        while (at < in.size() && (in[at] == ' ' || in[at] == '\t' || in[at] == '\n' || in[at] == '\r'))
            ++at;
    }
    // Skips blanks even when the character does not match; the position otherwise stays put, so
    // another token can be tried.
    bool take(char c)
    {
        blanks();
        if (at < in.size() && in[at] == c)
        {
            ++at;
            return true;
        }
        return false;
    }
    bool atEnd()
    {
        blanks();
        return at == in.size();
    }
    std::optional<std::string> string()
    {
        if (!take('"'))
            return std::nullopt;
        const size_t first = at;
        while (at < in.size() && in[at] != '"')
        {
            if (in[at] == '\\')
                return std::nullopt; // no meter key needs an escape
            ++at;
        }
        if (at == in.size())
            return std::nullopt;
        // The length is worked out before the position steps past the closing quote.
        return std::string(in.substr(first, at++ - first));
    }
    std::optional<std::string> number()
    {
        blanks();
        const size_t first = at;
        while (at < in.size() && (std::isdigit(static_cast<unsigned char>(in[at])) || in[at] == '-' ||
                                  in[at] == '+' || in[at] == '.' || in[at] == 'e' || in[at] == 'E'))
            ++at;
        if (at == first)
            return std::nullopt;
        // The run of number characters is returned as written and is not converted.
        return std::string(in.substr(first, at - first));
    }
    bool array(std::vector<std::string>& out)
    {
        if (!take('['))
            return false;
        // An empty array is valid; after a comma, though, a value must follow.
        if (take(']'))
            return true;
        do
        {
            auto value = number();
            if (!value)
                return false;
            out.push_back(std::move(*value));
        } while (take(','));
        return take(']');
    }

    std::string_view in;
    size_t at = 0;
};

std::string writeMeter(const MeterPayload& meter)
{
    std::string out = "{\"rate\":" + meter.rate;
    for (size_t i = 0; i < 4; ++i)
    {
        out += ",\"";
        out += meterArrays[i];
        out += "\":[";
        for (size_t k = 0; k < meter.windows[i].size(); ++k)
        {
            if (k > 0)
                out += ',';
            out += meter.windows[i][k];
        }
        out += ']';
    }
    out += '}';
    return out;
}
} // namespace

// Returns nothing when either payload cannot be read or the rates differ; the caller then has to
// choose which batch to keep.
std::optional<std::string> mergeMeterPayloads(std::string_view earlier, std::string_view later,
                                              size_t maxWindows)
{
    auto merged = MeterReader(earlier).read();
    auto newer = MeterReader(later).read();
    // Rates are compared as text, so 48000 and 48000.0 count as different.
    if (!merged || !newer || merged->rate != newer->rate)
        return std::nullopt;
    for (size_t i = 0; i < 4; ++i)
    {
        auto& windows = merged->windows[i];
        windows.insert(windows.end(), std::make_move_iterator(newer->windows[i].begin()),
                       std::make_move_iterator(newer->windows[i].end()));
        // Drops the oldest windows: with a limit of 4, three waiting and two newer make five, and
        // the first goes. All four arrays lose the same number, so they stay aligned.
        if (windows.size() > maxWindows)
            windows.erase(windows.begin(), windows.end() - static_cast<std::ptrdiff_t>(maxWindows));
    }
    return writeMeter(*merged);
}

// A merged meter event keeps the waiting one's place in the queue, whereas a new status removes
// the older one and joins at the back. Other events are queued in order and none is dropped.
void PageEventQueue::push(PageEvent event)
{
    if (event.id == "meter" && event.json)
    {
        // At most one meter event waits: the newer windows join it.
        const auto waiting = std::find_if(events.begin(), events.end(),
                                          [](const PageEvent& e) { return e.id == "meter" && e.json; });
        if (waiting != events.end())
        {
            // Also empty when either payload is unreadable; the waiting batch is then discarded
            // and the new one queued as it came.
            if (auto merged = mergeMeterPayloads(*waiting->json, *event.json, maxMeterWindows))
            {
                waiting->json = std::move(merged);
                return;
            }
            // A batch at another rate starts afresh: the page restarts its meter for a new rate.
            events.erase(waiting);
        }
    }
    else if (event.id == "status")
    {
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [](const PageEvent& waiting) { return waiting.id == "status"; }),
                     events.end());
    }
    events.push_back(std::move(event));
}
// Hands out the oldest event, or nothing when the queue is empty. Once popped, a meter event can
// no longer be merged into, so the next batch starts a new entry.
std::optional<PageEvent> PageEventQueue::pop()
{
    if (events.empty())
        return std::nullopt;
    PageEvent next = std::move(events.front());
    events.pop_front();
    return next;
}
} // namespace qv::webview
