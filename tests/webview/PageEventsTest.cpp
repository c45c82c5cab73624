/*
 * Checks page events as text and in the waiting queue, without a browser or helper process. A
 * payload is followed through its escaping into a string literal, into the script that hands it to
 * the page, and through the frame encoding and back. The queue tests push a mix of events and then
 * drain it, so both the content and the position of what comes out show which events were merged,
 * replaced or kept. Meter merging is also tested directly, with its window limit and the payloads
 * it refuses.
 */
#include "editor/webview/PageEvents.h"

#include <gtest/gtest.h>

using namespace qv::webview;

namespace
{
// A missing payload shows as "-", so it can be told from an empty one.
std::vector<std::string> drain(PageEventQueue& queue)
{
    std::vector<std::string> out;
    while (auto event = queue.pop())
        out.push_back(event->id + ":" + event->json.value_or("-"));
    return out;
}
} // namespace

TEST(PageEvents, PayloadsTravelAsJsonTextInAStringLiteral)
{
    struct Case
    {
        std::string json, literal;
    };
    // Two layers of escaping meet here: the JSON text's own escapes are kept and escaped again for
    // the script, so a plain quote becomes \" and an already escaped one becomes \\\".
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
    EXPECT_EQ(pageEventScript("chat", std::string_view(R"({"text":"hi"})")),
              R"(window.__JUCE__&&window.__JUCE__.backend.emitByBackend("chat","{\"text\":\"hi\"}");)");
    EXPECT_EQ(pageEventScript("ended", std::nullopt),
              R"(window.__JUCE__&&window.__JUCE__.backend.emitByBackend("ended");)");
    // The id is escaped as well, so a quote in it cannot end the argument early.
    EXPECT_EQ(pageEventScript("a\"b", std::string_view("1")),
              R"(window.__JUCE__&&window.__JUCE__.backend.emitByBackend("a\"b","1");)");
}

TEST(PageEvents, EventFramePayloadRoundTrips)
{
    // The first payload has a line break of its own, which must not be taken for the end of the
    // id. The other two keep a missing payload apart from an empty one.
    for (const PageEvent& event : {PageEvent{"status", "{\"a\":\"x\\ny\"}\nsecond line"},
                                   PageEvent{"ended", {}}, PageEvent{"chat", ""}})
    {
        const auto back = decodePageEvent(encodePageEvent(event));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->id, event.id);
        EXPECT_EQ(back->json, event.json);
    }
    EXPECT_FALSE(decodePageEvent("no separator").has_value());
    EXPECT_FALSE(decodePageEvent("meter\n").has_value());
    EXPECT_FALSE(decodePageEvent("meter\n{}").has_value());
    EXPECT_EQ(pageEventScript(PageEvent{"ended", {}}), pageEventScript("ended", std::nullopt));
}

namespace
{
// The right channel repeats the left, and the clip lists repeat l unless cl is given. No spaces
// are written, since merged payloads are compared as text.
std::string meter(const std::string& rate, const std::string& l, const std::string& cl = "")
{
    const std::string c = cl.empty() ? l : cl;
    return R"({"rate":)" + rate + R"(,"l":[)" + l + R"(],"r":[)" + l + R"(],"cl":[)" + c + R"(],"cr":[)" + c +
           "]}";
}
} // namespace

TEST(PageEvents, WaitingMeterEventsJoinTheirWindowsStatusIsReplacedAndChatIsKept)
{
    // A clip window waiting behind chat is not lost to the quiet batch that follows.
    PageEventQueue queue;
    queue.push({"meter", meter("200.0", "0.5,1.0", "0.1,0.99")});
    queue.push({"status", R"({"s":1})"});
    queue.push({"chat", R"({"c":1})"});
    queue.push({"meter", meter("200.0", "0.01")});
    queue.push({"history", R"({"h":1})"});
    queue.push({"status", R"({"s":2})"});
    queue.push({"chat", R"({"c":2})"});
    queue.push({"ended", std::nullopt});
    // The merged meter event keeps the place of the first one, while the replaced status moves to
    // where the newer one was pushed, behind history.
    EXPECT_EQ(drain(queue), (std::vector<std::string>{
                                "meter:" + meter("200.0", "0.5,1.0,0.01", "0.1,0.99,0.01"), R"(chat:{"c":1})",
                                R"(history:{"h":1})", R"(status:{"s":2})", R"(chat:{"c":2})", "ended:-"}));

    // Once taken, an event is gone: the next one of its kind waits again.
    queue.push({"meter", meter("200.0", "0.2")});
    EXPECT_EQ(drain(queue), std::vector<std::string>{"meter:" + meter("200.0", "0.2")});
}

TEST(PageEvents, AStalledPageHoldsTheNewest1024WindowsAndEveryChat)
{
    PageEventQueue queue;
    for (int i = 0; i < 3000; ++i)
    {
        queue.push({"meter", meter("200.0", std::to_string(i))});
        queue.push({"status", std::to_string(i)});
        if (i % 100 == 0)
            queue.push({"chat", std::to_string(i)});
    }
    // One meter, one status and all thirty chat lines wait.
    EXPECT_EQ(queue.size(), 32u);
    std::string windows;
    // 3000 - 1024 is 1976, so windows 0 to 1975 have been dropped.
    for (int i = 3000 - 1024; i < 3000; ++i)
    {
        if (!windows.empty())
            windows += ',';
        windows += std::to_string(i);
    }
    std::vector<std::string> expected{"meter:" + meter("200.0", windows)};
    for (int i = 0; i < 3000; i += 100)
        expected.push_back("chat:" + std::to_string(i));
    // The last status was pushed after the last chat, number 2900, so it comes out behind it,
    // while the meter still holds the first place.
    expected.push_back("status:2999");
    EXPECT_EQ(drain(queue), expected);
}

TEST(PageEvents, MeterPayloadsMergeOnlyWhenBothAreMeterObjectsAtOneRate)
{
    // The editor's own spacing is read too.
    EXPECT_EQ(mergeMeterPayloads(R"({"rate": 200.0, "l": [0.1], "r": [0.2], "cl": [0.3], "cr": [0.4]})",
                                 R"({"rate": 200.0, "l": [], "r": [], "cl": [], "cr": []})", 1024),
              R"({"rate":200.0,"l":[0.1],"r":[0.2],"cl":[0.3],"cr":[0.4]})");
    // Three and two windows make five; with a limit of 4 the oldest, 1, is dropped from each list.
    EXPECT_EQ(mergeMeterPayloads(meter("200", "1,2,3"), meter("200", "4,5"), 4), meter("200", "2,3,4,5"));
    // Refused in either position: a missing list, lists of unequal length, a string as a value,
    // other JSON, an empty text, and text after the closing brace.
    for (const char* odd :
         {R"({"rate":200,"l":[1],"r":[1],"cl":[1]})", R"({"rate":200,"l":[1],"r":[1,2],"cl":[1],"cr":[1]})",
          R"({"rate":200,"l":["1"],"r":[1],"cl":[1],"cr":[1]})", R"({"n":1})", "[]", "",
          R"({"rate":200,"l":[1],"r":[1],"cl":[1],"cr":[1]} x)"})
    {
        EXPECT_FALSE(mergeMeterPayloads(odd, meter("200", "1"), 1024).has_value()) << odd;
        EXPECT_FALSE(mergeMeterPayloads(meter("200", "1"), odd, 1024).has_value()) << odd;
    }
    EXPECT_FALSE(mergeMeterPayloads(meter("200.0", "1"), meter("200.4545", "2"), 1024).has_value());

    // A batch at another rate replaces the waiting one.
    PageEventQueue queue;
    queue.push({"meter", meter("200.0", "1")});
    queue.push({"meter", meter("200.4545", "2")});
    EXPECT_EQ(drain(queue), std::vector<std::string>{"meter:" + meter("200.4545", "2")});
}
