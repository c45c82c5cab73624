// The service's pure rules: codes, rate windows, frame validation, room message texts, chat rules.
#include "service/api/Router.h"
#include "service/bus/BusConfig.h"
#include "service/core/CodeBook.h"
#include "service/core/RateLimiter.h"
#include "service/core/Text.h"
#include "service/rooms/ChatRules.h"
#include "service/rooms/FrameCheck.h"
#include "service/rooms/ListenerTally.h"
#include "service/rooms/RoomMessages.h"
#include "service/rooms/TakeOver.h"
#include "service/store/StoreSpec.h"

#include <gtest/gtest.h>
#include <set>

using namespace breloportal;

namespace
{
// Builds a frame as a 10-byte header and the payload: track (1 byte), sequence number (4), sample
// rate (4), channels (1). Nothing is validated, so the tests can build broken frames with it as
// well.
std::string frame(std::uint8_t track, std::uint32_t rate, std::uint8_t channels, const std::string& payload)
{
    std::string out(1, static_cast<char>(track));
    // Both numbers go out low byte first: 48000 is 0xBB80 and becomes 80 BB 00 00. The sequence
    // number is fixed at 7, which the FrameCheck test reads back.
    for (std::uint32_t v : {7u, rate})
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    out += static_cast<char>(channels);
    return out + payload;
}

// Joins two packets, each behind its own 2-byte length, low byte first. A length of 1500 (0x05DC)
// is written DC 05, and opusPayload(10, 10) is 24 bytes long.
std::string opusPayload(std::size_t a, std::size_t b)
{
    std::string out;
    for (auto len : {a, b})
    {
        out += static_cast<char>(len & 0xFF);
        out += static_cast<char>(len >> 8);
        out += std::string(len, 'x');
    }
    return out;
}
// Begins with the FLAC sync bytes FF F8, which is what makes a payload pass as FLAC in these
// tests.
const std::string flacStart = "\xFF\xF8\x69\x08";
} // namespace

TEST(CodeBook, AcceptsOnceExpiresAndLocksAfterFiveWrongTries)
{
    const std::string me = "192.0.2.1";
    CodeBook book;
    book.issue("a@x.org", "12345678", 0);
    // A code belongs to the address it was issued for; the same digits under another address find
    // nothing.
    EXPECT_EQ(book.check("b@x.org", "12345678", me, 1), CodeBook::Check::NoCode);
    EXPECT_EQ(book.check("a@x.org", "12345678", me, CodeBook::lifetimeMs - 1), CodeBook::Check::Accepted);
    // Acceptance uses the code up, so repeating the same correct check at the same instant finds
    // none.
    EXPECT_EQ(book.check("a@x.org", "12345678", me, CodeBook::lifetimeMs - 1), CodeBook::Check::NoCode);

    book.issue("a@x.org", "11111111", 0);
    // The lifetime excludes its end: a code issued at 0 still works at lifetimeMs - 1 and has
    // expired at lifetimeMs.
    EXPECT_EQ(book.check("a@x.org", "11111111", me, CodeBook::lifetimeMs), CodeBook::Check::Expired);

    book.issue("a@x.org", "22222222", 0);
    for (int i = 0; i < CodeBook::maxWrongTries; ++i)
        EXPECT_EQ(book.check("a@x.org", "22222223", me, 10), CodeBook::Check::Wrong);
    // The correct code is refused here, since the wrong tries of this client are spent. Every one
    // of those tries still answered Wrong; the lock shows on the next check.
    EXPECT_EQ(book.check("a@x.org", "22222222", me, 10), CodeBook::Check::Locked);
    // A fresh code clears the tries; a shorter or longer text never matches.
    book.issue("a@x.org", "33333333", 20);
    // Both texts share their first digits with the code, so a comparison that stopped at the
    // shorter length would accept them. Two wrong tries stay below the limit, and the right code
    // still passes after them.
    EXPECT_EQ(book.check("a@x.org", "3333333", me, 21), CodeBook::Check::Wrong);
    EXPECT_EQ(book.check("a@x.org", "333333333", me, 21), CodeBook::Check::Wrong);
    EXPECT_EQ(book.check("a@x.org", "33333333", me, 21), CodeBook::Check::Accepted);
}

// Wrong tries are counted twice, per client and per code. The first count locks out a single
// guesser, the second ends the code for everyone, and this test takes them in that order.
TEST(CodeBook, StrangersGuessingNeverLockTheOwnerOut)
{
    CodeBook book;
    book.issue("victim@x.org", "44444444", 0);
    // Many clients spend their tries; each is locked out on its own.
    for (int c = 0; c < 20; ++c)
    {
        const auto client = "198.51.100." + std::to_string(c);
        for (int i = 0; i < CodeBook::maxWrongTries; ++i)
            ASSERT_EQ(book.check("victim@x.org", "00000000", client, 5), CodeBook::Check::Wrong);
        EXPECT_EQ(book.check("victim@x.org", "44444444", client, 5), CodeBook::Check::Locked);
    }
    EXPECT_EQ(book.check("victim@x.org", "44444444", "203.0.113.7", 6), CodeBook::Check::Accepted);

    // Guessing spread over very many clients still ends the code.
    book.issue("victim@x.org", "55555555", 10);
    // Each guess comes from a new client, so it is the total that fills up here. The guess that
    // reaches it still answers Wrong.
    for (int i = 0; i < CodeBook::maxWrongTriesTotal; ++i)
        ASSERT_EQ(book.check("victim@x.org", "00000000", "c" + std::to_string(i), 11),
                  CodeBook::Check::Wrong);
    // This client has made no wrong guess against the new code and sends the right digits, yet is
    // refused: the total applies to everyone.
    EXPECT_EQ(book.check("victim@x.org", "55555555", "203.0.113.7", 12), CodeBook::Check::Locked);
}

TEST(CodeBook, NewCodesAreEightUniformDigits)
{
    int counts[10] = {};
    for (int i = 0; i < 2000; ++i)
    {
        const auto code = newSignInCode();
        ASSERT_EQ(code.size(), 8u);
        for (char c : code)
        {
            // The check must come before the count, because a character outside 0 to 9 would index
            // past the array; ASSERT leaves the test at once.
            ASSERT_TRUE(c >= '0' && c <= '9');
            ++counts[c - '0'];
        }
    }
    // 16000 digits: each should be near 1600; a biased generator lands far outside.
    for (int d = 0; d < 10; ++d)
        EXPECT_NEAR(counts[d], 1600, 250) << "digit " << d;
}

TEST(RateLimiter, SlidingWindowPerKey)
{
    // Two events per 1000 ms, counted for each key on its own.
    RateLimiter limit(2, 1000);
    EXPECT_TRUE(limit.allow("a", 0));
    EXPECT_TRUE(limit.allow("a", 500));
    // A refused event is not recorded. Had 999 been kept, the window at 1000 would hold 500 and
    // 999 and the next allow would fail.
    EXPECT_FALSE(limit.allow("a", 999));
    EXPECT_TRUE(limit.allow("b", 999));
    EXPECT_TRUE(limit.allow("a", 1000)); // the first event left the window
    // The window now holds 500 and 1000. The event at 500 leaves at exactly 1500, which lets the
    // last call through.
    EXPECT_FALSE(limit.allow("a", 1400));
    EXPECT_TRUE(limit.allow("a", 1500));
}

TEST(RateLimiter, RetryAfterIsWhenTheBlockingEventLeaves)
{
    RateLimiter limit(2, 1000);
    // A key that was never seen has no wait.
    EXPECT_EQ(limit.retryAfterMs("a", 0), 0);
    // record adds an event without asking whether there is room, while full only looks and adds
    // nothing.
    limit.record("a", 100);
    EXPECT_FALSE(limit.full("a", 150));
    limit.record("a", 300);
    EXPECT_TRUE(limit.full("a", 350));
    EXPECT_EQ(limit.retryAfterMs("a", 350), 750); // the event at 100 leaves at 1100
    EXPECT_EQ(limit.retryAfterMs("a", 1100), 0);
    // More recorded than the limit (failures recorded without asking): the wait covers them all.
    RateLimiter over(1, 1000);
    over.record("b", 0);
    over.record("b", 400);
    // With a limit of 1 both events have to leave before there is room. The later one, at 400,
    // leaves at 1400, so the wait from 500 is 900; counting from the event at 0 would give only
    // 500.
    EXPECT_EQ(over.retryAfterMs("b", 500), 900);
}

TEST(StoreSpec, PicksTheBackendAndMasksEveryPassword)
{
    struct Case
    {
        std::string spec;
        bool postgres;
        std::string shown;
    };
    // The scheme alone decides the backend, in upper or lower case; anything else is a file path
    // and is shown unchanged. In "u:a@b@db" the last @ ends the password, so all of "a@b" is
    // masked. User, host and the other parameters stay readable, and a URL without a password gets
    // no mask.
    for (const auto& c : std::vector<Case>{
             {"brelo-portal.db", false, "brelo-portal.db"},
             {"/var/lib/brelo/portal.db", false, "/var/lib/brelo/portal.db"},
             {"postgresql://brelo@db:5432/brelo", true, "postgresql://brelo@db:5432/brelo"},
             {"postgresql://brelo:pw@db:5432/brelo", true, "postgresql://brelo:***@db:5432/brelo"},
             {"POSTGRES://u:p%40ss@db/brelo", true, "POSTGRES://u:***@db/brelo"},
             {"postgres://u:a@b@db/x", true, "postgres://u:***@db/x"}, // an unescaped @ in the password
             {"postgresql://u:pw@db", true, "postgresql://u:***@db"},
             {"postgresql://db/x?user=u&password=pw&sslmode=require", true,
              "postgresql://db/x?user=u&password=***&sslmode=require"},
             {"postgresql://db/x?password=pw", true, "postgresql://db/x?password=***"},
             {"postgresql://db/x?sslmode=require", true, "postgresql://db/x?sslmode=require"},
         })
    {
        EXPECT_EQ(isPostgresSpec(c.spec), c.postgres) << c.spec;
        EXPECT_EQ(maskedSpec(c.spec), c.shown) << c.spec;
    }
}

// A password of any characters (the ones that end parts of a URL too) never shows, and the host does.
TEST(StoreSpec, MasksAPasswordWhateverCharactersItHolds)
{
    for (const std::string secret : {"pa?ss", "pa/ss", "p@ss", "pa#ss", "pa&ss", "p:ss", "pa%3Fss", "pa ss",
                                     "?x=/@", "pa/ss?sslmode=disable"})
    {
        // Puts each secret in the user part and in the password parameter, each time with and
        // without something behind it, because the end of the password is found differently in
        // each place.
        for (const auto& spec : {"postgresql://brelo:" + secret + "@db.example:5432/brelo",
                                 "postgres://brelo:" + secret + "@db.example/brelo?sslmode=require",
                                 "postgresql://db.example/brelo?user=brelo&password=" + secret,
                                 "postgresql://db.example/brelo?password=" + secret + "&sslmode=require"})
        {
            const auto shown = maskedSpec(spec);
            EXPECT_EQ(shown.find(secret), std::string::npos) << spec << " -> " << shown;
            // The host must survive, so masking the whole text would not pass.
            EXPECT_NE(shown.find("db.example"), std::string::npos) << spec << " -> " << shown;
        }
    }
}

TEST(BusUrl, MasksCredentialsAndRefusesAnOpenBusOffThisMachine)
{
    // Here the user name is hidden along with the password, unlike in maskedSpec. The password
    // holds @, / and ?, so only the last @ can mark where the host begins.
    EXPECT_EQ(maskedBusUrl("tls://brelo-edge:pa@ss/w?d@bus.example:4222"), "tls://***@bus.example:4222");
    EXPECT_EQ(maskedBusUrl("nats://127.0.0.1:4222"), "nats://127.0.0.1:4222");
    // The brackets of an IPv6 address are needed in the URL to keep its colons apart from the
    // port; the bare host comes back without them.
    EXPECT_EQ(busHost("tls://u:p@[::1]:4222"), "::1");
    struct Case
    {
        BusConfig config;
        bool accepted;
    };
    // The fields read URL, CA file, user, password, token and credentials file.
    BusConfig secured{"tls://bus.example:4222", "/etc/brelo/bus-ca.pem", "brelo-edge", "k1", "", ""};
    BusConfig plainRemote{"nats://bus.example:4222", "", "brelo-edge", "k1", "", ""};
    BusConfig anonymousRemote{"tls://bus.example:4222", "/ca.pem", "", "", "", ""};
    // On loopback neither TLS nor credentials are asked for.
    BusConfig loopback{"nats://127.0.0.1:4222", "", "", "", "", ""};
    BusConfig userWithoutPassword{"tls://bus.example:4222", "/ca.pem", "brelo-edge", "", "", ""};
    // A token and a credentials file together are refused: exactly one kind of sign-in may be set.
    BusConfig twoKinds{"tls://bus.example:4222", "/ca.pem", "", "", "tok", "/creds"};
    // A credentials file counts as a sign-in of its own, and TLS without a CA file is accepted.
    BusConfig creds{"tls://bus.example:4222", "", "", "", "", "/etc/brelo/edge.creds"};
    for (const auto& c : std::vector<Case>{{secured, true},
                                           {plainRemote, false},
                                           {anonymousRemote, false},
                                           {loopback, true},
                                           {userWithoutPassword, false},
                                           {twoKinds, false},
                                           {creds, true}})
        EXPECT_EQ(busConfigProblem(c.config).empty(), c.accepted)
            << c.config.url << " " << busConfigProblem(c.config);
}

TEST(FrameCheck, AcceptsWellFormedFramesAndNamesEveryFault)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        FrameFault fault;
    };
    // Most bad frames differ from a good one in a single point, so the fault named is the one
    // meant. Nine bytes are one short of the header. opusPayload(10, 10) is 24 bytes: its first 12
    // are exactly one packet, and its first 20 cut the second packet short. A first packet of
    // length 0 is allowed, and 1500 is the longest packet, 1501 one too many.
    const std::vector<Case> cases = {
        {"flac 48000", frame(3, 48000, 2, flacStart + "payload"), FrameFault::None},
        {"flac 44100", frame(3, 44100, 2, flacStart + "payload"), FrameFault::None},
        {"flac variable-block sync", frame(3, 44100, 2, "\xFF\xF9\x69\x08"), FrameFault::None},
        {"opus two packets", frame(2, 48000, 2, opusPayload(120, 130)), FrameFault::None},
        {"opus failed first packet", frame(2, 48000, 2, opusPayload(0, 130)), FrameFault::None},
        {"opus largest", frame(2, 48000, 2, opusPayload(1500, 1500)), FrameFault::None},
        {"nine bytes", frame(3, 48000, 2, "").substr(0, 9), FrameFault::TooShort},
        {"track 1", frame(1, 48000, 2, flacStart), FrameFault::BadTrack},
        {"track 4", frame(4, 48000, 2, flacStart), FrameFault::BadTrack},
        {"mono", frame(3, 48000, 1, flacStart), FrameFault::BadChannels},
        {"opus at 44100", frame(2, 44100, 2, opusPayload(10, 10)), FrameFault::BadRate},
        {"flac at 0 Hz", frame(3, 0, 2, flacStart), FrameFault::BadRate},
        {"flac at 1 MHz", frame(3, 1000000, 2, flacStart), FrameFault::BadRate},
        {"flac header only", frame(3, 48000, 2, ""), FrameFault::BadPayload},
        {"flac without sync", frame(3, 48000, 2, "\x12\x34\x56"), FrameFault::BadPayload},
        {"opus packet too long", frame(2, 48000, 2, opusPayload(1501, 10)), FrameFault::BadPayload},
        {"opus one packet", frame(2, 48000, 2, opusPayload(10, 10).substr(0, 12)), FrameFault::BadPayload},
        {"opus trailing byte", frame(2, 48000, 2, opusPayload(10, 10) + "!"), FrameFault::BadPayload},
        {"opus length past end", frame(2, 48000, 2, opusPayload(10, 10).substr(0, 20)),
         FrameFault::BadPayload},
        {"oversized", frame(3, 48000, 2, flacStart + std::string(maxFrameBytes, 'x')), FrameFault::TooLarge},
    };
    for (const auto& c : cases)
    {
        // Starts as a fault on purpose: a good frame passes only if checkFrame itself writes None.
        FrameFault fault = FrameFault::TooShort;
        const auto info = checkFrame(c.bytes, &fault);
        EXPECT_EQ(fault, c.fault) << c.what;
        EXPECT_EQ(info.has_value(), c.fault == FrameFault::None) << c.what;
    }
    // The fault pointer may be left out; the result alone then tells whether the frame is good.
    const auto info = checkFrame(frame(3, 44100, 2, flacStart));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->track, FrameTrack::Flac);
    // 7 is the sequence number that frame() writes into each header, so this also checks the byte
    // order.
    EXPECT_EQ(info->sequence, 7u);
    EXPECT_EQ(info->sampleRate, 44100u);
}

// The texts are compared as whole strings, so the order of the keys and the absence of spaces are
// part of what is fixed here, not just the values.
TEST(RoomMessages, OutboundTextsHaveTheExactWireForm)
{
    EXPECT_EQ(listenersJson(3, 2, 1), R"({"type":"listeners","n":3,"flac":2,"opus":1})");
    EXPECT_EQ(endedJson(), R"({"type":"ended"})");
    // Only JSON escaping is applied: quotes get a backslash, while < and > go out as they are.
    EXPECT_EQ(roomJson("Mix \"B\" <2>", 61000), R"({"type":"room","name":"Mix \"B\" <2>","onAirMs":61000})");
    EXPECT_EQ(
        chatJson(ChatLine{5, "Ann", "<b>\"hi\"</b>\n", false, 3, 1700000000123}),
        R"({"type":"chat","name":"Ann","text":"<b>\"hi\"</b>\n","staff":false,"slot":3,"id":5,"at":1700000000123})");
    // A line without a slot sends null, not 0; slot 0 is a real slot, as the history item below
    // shows.
    EXPECT_EQ(chatJson(ChatLine{6, "Show", "ok", true, std::nullopt, 1}),
              R"({"type":"chat","name":"Show","text":"ok","staff":true,"slot":null,"id":6,"at":1})");
    EXPECT_EQ(historyJson({}, false), R"({"type":"history","items":[],"open":false})");
    EXPECT_EQ(
        historyJson({ChatLine{1, "a", "b", false, 0, 2}}, true),
        R"({"type":"history","items":[{"type":"chat","name":"a","text":"b","staff":false,"slot":0,"id":1,"at":2}],"open":true})");
    // "ch":2 is written though Hello is given no channel count.
    EXPECT_EQ(helloJson(Hello{44100, FrameTrack::Opus, "0.1.6"}),
              R"({"hello":1,"sr":44100,"ch":2,"track":"opus","plugin":"0.1.6"})");
}

// parseInbound returns a variant whose alternative tells the kind of message; text it does not
// accept comes back as std::monostate.
TEST(RoomMessages, InboundTextsAreRecognisedOrIgnored)
{
    const auto hello =
        parseInbound(R"({ "hello": 1, "sr": 44100, "ch": 2, "track": "opus", "plugin": "0.1.6" })");
    ASSERT_TRUE(std::holds_alternative<Hello>(hello));
    EXPECT_EQ(std::get<Hello>(hello).sampleRate, 44100u);
    EXPECT_EQ(std::get<Hello>(hello).track, FrameTrack::Opus);

    const auto chat = parseInbound(R"({"type":"chat","name":"Bo","text":"hey"})");
    ASSERT_TRUE(std::holds_alternative<ChatText>(chat));
    EXPECT_EQ(std::get<ChatText>(chat).name, "Bo");
    EXPECT_EQ(std::get<ChatText>(chat).text, "hey");

    for (const auto& [text, choice] : std::vector<std::pair<std::string, TrackChoice>>{
             {R"({"type":"track","track":"flac"})", TrackChoice::Flac},
             {R"({"type":"track","track":"opus"})", TrackChoice::Opus},
             {R"({"type":"track","track":"follow"})", TrackChoice::Follow}})
    {
        const auto pick = parseInbound(text);
        ASSERT_TRUE(std::holds_alternative<TrackPick>(pick)) << text;
        EXPECT_EQ(std::get<TrackPick>(pick).choice, choice) << text;
    }
    // Broken JSON, a wrong value type, an unknown track, a mono or negative-rate hello, and
    // "listeners", which the service sends but does not take in, all end the same way.
    for (const char* ignored :
         {"", "not json", "[1,2]", R"({"type":"track","track":"mp3"})", R"({"type":"chat","text":5})",
          R"({"hello":1,"sr":48000,"ch":1,"track":"flac"})", R"({"hello":1,"sr":-1,"ch":2,"track":"flac"})",
          R"({"hello":1,"sr":48000,"ch":2,"track":"wav"})", R"({"type":"listeners","n":1})"})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(parseInbound(ignored))) << ignored;
}

// The API's table: method and exact path or prefix, the first route that answers wins, and a route
// that declines lets the next one (or the caller's 404) answer.
TEST(Router, FirstMatchingRouteThatAnswersWins)
{
    using R = Router<std::string, std::string>;
    // Strings stand in for the request and the response, so each handler can leave a mark that
    // shows which route answered.
    R router;
    router.add("POST", R::Match::Exact, "/a",
               [](const std::string&, const std::string&, std::string& out) { return out = "post-a", true; });
    // Returning false declines the request. This handler does so before it touches out, so the
    // next route starts with an empty response.
    router.add("GET", R::Match::Prefix, "/p/",
               [](const std::string& ask, const std::string& path, std::string& out)
               { return ask == "decline" ? false : (out = "prefix " + path, true); });
    // An empty method matches any method. Being added last, this route gets GET requests under /p/
    // only when the one before it declines.
    router.add("", R::Match::Prefix, "/p/",
               [](const std::string&, const std::string&, std::string& out)
               { return out = "any-method", true; });
    // A null answer means that no route may take the request. "/a/b" fails because "/a" is exact,
    // and "/p" fails because the prefix includes its closing slash, while "/p/" itself matches.
    struct Case
    {
        const char *ask, *method, *path, *answer;
    } cases[] = {{"", "POST", "/a", "post-a"},
                 {"", "GET", "/a", nullptr},
                 {"", "POST", "/a/b", nullptr},
                 {"", "GET", "/p/x", "prefix /p/x"},
                 {"decline", "GET", "/p/x", "any-method"},
                 {"", "PUT", "/p/", "any-method"},
                 {"", "GET", "/p", nullptr}};
    for (const auto& c : cases)
    {
        std::string out;
        const bool answered = router.dispatch(c.ask, c.method, c.path, out);
        EXPECT_EQ(answered, c.answer != nullptr) << c.method << " " << c.path;
        // When no route answers, the response must still be empty.
        EXPECT_EQ(out, c.answer ? c.answer : "") << c.method << " " << c.path;
    }
}

// The older ingest of an account learns from its close who took over; the studio's link stops on
// exactly these codes (4410 another window, 4409 another computer).
TEST(TakeOver, TheOlderIngestHearsWhetherTheSameComputerTookOver)
{
    // An older ingest with an empty key cannot be shown to be the same computer, so it gets the
    // code for another one.
    struct Case
    {
        const char *older, *newer;
        std::uint16_t code;
        const char* reason;
    } cases[] = {{"key-a", "key-a", 4410, "another window"},
                 {"key-a", "key-b", 4409, "another computer"},
                 {"", "key-b", 4409, "another computer"}};
    for (const auto& c : cases)
    {
        const auto& why = takeOverClose(c.older, c.newer);
        EXPECT_EQ(why.code, c.code) << c.older << " then " << c.newer;
        EXPECT_EQ(why.reason, c.reason) << c.older << " then " << c.newer;
    }
}

TEST(ListenerTally, FollowersTakeTheStudiosTrack)
{
    ListenerCounts counts;
    // The studio sends Opus, so the two followers count as Opus with the one who chose it: 4 in
    // total, 1 FLAC and 3 Opus.
    for (auto choice : {TrackChoice::Follow, TrackChoice::Flac, TrackChoice::Opus, TrackChoice::Follow})
        addListener(counts, choice, FrameTrack::Opus);
    EXPECT_EQ(counts, (ListenerCounts{4, 1, 3}));
}

// Both cleaners return an empty text to refuse the input, so a caller has to check for that before
// using the result.
TEST(ChatRules, TextsNamesAndSlots)
{
    // A line break inside the text becomes a space, and white space at the ends is dropped.
    EXPECT_EQ(cleanChatText("  hello\nthere\t "), "hello there");
    EXPECT_EQ(cleanChatText("   "), "");
    EXPECT_EQ(cleanChatText(std::string(500, 'x')), std::string(500, 'x'));
    // A text one character over the limit is refused whole, not cut.
    EXPECT_EQ(cleanChatText(std::string(501, 'x')), "");
    std::string accents;
    for (int i = 0; i < 500; ++i)
        accents += "\xC3\xA9";
    EXPECT_EQ(cleanChatText(accents), accents) << "500 characters, 1000 bytes";
    EXPECT_EQ(cleanChatText("bad \xC3"), "") << "invalid UTF-8";
    // Other control characters are not replaced like the line break above; they refuse the text.
    EXPECT_EQ(cleanChatText("bell\a"), "");

    // Only a missing name gets the default. A name of 41 characters is refused with an empty
    // result and does not turn into "Listener".
    EXPECT_EQ(cleanChatName(""), "Listener");
    EXPECT_EQ(cleanChatName("  Ann  "), "Ann");
    EXPECT_EQ(cleanChatName(std::string(41, 'n')), "");
    // The slot ignores case, so one name keeps its slot however it is typed.
    EXPECT_EQ(chatSlot("Ann"), chatSlot("ANN"));
    std::set<int> slots;
    for (int i = 0; i < 200; ++i)
    {
        const int s = chatSlot("name" + std::to_string(i));
        ASSERT_GE(s, 0);
        ASSERT_LT(s, chatSlots);
        slots.insert(s);
    }
    // All values lie from 0 to chatSlots - 1, so a set of this size proves that every slot is
    // reached.
    EXPECT_EQ(slots.size(), static_cast<std::size_t>(chatSlots));
}

TEST(Text, MailAddressesAndCharacters)
{
    for (const char* good : {"a@b.co", "first.last+tag@mail.example.org"})
        EXPECT_TRUE(isMailAddress(good)) << good;
    // The last entry matters for sending mail: a line break inside an address could start a new
    // line in the mail dialogue. The others break the rules for the @ and the dots, or hold a
    // space or angle brackets.
    for (const char* bad : {"", "a", "a@b", "@b.org", "a@.org", "a@b.", "a b@c.org", "a@b@c.org", "a@b..org",
                            "<a@b.org>", "a@b.org\r\nRCPT TO:<x@y.org>"})
        EXPECT_FALSE(isMailAddress(bad)) << bad;
    // Characters of 1, 2, 3 and 4 bytes: 10 bytes, 4 characters.
    EXPECT_EQ(utf8Length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"), 4u);
    // In order: a lead byte alone, an overlong form, a surrogate, a value above U+10FFFF and a
    // byte that UTF-8 never uses. npos keeps broken text apart from an empty one.
    for (const char* broken : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
        EXPECT_EQ(utf8Length(broken), std::string_view::npos);
    EXPECT_EQ(cleanName(" x ", 80), "x");
    // A tab inside a name refuses it, whereas chat text turns an inner line break into a space.
    EXPECT_EQ(cleanName("a\tb", 80), "");
}
