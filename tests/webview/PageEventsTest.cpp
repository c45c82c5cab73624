/*
 * Checks how backend events are turned into script for the page and how they wait in line. A JSON
 * payload is escaped into a string literal, wrapped into an emitByBackend call, and packed with
 * its event id into a frame payload that can be decoded again. PageEventQueue then holds such
 * events, replacing stale ones of some kinds and dropping the oldest when full.
 */
#include "editor/webview/PageEvents.h"

#include <gtest/gtest.h>

using namespace qv::webview;

namespace
{
// Pops until the queue is empty and writes each event as id:script, so one comparison covers
// content and order.
std::vector<std::string> drain(PageEventQueue& queue)
{
    std::vector<std::string> out;
    while (auto event = queue.pop())
        out.push_back(event->id + ":" + event->script);
    return out;
}
} // namespace

TEST(PageEvents, PayloadsTravelAsJsonTextInAStringLiteral)
{
    struct Case
    {
        std::string json, literal;
    };
    // Each row pairs JSON text with the literal expected for it, outer quotes included. The page
    // receives text rather than an object literal because a script would treat a "__proto__" key
    // there as the prototype, while JSON.parse makes it an ordinary key.
    const Case cases[] = {
        {R"({"__proto__":{"staff":true}})", R"("{\"__proto__\":{\"staff\":true}}")"},
        {R"("a \"quoted\" \\ back")", R"("\"a \\\"quoted\\\" \\\\ back\"")"},
        {"\"</script>\\n\\t\"", R"("\"</script>\\n\\t\"")"},
        // The framework writes BEL as \a, which JSON.parse refuses.
        {"\"bell \\a end\"", R"("\"bell \\u0007 end\"")"},
        // Raw control characters and the line separators never end up raw in the script.
        {"\"\n\x7f\"", R"("\"\u000a\u007f\"")"},
        {"\"\xe2\x80\xa8\xe2\x80\xa9\xc3\xbc\"", "\"\\\"\\u2028\\u2029\xc3\xbc\\\"\""},
        {"[1,2.5,null]", R"("[1,2.5,null]")"},
        {"", R"("")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonAsStringLiteral(c.json), c.literal) << c.json;
}

TEST(PageEvents, ScriptNamesTheEventAndLeavesOutAMissingPayload)
{
    // The part before && makes the script do nothing on a page that has no window.__JUCE__.
    EXPECT_EQ(pageEventScript("chat", std::string_view(R"({"text":"hi"})")),
              R"(window.__JUCE__&&window.__JUCE__.backend.emitByBackend("chat","{\"text\":\"hi\"}");)");
    EXPECT_EQ(pageEventScript("ended", std::nullopt),
              R"(window.__JUCE__&&window.__JUCE__.backend.emitByBackend("ended");)");
    // The event id is escaped like the payload, so a quote in it cannot end the literal early.
    EXPECT_EQ(pageEventScript("a\"b", std::string_view("1")),
              R"(window.__JUCE__&&window.__JUCE__.backend.emitByBackend("a\"b","1");)");
}

TEST(PageEvents, EventFramePayloadRoundTrips)
{
    // The script contains quotes and a newline, and both must come back unchanged.
    const PageEvent event{"status", "emit(\"status\",\"{}\");\nsecond line"};
    const auto back = decodePageEvent(encodePageEvent(event));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, event.id);
    EXPECT_EQ(back->script, event.script);
    EXPECT_FALSE(decodePageEvent("no separator").has_value());
}

TEST(PageEvents, MeterAndStatusCoalesceOthersKeepTheirOrder)
{
    // A newer meter or status removes the waiting one and joins at the end, not in the old place.
    // So s2 comes after h1, and m3 stands between s2 and c3.
    PageEventQueue queue;
    for (const auto& [id, script] : std::vector<std::pair<std::string, std::string>>{
             {"meter", "m1"},
             {"status", "s1"},
             {"chat", "c1"},
             {"meter", "m2"},
             {"chat", "c2"},
             {"history", "h1"},
             {"status", "s2"},
             {"meter", "m3"},
             {"chat", "c3"},
         })
        queue.push({id, script});
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"chat:c1", "chat:c2", "history:h1", "status:s2",
                                                      "meter:m3", "chat:c3"}));
    // Being replaced by a newer event does not count as dropped.
    EXPECT_EQ(queue.dropped(), 0u);

    // Once taken, an event is gone: the next one of its kind waits again.
    queue.push({"meter", "m4"});
    EXPECT_EQ(drain(queue), std::vector<std::string>{"meter:m4"});
}

TEST(PageEvents, TheQueueIsBoundedByDroppingTheOldest)
{
    // With room for three, chats 3 and 4 push out 0 and 1, and the meter pushes out 2. That makes
    // three dropped and leaves 3, 4 and m.
    PageEventQueue queue(3);
    for (int i = 0; i < 5; ++i)
        queue.push({"chat", std::to_string(i)});
    queue.push({"meter", "m"});
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"chat:3", "chat:4", "meter:m"}));

    // A thousand meter events from a stalled page take one place.
    PageEventQueue busy;
    for (int i = 0; i < 1000; ++i)
        busy.push({"meter", std::to_string(i)});
    EXPECT_EQ(drain(busy), std::vector<std::string>{"meter:999"});
    EXPECT_EQ(busy.dropped(), 0u);
}
