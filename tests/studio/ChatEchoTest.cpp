// Which chat lines the studio prints when the room sends its history again after a reconnect.
#include "tools/studio/ChatEcho.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::vector<std::string> printedOf(studio::ChatEcho& echo, const std::vector<std::string>& keys, bool history)
{
    if (history)
        echo.historyBegins();
    std::vector<std::string> out;
    for (const auto& key : keys)
        if (echo.fresh(key, history))
            out.push_back(key);
    return out;
}

TEST(ChatEcho, AHistoryAfterAReconnectPrintsOnlyWhatWasMissed)
{
    studio::ChatEcho echo;
    using V = std::vector<std::string>;
    EXPECT_EQ(printedOf(echo, {"a", "b"}, true), (V{"a", "b"})) << "the first history is all new";
    EXPECT_EQ(printedOf(echo, {"c"}, false), (V{"c"}));
    // Reconnected: the room repeats what it holds, with a line said while the link was down.
    EXPECT_EQ(printedOf(echo, {"a", "b", "c", "d"}, true), (V{"d"}));
    EXPECT_EQ(printedOf(echo, {"a", "b", "c", "d"}, true), (V{})) << "a second reconnect repeats nothing";
    // The room keeps only its newest lines: the oldest fall out of the history, nothing is reprinted.
    EXPECT_EQ(printedOf(echo, {"c", "d", "e"}, true), (V{"e"}));
}

TEST(ChatEcho, LinesSaidTwiceAreCountedNotMerged)
{
    studio::ChatEcho echo;
    using V = std::vector<std::string>;
    EXPECT_EQ(printedOf(echo, {"hi"}, false), (V{"hi"}));
    EXPECT_EQ(printedOf(echo, {"hi"}, false), (V{"hi"})) << "a live line is always new";
    EXPECT_EQ(printedOf(echo, {"hi", "hi", "hi"}, true), (V{"hi"})) << "the third one was missed";
    EXPECT_EQ(printedOf(echo, {"hi", "hi", "hi"}, true), (V{}));
}

TEST(ChatEcho, ForgetsOnlyBeyondItsBound)
{
    studio::ChatEcho echo;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < studio::ChatEcho::remembered + 1; ++i)
        keys.push_back("line " + std::to_string(i));
    EXPECT_EQ(printedOf(echo, keys, false).size(), keys.size());
    // Every line but the oldest is still known; the oldest has been forgotten.
    EXPECT_EQ(printedOf(echo, {keys.begin() + 1, keys.end()}, true), std::vector<std::string>{});
    EXPECT_EQ(printedOf(echo, {"line 0"}, true), std::vector<std::string>{"line 0"});
}
} // namespace
