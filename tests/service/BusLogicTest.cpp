// Pure rules of a portal spread over processes: roles and their paths, the client behind a trusted
// proxy, bus subjects, the texts on the bus and the summing of listener tallies.
#include "service/bus/Bus.h"
#include "service/cluster/RoomWire.h"
#include "service/cluster/TallySum.h"
#include "service/core/Roles.h"
#include "service/front/ClientAddress.h"

#include <gtest/gtest.h>

using namespace breloportal;

namespace
{
// Table-driven: a row passes when parseRoles accepts or refuses the text as marked and, if
// accepted, sets exactly the marked roles. Spaces around a name, capitals and repeats are
// tolerated, so " Edge " and "edge,edge" both give edge alone. An empty item is an error, as in
// "api,", and so is a separator other than a comma.
TEST(Roles, ParsesListsAndRefusesUnknownRoles)
{
    struct Case
    {
        const char* text;
        // When ok is false the other three flags are never compared, because the loop moves on to
        // the next row first.
        bool ok, api, ingest, edge;
    };
    for (const auto& c :
         {Case{"all", true, true, true, true}, Case{"api", true, true, false, false},
          Case{"api,ingest", true, true, true, false}, Case{" Edge ", true, false, false, true},
          Case{"edge,edge", true, false, false, true}, Case{"ingest,all", true, true, true, true},
          Case{"", false, false, false, false}, Case{"api,", false, false, false, false},
          Case{"studio", false, false, false, false}, Case{"api;edge", false, false, false, false}})
    {
        // Fresh for each row, so a message found after a refusal must come from that row's parse
        // and not an earlier one.
        std::string error;
        const auto roles = parseRoles(c.text, error);
        // ASSERT rather than EXPECT: the checks further down dereference roles, which must not
        // happen when parsing refused a text that should have passed.
        ASSERT_EQ(roles.has_value(), c.ok) << c.text;
        if (!c.ok)
        {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(roles->api, c.api) << c.text;
        EXPECT_EQ(roles->ingest, c.ingest) << c.text;
        EXPECT_EQ(roles->edge, c.edge) << c.text;
    }
    std::string error;
    // roleText writes the roles in a fixed order whatever order they were given in, and shortens
    // the full set to "all".
    EXPECT_EQ(roleText(*parseRoles("edge,api", error)), "api,edge");
    EXPECT_EQ(roleText(*parseRoles("api,edge,ingest", error)), "all");
}

TEST(Roles, EachPathBelongsToItsRoles)
{
    // The flags are positional: api, ingest, edge.
    const RoleSet api{true, false, false}, ingest{false, true, false}, edge{false, false, true};
    struct Case
    {
        const char* path;
        // upgrade is part of the routing, not just the path: "/ingest" as an upgrade belongs to
        // ingest alone, while the same path as a plain request falls to api, as does the unknown
        // "/other".
        bool upgrade, byApi, byIngest, byEdge;
    };
    for (const auto& c :
         {Case{"/api/brelo/rooms", false, true, false, false}, Case{"/dev/outbox", false, true, false, false},
          Case{"/l/00112233aabbccdd", false, true, false, true},
          Case{"/favicon.ico", false, true, false, true}, Case{"/listen/listen.js", false, true, false, true},
          Case{"/ingest", true, false, true, false}, Case{"/listen", true, false, false, true},
          Case{"/metrics", false, true, true, true}, Case{"/healthz", false, true, true, true},
          Case{"/ingest", false, true, false, false}, Case{"/other", false, true, false, false}})
    {
        EXPECT_EQ(roleServes(api, c.path, c.upgrade), c.byApi) << c.path;
        EXPECT_EQ(roleServes(ingest, c.path, c.upgrade), c.byIngest) << c.path;
        EXPECT_EQ(roleServes(edge, c.path, c.upgrade), c.byEdge) << c.path;
        // A default RoleSet serves every row, whichever roles the row names.
        EXPECT_TRUE(roleServes(RoleSet{}, c.path, c.upgrade)) << c.path;
    }
}

TEST(TrustedProxies, OnlyATrustedPeerNamesTheClient)
{
    TrustedProxies proxies;
    // add reports text it cannot use by returning false; the rows below then rely only on the two
    // entries that were accepted.
    EXPECT_FALSE(proxies.add("not a network"));
    ASSERT_TRUE(proxies.add("10.0.0.0/8"));
    // An address without a prefix length is accepted too and stands for that one host.
    ASSERT_TRUE(proxies.add("fd00::1"));
    const auto proxy = boost::asio::ip::make_address("10.1.2.3");
    const auto stranger = boost::asio::ip::make_address("192.0.2.50");
    struct Case
    {
        boost::asio::ip::address peer;
        const char* header;
        const char* client;
    };
    for (const auto& c :
         {Case{proxy, "198.51.100.7", "198.51.100.7"},
          // The proxy appends the address it saw; earlier entries are the client's word.
          Case{proxy, "1.1.1.1, 203.0.113.9", "203.0.113.9"},
          Case{proxy, "203.0.113.9 ,  2001:db8::5 ", "2001:db8::5"},
          // Rotating made-up values, or naming a victim or loopback, changes nothing.
          Case{proxy, "10.9.9.1,203.0.113.66", "203.0.113.66"},
          Case{proxy, "198.51.100.4, 203.0.113.66", "203.0.113.66"},
          Case{proxy, "127.0.0.1,203.0.113.66", "203.0.113.66"},
          // Through two of our proxies: past the one that told the nearest.
          Case{proxy, "127.0.0.1, 203.0.113.66, 10.7.7.7", "203.0.113.66"},
          Case{proxy, "203.0.113.66, fd00::1", "203.0.113.66"},
          // Every entry one of ours: the farthest of them.
          Case{proxy, "10.2.2.2, 10.3.3.3", "10.2.2.2"},
          // Ports and brackets as some proxies write them; empty entries name nobody.
          Case{proxy, "[2001:db8::9]:443", "2001:db8::9"}, Case{proxy, "203.0.113.9:5555", "203.0.113.9"},
          Case{proxy, "203.0.113.9, ,", "203.0.113.9"},
          // An entry that is no address stops the walk at the hop that forwarded it.
          Case{proxy, "", "10.1.2.3"}, Case{proxy, "garbage", "10.1.2.3"},
          Case{proxy, "203.0.113.9, garbage, 10.7.7.7", "10.7.7.7"},
          Case{boost::asio::ip::make_address("fd00::1"), "198.51.100.8", "198.51.100.8"},
          Case{boost::asio::ip::make_address("::ffff:10.1.2.3"), "", "10.1.2.3"},
          Case{stranger, "198.51.100.7", "192.0.2.50"},
          // Loopback is trusted only when listed.
          Case{boost::asio::ip::make_address("127.0.0.1"), "198.51.100.7", "127.0.0.1"}})
        EXPECT_EQ(proxies.clientOf(c.peer, c.header).to_string(), c.client) << c.header;
    // With no entries added nothing is trusted, not even loopback.
    EXPECT_FALSE(TrustedProxies().trusts(boost::asio::ip::make_address("127.0.0.1")));
}

// "*" stands for exactly one non-empty token and ">" for one or more at the end, so "brelo.>" does
// not match "brelo" and "brelo.ask.*" does not match "brelo.ask.". Tokens are compared whole: a1
// is no prefix match for a11.
TEST(BusSubjects, WildcardsMatchWholeTokens)
{
    struct Case
    {
        const char* pattern;
        const char* subject;
        bool match;
    };
    for (const auto& c : {Case{"brelo.room.a1.frame", "brelo.room.a1.frame", true},
                          Case{"brelo.room.a1.*", "brelo.room.a1.frame", true},
                          Case{"brelo.room.a1.*", "brelo.room.a1", false},
                          Case{"brelo.room.a1.*", "brelo.room.a1.frame.x", false},
                          Case{"brelo.room.*.frame", "brelo.room.b2.frame", true},
                          Case{"brelo.>", "brelo.room.a1.frame", true}, Case{"brelo.>", "brelo", false},
                          Case{"brelo.room.a1.frame", "brelo.room.a11.frame", false},
                          Case{"brelo.ask.*", "brelo.ask.", false}})
        EXPECT_EQ(subjectMatches(c.pattern, c.subject), c.match) << c.pattern << " " << c.subject;
    // The room id can be recovered from an ask subject, as its last token.
    EXPECT_EQ(wire::lastToken(wire::ask("00ff")), "00ff");
    EXPECT_TRUE(subjectMatches(wire::roomAll("00ff"), wire::room("00ff", "hello")));
    // A subscriber to everything of a room does not get its tallies; those need a subscription of
    // their own.
    EXPECT_FALSE(subjectMatches(wire::roomAll("00ff"), wire::tally("00ff")));
}

TEST(BusTexts, TalliesClaimsAndClosesRoundTripAndRefuseGarbage)
{
    const wire::TallyReport t{"edge7", {5, 3, 2}};
    const auto back = wire::parseTally(wire::tallyText(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->edge, "edge7");
    EXPECT_EQ(back->counts, t.counts);
    // In turn: nothing at all, a count missing, a count that is no number, a negative count, a dot
    // in the edge's name, and one field too many.
    for (const char* bad : {"", "edge7 1 2", "edge7 1 2 x", "edge7 -1 0 0", "edge.7 1 1 0", "edge7 1 1 0 9"})
        EXPECT_FALSE(wire::parseTally(bad)) << bad;

    const wire::Claim c{"ing1", "a@example.org", std::string(64, 'f'), "00112233", 1700000000123};
    const auto claim = wire::parseClaim(wire::claimText(c));
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->ingest, c.ingest);
    EXPECT_EQ(claim->email, c.email);
    EXPECT_EQ(claim->keyHash, c.keyHash);
    EXPECT_EQ(claim->roomId, c.roomId);
    EXPECT_EQ(claim->atMs, c.atMs);
    // Too few fields, a time that is no number, and an empty last field are each refused rather
    // than filled with defaults.
    for (const char* bad : {"", "ing1 12 room", "ing1 x room key a@b", "ing1 12 room key "})
        EXPECT_FALSE(wire::parseClaim(bad)) << bad;

    auto later = c;
    later.atMs += 1;
    // newerThan is strict in time: one millisecond decides, and only one of the two directions
    // holds.
    EXPECT_TRUE(later.newerThan(c));
    EXPECT_FALSE(c.newerThan(later));
    auto tie = c;
    // Same time, different ingest: the name has to break the tie. Ingests compare claims
    // separately, so without one agreed winner both studios could stay or both could go.
    tie.ingest = "ing2";
    EXPECT_NE(tie.newerThan(c), c.newerThan(tie)); // a tie still has exactly one winner

    // The reason runs to the end of the text, so its spaces survive the round trip.
    const auto close = wire::parseClose(wire::closeText({"00ff", 4409, "a reason with spaces"}));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 4409);
    EXPECT_EQ(close->reason, "a reason with spaces");
    // 99999 does not fit the 16 bits of a close code, so the text is refused instead of being cut
    // down to another code.
    EXPECT_FALSE(wire::parseClose("00ff 99999 x"));
}

// The caller passes the time in with each report and each total, so ages are exact here and no
// waiting is needed.
TEST(TallySum, SumsRecentReportsAndForgetsSilentOrEmptyEdges)
{
    TallySum sum;
    sum.report("a", {3, 2, 1}, 1000);
    sum.report("b", {2, 0, 2}, 1500);
    // Summed field by field: 3+2, 2+0, 1+2.
    EXPECT_EQ(sum.total(1500), (ListenerCounts{5, 2, 3}));
    // A newer report replaces the edge's older one.
    sum.report("a", {1, 1, 0}, 2000);
    EXPECT_EQ(sum.total(2000), (ListenerCounts{3, 1, 2}));
    // b last spoke at 1500: it still counts at 4500, not after.
    EXPECT_EQ(sum.total(4500), (ListenerCounts{3, 1, 2}));
    // At 4501 b's report is 3001 ms old and drops out, while a's, from 2000, is 2501 ms old and
    // remains.
    EXPECT_EQ(sum.total(4501), (ListenerCounts{1, 1, 0}));
    EXPECT_EQ(sum.edges(), 1u);
    // An edge reporting zero listeners is dropped straight away, without waiting for its report to
    // age.
    sum.report("a", {0, 0, 0}, 4600);
    EXPECT_EQ(sum.total(4600), ListenerCounts{});
    EXPECT_EQ(sum.edges(), 0u);
}
} // namespace
