/*
 * Builds the subject names for room traffic and turns the small structs sent between processes
 * into one-line texts and back. A writer joins its fields with spaces in a fixed order, and its
 * parser splits by the same field count, so the two must change together. A field that may hold
 * spaces, such as a room name, has to come last. Text that does not fit gives nullopt, not an
 * exception.
 */
#include "service/cluster/RoomWire.h"

#include <charconv>
#include <tuple>
#include <vector>

namespace breloportal::wire
{
namespace
{
// Fields separated by single spaces; the last field keeps any spaces it has.
std::vector<std::string> fields(const std::string& text, std::size_t count)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    // Cuts count - 1 fields and leaves the rest whole: with count 3, "ab12 1000 going away" gives
    // "ab12", "1000" and "going away".
    while (out.size() + 1 < count)
    {
        const auto space = text.find(' ', at);
        // The empty vector fails the size check in each parser, which runs before any field is
        // read.
        if (space == std::string::npos)
            return {};
        out.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    out.push_back(text.substr(at));
    return out;
}

template <typename T> bool toNumber(const std::string& s, T& out)
{
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must use up the whole string, so "12x" fails although from_chars has already
    // stored 12 in out.
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool plainToken(const std::string& s)
{
    // A space would end the field early, and a dot or wildcard would change a subject built from
    // the value.
    return !s.empty() && s.find_first_of(" .*>\r\n\t") == std::string::npos;
}
} // namespace

std::string room(const std::string& roomId, const char* what)
{
    return "brelo.room." + roomId + "." + what;
}

std::string roomAll(const std::string& roomId)
{
    return "brelo.room." + roomId + ".*";
}

std::string tally(const std::string& roomId)
{
    return "brelo.tally." + roomId;
}

std::string ask(const std::string& roomId)
{
    return "brelo.ask." + roomId;
}

std::string live(const std::string& roomId)
{
    return "brelo.live." + roomId;
}

std::string liveText(const LiveRoom& r)
{
    return std::to_string(r.createdMs) + " " + r.name;
}

std::optional<LiveRoom> parseLive(const std::string& text)
{
    const auto f = fields(text, 2);
    LiveRoom r;
    if (f.size() != 2 || !toNumber(f[0], r.createdMs))
        return std::nullopt;
    r.name = f[1];
    return r;
}

std::string lastToken(const std::string& subject)
{
    const auto dot = subject.rfind('.');
    return dot == std::string::npos ? subject : subject.substr(dot + 1);
}

std::string tallyText(const TallyReport& r)
{
    return r.edge + " " + std::to_string(r.counts.n) + " " + std::to_string(r.counts.flac) + " " +
           std::to_string(r.counts.opus);
}

std::optional<TallyReport> parseTally(const std::string& text)
{
    const auto f = fields(text, 4);
    TallyReport r;
    // from_chars accepts a minus sign, so negative counts need their own tests; one would lower
    // the summed tally.
    if (f.size() != 4 || !plainToken(f[0]) || !toNumber(f[1], r.counts.n) || !toNumber(f[2], r.counts.flac) ||
        !toNumber(f[3], r.counts.opus) || r.counts.n < 0 || r.counts.flac < 0 || r.counts.opus < 0)
        return std::nullopt;
    r.edge = f[0];
    return r;
}

bool Claim::newerThan(const Claim& other) const
{
    // The ingest name decides only when the times are equal, so all processes pick the same
    // winner.
    return std::tie(atMs, ingest) > std::tie(other.atMs, other.ingest);
}

std::string claimText(const Claim& c)
{
    return c.ingest + " " + std::to_string(c.atMs) + " " + c.roomId + " " + c.keyHash + " " + c.email;
}

std::optional<Claim> parseClaim(const std::string& text)
{
    const auto f = fields(text, 5);
    Claim c;
    if (f.size() != 5 || !plainToken(f[0]) || !toNumber(f[1], c.atMs) || !plainToken(f[2]) ||
        !plainToken(f[3]) || f[4].empty())
        return std::nullopt;
    c.ingest = f[0];
    c.roomId = f[2];
    c.keyHash = f[3];
    c.email = f[4];
    return c;
}

std::string closeText(const StudioClose& c)
{
    return c.roomId + " " + std::to_string(c.code) + " " + c.reason;
}

std::optional<StudioClose> parseClose(const std::string& text)
{
    const auto f = fields(text, 3);
    StudioClose c;
    // code has 16 bits, so "70000" is refused, not wrapped. An empty reason is fine if the space
    // before it is there.
    if (f.size() != 3 || !plainToken(f[0]) || !toNumber(f[1], c.code))
        return std::nullopt;
    c.roomId = f[0];
    c.reason = f[2];
    return c;
}
} // namespace breloportal::wire
