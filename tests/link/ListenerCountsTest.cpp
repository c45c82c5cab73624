#include "link/ListenerCounts.h"
#include "link/ChatQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct ListenerCase
{
    const char* name;
    std::string text;
    bool recognised;
    int n, flac, opus;
};

void PrintTo(const ListenerCase& c, std::ostream* os)
{
    *os << c.text;
}

class ParseListeners : public testing::TestWithParam<ListenerCase>
{
};

TEST_P(ParseListeners, RecognisesTextuallyAndReadsCounts)
{
    const auto& c = GetParam();
    // Sentinels show whether parseListeners wrote the fields or left them untouched.
    qvbrelo::ListenerCounts counts{111, 222, 333};
    EXPECT_EQ(qvbrelo::parseListeners(c.text, counts), c.recognised);
    EXPECT_EQ(counts.n, c.n);
    EXPECT_EQ(counts.flac, c.flac);
    EXPECT_EQ(counts.opus, c.opus);
}

INSTANTIATE_TEST_SUITE_P(
    RoomMessages, ParseListeners,
    testing::Values(
        ListenerCase{"AllThree", R"({"type":"listeners","n":3,"flac":2,"opus":1})", true, 3, 2, 1},
        ListenerCase{"OnlyN", R"({"type":"listeners","n":0})", true, 0, -1, -1},
        ListenerCase{"CountsBeforeType", R"({"n":5,"flac":0,"opus":5,"type":"listeners"})", true, 5, 0, 5},
        ListenerCase{"BlankAfterColons", R"({"type": "listeners", "n": 3, "flac": 2, "opus": 1})", false, 111,
                     222, 333},
        ListenerCase{"BlankOnlyAfterTypeColon", R"({"type": "listeners","n":3})", false, 111, 222, 333},
        // Only the type needs to be written tight: blanks after "n": are skipped.
        ListenerCase{"BlankOnlyAfterNColon", R"({"type":"listeners","n": 3,"flac":1})", true, 3, 1, -1},
        // A value with no digit reads as 0, as atoi reads it, and the message still counts.
        ListenerCase{"QuotedTotalReadsZero", R"({"type":"listeners","n":"7","flac":1,"opus":1})", true, 0, 1,
                     1},
        ListenerCase{"NullTotalStillCountsTracks", R"({"type":"listeners","n":null,"flac":2})", true, 0, 2,
                     -1},
        ListenerCase{"QuotedTrackCountReadsZero", R"({"type":"listeners","n":3,"flac":"2","opus":true})",
                     true, 3, 0, 0},
        ListenerCase{"NegativeTotal", R"({"type":"listeners","n":-2,"flac":1})", true, -2, 1, -1},
        // Counts beyond int's range never wrap: they read as the fallback, so a huge track count is
        // unknown (-1, still listening) rather than 0 (paused).
        ListenerCase{"TotalBeyondRange", R"({"type":"listeners","n":4294967296,"flac":1})", true, 0, 1, -1},
        ListenerCase{"TrackCountsBeyondRange",
                     R"({"type":"listeners","n":5,"flac":4294967296,"opus":-2147483649})", true, 5, -1, -1},
        ListenerCase{"LargestCounts", R"({"type":"listeners","n":2147483647,"flac":2147483647,"opus":0})",
                     true, 2147483647, 2147483647, 0},
        // The textual search takes the first "n": wherever it sits, here inside a nested object.
        ListenerCase{"FirstNElsewhereWins", R"({"type":"listeners","last":{"n":9},"n":4})", true, 9, -1, -1},
        ListenerCase{"NoN", R"({"type":"listeners","flac":2,"opus":1})", false, 111, 222, 333},
        ListenerCase{"ChatMessage", R"({"type":"chat","name":"Ann","text":"hi","staff":false,"slot":2})",
                     false, 111, 222, 333},
        ListenerCase{"OtherTypeWithCounts", R"({"type":"listener","n":3})", false, 111, 222, 333},
        ListenerCase{"NotJsonButBothPatterns", R"(xx"n":12 "type":"listeners" "opus":-3)", true, 12, -1, -3},
        ListenerCase{"SignedTrackCounts", R"({"type":"listeners","n":2,"flac":+4,"opus":-0})", true, 2, 4, 0},
        ListenerCase{"Empty", "", false, 111, 222, 333}),
    [](const testing::TestParamInfo<ListenerCase>& tested) { return std::string(tested.param.name); });

TEST(JsonInt, ReadsAsAtoiAfterTheFirstKeyWithoutWrapping)
{
    struct Case
    {
        std::string text;
        const char* key;
        int fallback;
        int expected;
    };
    const std::vector<Case> cases{
        {R"({"n":42})", "n", -1, 42},
        {R"({"n":  17,"x":1})", "n", -1, 17}, // leading white space is skipped
        {R"({"n":	-8})", "n", -1, -8},  // tab counts as white space
        {R"({"n":12abc})", "n", -1, 12},      // longest run of digits
        {R"({"n":true})", "n", -1, 0},        // no digit: 0, as atoi gives
        {R"({"n":null})", "n", 7, 0},
        {R"({"n":"5"})", "n", -1, 0},
        {R"({"n":+5})", "n", -1, 5},
        {R"({"n": +0012})", "n", -1, 12},
        {R"({"n":-})", "n", -1, 0},
        {R"({"n":- 4})", "n", -1, 0}, // the sign must touch the digits
        {R"({"n":)", "n", -1, 0},     // pattern at the very end
        {R"({"n":2147483647})", "n", -1, 2147483647},
        {R"({"n":-2147483648})", "n", -1, -2147483648},
        {R"({"n":2147483648})", "n", -1, -1}, // beyond int: the fallback, never a wrapped value
        {R"({"n":4294967296})", "n", -1, -1},
        {R"({"n":99999999999999999999999})", "n", 3, 3},
        {R"({"m":3})", "n", -1, -1}, // absent: fallback
        {R"({"flac":3})", "n", 7, 7},
        {R"({"opusX":3,"opus":4})", "opus", -1, 4}, // the quotes bound the key
        {R"({"n":1,"n":2})", "n", -1, 1},           // first occurrence only
        {R"({"n" :5})", "n", -1, -1},               // blank before the colon: no match
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvbrelo::jsonInt(c.text, c.key, c.fallback), c.expected) << c.text;
}

TEST(ChatQueue, KeepsTheNewest500InOrderAndDrainEmpties)
{
    qvbrelo::ChatQueue queue;
    for (int i = 1; i <= 501; ++i)
        queue.push("text " + std::to_string(i));
    const auto drained = queue.drain();
    ASSERT_EQ(drained.size(), 500u);
    for (std::size_t i = 0; i < drained.size(); ++i)
        EXPECT_EQ(drained[i], "text " + std::to_string(i + 2));
    EXPECT_TRUE(queue.drain().empty());
    queue.push("after");
    EXPECT_EQ(queue.drain(), std::vector<std::string>{"after"});
}

TEST(ChatQueue, ByteBudgetDropsTheOldestLargeTexts)
{
    qvbrelo::ChatQueue queue;
    constexpr std::size_t large = 1u << 20;
    constexpr int pushed = 20;
    for (int i = 0; i < pushed; ++i)
        queue.push(std::string(large, static_cast<char>('a' + i)));
    const auto drained = queue.drain();
    ASSERT_EQ(drained.size(), qvbrelo::ChatQueue::capacityBytes / large);
    for (std::size_t k = 0; k < drained.size(); ++k)
        EXPECT_EQ(drained[k].front(), static_cast<char>('a' + pushed - drained.size() + k));

    // After a drain the budget is whole again; a single text over it is still delivered, and it is
    // the first to go when another arrives.
    const std::string huge(qvbrelo::ChatQueue::capacityBytes + 1, 'z');
    queue.push(huge);
    EXPECT_EQ(queue.drain(), std::vector<std::string>{huge});
    queue.push(huge);
    queue.push("small");
    EXPECT_EQ(queue.drain(), std::vector<std::string>{"small"});
}

TEST(ChatQueue, ConcurrentPushAndDrainKeepOrderAndTheNewest)
{
    qvbrelo::ChatQueue queue;
    constexpr int total = 20000;
    std::atomic<bool> done{false};
    std::thread producer(
        [&]
        {
            for (int i = 0; i < total; ++i)
                queue.push(std::to_string(i));
            done = true;
        });
    std::vector<std::string> seen;
    for (bool last = false; !last;)
    {
        last = done.load();
        auto batch = queue.drain();
        seen.insert(seen.end(), batch.begin(), batch.end());
    }
    producer.join();
    // Whatever the bound dropped, what arrives is in push order and ends with the last push.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::to_string(total - 1));
    for (std::size_t i = 1; i < seen.size(); ++i)
        ASSERT_LT(std::stoi(seen[i - 1]), std::stoi(seen[i])) << "out of order at " << i;
}

} // namespace
