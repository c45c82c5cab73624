#pragma once
// The subjects of the room traffic between ingest, edge and api processes, and the small texts some
// of them carry. Room ids are hex, so they are always one subject token.
#include "service/rooms/ListenerTally.h"

#include <cstdint>
#include <optional>
#include <string>

namespace breloportal::wire
{
// Per room, published by ingests and apis, heard by the edges with listeners in the room:
// "hello" (the studio's hello as listeners get it), "again" (the same, re-sent for an edge that asked),
// "frame" (a stream frame's exact bytes), "chat" (a chat line as listeners get it), "renamed", "ended",
// "report" (edges report their listener tally at once).
std::string room(const std::string& roomId, const char* what);
// Per room, wildcard for an edge: every subject above.
std::string roomAll(const std::string& roomId);
// Per room: each edge's listener tally, heard by the other edges and by the ingest with the studio.
std::string tally(const std::string& roomId);
// An edge that took its first listener of a room asks the ingest with the studio for the hello.
std::string ask(const std::string& roomId);
inline constexpr const char* askAll = "brelo.ask.*";
// Per room, from the ingest with the studio every few seconds: the room is live (its creation time
// and name), so an edge can take its listeners while the store is away.
std::string live(const std::string& roomId);
inline constexpr const char* liveAll = "brelo.live.*";
struct LiveRoom
{
    std::int64_t createdMs = 0;
    std::string name;
};
std::string liveText(const LiveRoom& room);
std::optional<LiveRoom> parseLive(const std::string& text);
// Whole-cluster subjects: a studio attached (claim) or left (release), device keys changed, and the
// development close of a studio socket.
inline constexpr const char* claim = "brelo.studio.claim";
inline constexpr const char* release = "brelo.studio.release";
inline constexpr const char* keys = "brelo.keys";
inline constexpr const char* closeStudio = "brelo.studio.close";

// The last token of a subject (what a room subject carries), or of brelo.ask.<id> the room id.
std::string lastToken(const std::string& subject);

struct TallyReport
{
    std::string edge; // the reporting process
    ListenerCounts counts;
};
std::string tallyText(const TallyReport& report);
std::optional<TallyReport> parseTally(const std::string& text);

// The studio of an account attached to a room at an ingest, at a time (newest wins).
struct Claim
{
    std::string ingest;
    std::string email;
    std::string keyHash;
    std::string roomId;
    std::int64_t atMs =
        0; // its order: the store's number for it (the ingest's clock while the store is away)
    // True when this claim came after the other (time, then the ingest's id breaks ties).
    bool newerThan(const Claim& other) const;
};
std::string claimText(const Claim& c);
std::optional<Claim> parseClaim(const std::string& text);

struct StudioClose
{
    std::string roomId;
    std::uint16_t code = 0;
    std::string reason;
};
std::string closeText(const StudioClose& c);
std::optional<StudioClose> parseClose(const std::string& text);
} // namespace breloportal::wire
