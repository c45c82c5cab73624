/*
 * Turns an event into the script that delivers it to the page, packs that script for a frame, and
 * holds unpacked events until the web process can take them. pageEventScript quotes the id and the
 * JSON text, and encodePageEvent puts the id in front of the script. The receiving end splits the
 * two with decodePageEvent and pushes the result into the queue, which needs the id to tell which
 * waiting events a newer one replaces.
 */
#include "editor/webview/PageEvents.h"

#include <algorithm>
#include <cstdio>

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
            // The loop's own increment steps over the third byte of the sequence.
            i += 2;
        }
        else
            out += static_cast<char>(c);
    }
    out += '"';
    return out;
}
} // namespace

std::string jsonAsStringLiteral(std::string_view json)
{
    std::string clean;
    clean.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i)
    {
        // Backslashes only start escapes in JSON text: take each pair as one.
        if (json[i] == '\\' && i + 1 < json.size())
        {
            // An escaped backslash followed by the letter a stays as it is, because its two
            // backslashes are consumed together and the a is then copied alone.
            clean += json[i + 1] == 'a' ? std::string_view("\\u0007") : json.substr(i, 2);
            ++i;
        }
        else
            clean += json[i];
    }
    return stringLiteral(clean);
}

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

std::string encodePageEvent(const PageEvent& event)
{
    return event.id + '\n' + event.script;
}

std::optional<PageEvent> decodePageEvent(std::string_view payload)
{
    // Only the first newline separates, so the script may contain more of them but the id must
    // contain none.
    const size_t cut = payload.find('\n');
    if (cut == std::string_view::npos)
        return std::nullopt;
    return PageEvent{std::string(payload.substr(0, cut)), std::string(payload.substr(cut + 1))};
}

void PageEventQueue::push(PageEvent event)
{
    if (latestWins(event.id))
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [&](const PageEvent& waiting) { return waiting.id == event.id; }),
                     events.end());
    events.push_back(std::move(event));
    // Trimming after the push means the newest event always stays: with a limit of 256, the 257th
    // waiting event pushes out the first.
    while (events.size() > maxEvents)
    {
        events.pop_front();
        ++droppedCount;
    }
}

std::optional<PageEvent> PageEventQueue::pop()
{
    if (events.empty())
        return std::nullopt;
    PageEvent next = std::move(events.front());
    events.pop_front();
    return next;
}
} // namespace qv::webview
