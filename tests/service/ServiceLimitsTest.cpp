// The rules that bound what peers may cause: rates, per-address counts, count pacing and UTF-8 cutting.
#include "service/core/Pacing.h"
#include "service/core/Text.h"
#include "service/rooms/RoomMessages.h"

#include <gtest/gtest.h>

using namespace breloportal;

namespace
{
// How many of the events at the given times a fresh bucket lets through.
int allowed(Rate rate, const std::vector<std::int64_t>& times)
{
    // The bucket is new for each call and starts full, so the cases of a table cannot affect one
    // another.
    TokenBucket bucket(rate);
    int n = 0;
    for (const auto t : times)
        n += bucket.take(t) ? 1 : 0;
    return n;
}

// Gives count evenly spaced times in milliseconds, the first at fromMs. A step of 0 puts them all
// at one instant; every(250, 40) runs from 1000 to 10750, a span of 9.75 s.
std::vector<std::int64_t> every(std::int64_t stepMs, int count, std::int64_t fromMs = 1000)
{
    std::vector<std::int64_t> out;
    for (int i = 0; i < count; ++i)
        out.push_back(fromMs + i * stepMs);
    return out;
}
} // namespace

TEST(TokenBucket, BurstThenSteadyRate)
{
    struct Case
    {
        const char* what;
        Rate rate;
        std::vector<std::int64_t> times;
        int allowed;
    };
    // A rate is written as tokens per second, then burst. In the third case 9.75 s refill 19.5
    // tokens, which with the burst of 6 makes 25.5, so 25 whole events pass. In the last one 1000
    // and 1500 lie before the 5000 already seen and must not count as elapsed time.
    const std::vector<Case> cases = {
        {"a burst at one instant takes the burst", {2, 6}, every(0, 100), 6},
        {"a steady flow at the rate passes whole", {2, 6}, every(500, 40), 40},
        {"twice the rate for 9.75 s: the burst plus 2 a second", {2, 6}, every(250, 40), 25},
        {"one a second, burst one: a second line within the second is refused", {1, 1}, {0, 999, 1000}, 2},
        {"time running backwards gives nothing back", {1, 1}, {5000, 1000, 1500}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowed(c.rate, c.times), c.allowed) << c.what;
}

TEST(TokenBucket, RefusedEventsDoNotDelayTheNextAllowedOne)
{
    TokenBucket bucket({1, 1});
    ASSERT_TRUE(bucket.take(0));
    // The 999 refusals must leave the refill alone: the token spent at 0 is back at 1000 however
    // often the bucket was asked in between.
    for (int i = 1; i < 1000; ++i)
        ASSERT_FALSE(bucket.take(i)) << "at " << i;
    EXPECT_TRUE(bucket.take(1000)) << "a flood of refused events must not push the next token away";
    // The take at 1000 emptied the bucket again, and one token a second fills it only at 2000.
    EXPECT_FALSE(bucket.full(1000));
    EXPECT_TRUE(bucket.full(2000));
}

TEST(KeyedBuckets, KeysAreIndependentAndFullOnesAreForgotten)
{
    KeyedBuckets perAddress({1, 2});
    EXPECT_TRUE(perAddress.take("a", 0));
    EXPECT_TRUE(perAddress.take("a", 0));
    EXPECT_FALSE(perAddress.take("a", 0));
    EXPECT_TRUE(perAddress.take("b", 0)) << "another address has its own allowance";
    // At one token a second b lacks one token and is full at 1000, while a lacks two and is full
    // at 2000. Only full buckets may go: dropping a at 1000 would hand it a fresh burst too early.
    perAddress.prune(1000);
    EXPECT_EQ(perAddress.size(), 1u) << "b has refilled and is forgotten, a has not";
    perAddress.prune(2000);
    EXPECT_EQ(perAddress.size(), 0u);
    EXPECT_TRUE(perAddress.take("a", 2000));
}

TEST(AddressCount, CapsOpenConnectionsPerAddress)
{
    AddressCount count(3);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(count.tryAdd("10.0.0.1"));
    EXPECT_FALSE(count.tryAdd("10.0.0.1"));
    EXPECT_EQ(count.of("10.0.0.1"), 3u) << "a refused connection is not counted";
    EXPECT_TRUE(count.tryAdd("10.0.0.2"));
    count.remove("10.0.0.1");
    EXPECT_TRUE(count.tryAdd("10.0.0.1"));
    // The removal and the addition above left the count at 3, so these three bring it to 0.
    for (int i = 0; i < 3; ++i)
        count.remove("10.0.0.1");
    count.remove("10.0.0.1"); // more removals than additions change nothing
    EXPECT_EQ(count.of("10.0.0.1"), 0u);
    EXPECT_EQ(count.of("10.0.0.9"), 0u);
    // A cap of 0 refuses the very first connection; it does not mean "no limit".
    AddressCount none(0);
    EXPECT_FALSE(none.tryAdd("x"));
}

TEST(CountPacer, SendsTheLatestValueAtMostOncePerGap)
{
    CountPacer pacer(200);
    EXPECT_FALSE(pacer.take(0));
    // An empty result means that nothing waits, which differs from 0, a value that is due at time
    // 0.
    EXPECT_FALSE(pacer.dueMs());
    pacer.offer("n1");
    EXPECT_EQ(pacer.dueMs(), 0) << "the first counts go at once";
    EXPECT_EQ(pacer.take(0), "n1");

    // A thousand changes inside the gap leave only the latest waiting.
    for (int i = 0; i < 1000; ++i)
        pacer.offer("n" + std::to_string(i));
    // Asking too early returns nothing but keeps the waiting value, which is due 200 ms after the
    // send at 0.
    EXPECT_FALSE(pacer.take(199));
    EXPECT_EQ(pacer.dueMs(), 200);
    EXPECT_EQ(pacer.take(200), "n999");
    EXPECT_FALSE(pacer.take(1000)) << "nothing waits any more";

    // Going back to what the studio already has sends nothing.
    pacer.offer("n5");
    // n999 was the last value sent, so offering it again also cancels the n5 that was waiting.
    pacer.offer("n999");
    EXPECT_FALSE(pacer.dueMs());
    EXPECT_FALSE(pacer.take(5000));
    pacer.offer("n6");
    EXPECT_EQ(pacer.take(5000), "n6") << "a long pause lets the next change go at once";
}

TEST(CountPacer, AFloodOfChangesYieldsABoundedNumberOfMessages)
{
    CountPacer pacer(200);
    int sent = 0;
    std::string last;
    // 74 000 changes a second for 2 s, as one listener flipping its track did.
    for (std::int64_t us = 0; us < 2000000; us += 13)
    {
        // 13 leaves the remainder 6 when divided by 7, so neighbouring offers always differ and
        // there is a change at every step.
        pacer.offer("n" + std::to_string(us % 7));
        if (auto t = pacer.take(us / 1000))
        {
            ++sent;
            last = *t;
        }
    }
    // Sends fall at 0, 200 and so on up to 1800 ms, which makes 10; the bounds leave one either
    // way.
    EXPECT_LE(sent, 11);
    EXPECT_GE(sent, 9);
}

TEST(Utf8, CutsBetweenCharactersAndChecksValidity)
{
    struct Case
    {
        const char* what;
        std::string text;
        std::size_t maxBytes;
        std::string cut;
    };
    const std::string e = "\xC3\xA9";            // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";     // €, 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // 𝄞, 4 bytes
    // The limit counts bytes, and a character that does not fit whole is dropped whole: 38 letters
    // and a 3-byte character need 41 bytes, so 38 remain; three 4-byte characters cut at 10 leave
    // 8. The literal with \xFF is split in two because a hex escape would otherwise swallow the
    // "cd" as further digits.
    const std::vector<Case> cases = {
        {"short text unchanged", "0.1.6", 40, "0.1.6"},
        {"ASCII cut at the limit", std::string(50, 'a'), 40, std::string(40, 'a')},
        {"2-byte character across the limit", std::string(39, 'a') + e, 40, std::string(39, 'a')},
        {"2-byte character ending at the limit", std::string(38, 'a') + e + "b", 40,
         std::string(38, 'a') + e},
        {"3-byte character across the limit", std::string(38, 'a') + euro, 40, std::string(38, 'a')},
        {"4-byte character across the limit", std::string(37, 'a') + clef, 40, std::string(37, 'a')},
        {"4-byte characters only", clef + clef + clef, 10, clef + clef},
        {"invalid bytes end the text",
         "ab\xFF"
         "cd",
         40, "ab"},
        {"a truncated sequence ends the text", "ab\xE2\x82", 40, "ab"},
        {"an overlong form ends the text", "ab\xC0\xAF", 40, "ab"},
        {"a surrogate ends the text", "ab\xED\xA0\x80", 40, "ab"},
        {"zero bytes", "abc", 0, ""},
    };
    for (const auto& c : cases)
    {
        const auto cut = cutUtf8(c.text, c.maxBytes);
        EXPECT_EQ(cut, c.cut) << c.what;
        EXPECT_TRUE(isUtf8(cut)) << c.what;
        EXPECT_LE(cut.size(), c.maxBytes) << c.what;
    }
    // This is what a plain byte cut at 40 would leave, 39 letters and a lone lead byte. isUtf8 has
    // to reject it for the check in the loop to mean anything.
    EXPECT_FALSE(isUtf8(std::string(39, 'a') + e.substr(0, 1)));
    EXPECT_TRUE(isUtf8(""));
}

TEST(Utf8, AHellosPluginTextIsCutBetweenCharacters)
{
    // 39 ASCII bytes and then "é": a byte cut at 40 would leave half a character.
    const std::string plugin = std::string(39, 'v') + "\xC3\xA9" + "tail";
    const auto msg =
        parseInbound(R"({"hello":1,"sr":48000,"ch":2,"track":"opus","plugin":")" + plugin + "\"}");
    const auto* hello = std::get_if<Hello>(&msg);
    ASSERT_TRUE(hello);
    // The two-byte character would end at byte 41, so it goes, and the "tail" behind it goes too:
    // the text ends at the cut and does not skip over it.
    EXPECT_EQ(hello->plugin, std::string(39, 'v'));
    const auto relayed = helloJson(*hello);
    EXPECT_TRUE(isUtf8(relayed)) << relayed;
}
