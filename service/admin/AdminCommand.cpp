/*
 * Checks an operator's command words against one table, runs the command on the store and returns
 * an answer instead of printing it. adminUseError must pass first, because runAdminCommand indexes
 * the words without checking them. Each handler reads the store, or changes it and then records an
 * audit action, and formats the result as JSON or text by the context's json flag. A change also
 * carries a line naming the user; a failure carries only a line and status 1.
 */
#include "service/admin/AdminCommand.h"

#include "service/admin/AdminActions.h"
#include "service/admin/AdminTable.h"
#include "service/admin/ListenerCensus.h"
#include "service/core/Text.h"

#include <boost/json.hpp>
#include <limits>
#include <map>

namespace breloportal
{
namespace
{
namespace json = boost::json;

// Ended rooms stay in the list this long.
constexpr std::int64_t recentRoomsMs = 7LL * 24 * 60 * 60 * 1000;
// A room's studio counts as on air while the service saw it attached this recently.
constexpr std::int64_t onAirSeenMs = 2LL * 60 * 1000;

struct Command
{
    const char* name;
    const char* args; // as the usage shows them
    // Both limits count the words after the command name, so a command without arguments has 0 and
    // 0.
    std::size_t minArgs;
    std::size_t maxArgs;
    const char* what;
};

// The names must match those compared in adminUseError and runAdminCommand; one added only here
// would pass the check and end up running log. The 7 days in the text for rooms repeat
// recentRoomsMs and have to change with it.
constexpr Command commands[] = {
    {"accounts", "", 0, 0, "every account: may broadcast, devices, last seen, open rooms"},
    {"allow", "EMAIL", 1, 1, "let the account broadcast (also one an operator denied)"},
    {"deny", "EMAIL", 1, 1,
     "stop the account broadcasting, also in development mode; its live ingest is closed (4403)"},
    {"devices", "EMAIL", 1, 1, "the account's computers: name, key issued, last used"},
    {"revoke", "EMAIL [COMPUTER]", 1, 2,
     "withdraw the account's device keys (or one computer's) at once; live ingests with them close (4401)"},
    {"rooms", "", 0, 0,
     "open rooms and those ended in the last 7 days: name, account, on air, listeners, chat lines"},
    {"end", "ROOM", 1, 1, "end a room as its studio would: listeners are told \"ended\""},
    {"chat", "ROOM", 1, 1, "the room's chat transcript, oldest first"},
    {"log", "", 0, 0, "the audit trail: every change made with this command, by whom"},
};

// The match is exact and case-sensitive; an unknown or empty name gives nullptr. The pointer
// refers to the static table, so it stays valid.
const Command* find(const std::string& name)
{
    for (const auto& c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string email(const std::string& word)
{
    return lower(trim(word));
}

// Reads leave line empty, which keeps them out of the log; changes pass one.
AdminAnswer done(std::string out, std::string line = {})
{
    return AdminAnswer{0, std::move(out), std::move(line)};
}

AdminAnswer notFound(std::string line)
{
    return AdminAnswer{1, {}, std::move(line)};
}

std::string print(const json::value& v)
{
    return json::serialize(v) + "\n";
}

// A time of 0 means it has not happened and becomes JSON null rather than a date in 1970.
json::value timeOrNull(std::int64_t ms)
{
    return ms > 0 ? json::value(isoTime(ms)) : json::value(nullptr);
}

// Stores the action with the change it records.
void record(Store& store, const AdminContext& c, AdminActionKind kind, const std::string& target)
{
    store.addAdminAction(AdminAction{0, c.nowMs, c.user, std::string(adminActionWord(kind)), target});
}

// A denial outranks the broadcast permission, so an account with both flags set shows as denied.
std::string accessWord(const AccountSummary& a)
{
    return a.denied ? "denied" : a.mayBroadcast ? "yes" : "no";
}

AdminAnswer accounts(Store& store, const AdminContext& c)
{
    const auto list = store.accounts();
    if (c.json)
    {
        json::array out;
        for (const auto& a : list)
            out.push_back(json::object{{"email", a.email},
                                       {"mayBroadcast", a.mayBroadcast && !a.denied},
                                       {"denied", a.denied},
                                       {"devices", a.devices},
                                       {"lastSeen", timeOrNull(a.lastSeenMs)},
                                       {"openRooms", a.openRooms}});
        return done(print(out));
    }
    AdminTable t{{"EMAIL", "MAY BROADCAST", "DEVICES", "LAST SEEN (UTC)", "OPEN ROOMS"}, {}};
    for (const auto& a : list)
        t.rows.push_back({a.email, accessWord(a), std::to_string(a.devices), adminTime(a.lastSeenMs),
                          std::to_string(a.openRooms)});
    return done(renderTable(t));
}

// There is no hasAccount check, so unlike devices and revoke this does not answer not found. Both
// flags are written each time: allowing has to lift an earlier denial too, since denied wins
// wherever the two are shown.
AdminAnswer setAccess(Store& store, const AdminContext& c, const std::string& address, bool allow)
{
    if (allow)
    {
        store.setDenied(address, false);
        store.setMayBroadcast(address, true);
    }
    else
    {
        store.setMayBroadcast(address, false);
        store.setDenied(address, true);
    }
    record(store, c, allow ? AdminActionKind::Allow : AdminActionKind::Deny, address);
    const std::string said = allow ? address + " may broadcast" : address + " may not broadcast";
    if (c.json)
        return done(print(json::object{{"email", address}, {"mayBroadcast", allow}}),
                    "admin " + c.user + ": " + said);
    return done(said + "\n", "admin " + c.user + ": " + said);
}

AdminAnswer devices(Store& store, const AdminContext& c, const std::string& address)
{
    // Tells an unknown account, status 1, from a known one without computers, which gets an empty
    // list and status 0.
    if (!store.hasAccount(address))
        return notFound("no account " + address);
    const auto list = store.devices(address);
    if (c.json)
    {
        json::array out;
        for (const auto& d : list)
            out.push_back(json::object{
                {"computer", d.name}, {"issued", isoTime(d.issuedMs)}, {"lastUsed", timeOrNull(d.usedMs)}});
        return done(print(out));
    }
    AdminTable t{{"COMPUTER", "ISSUED (UTC)", "LAST USED (UTC)"}, {}};
    for (const auto& d : list)
        t.rows.push_back({d.name, adminTime(d.issuedMs), adminTime(d.usedMs)});
    return done(renderTable(t));
}

AdminAnswer revoke(Store& store, const AdminContext& c, const std::string& address,
                   const std::optional<std::string>& computer)
{
    if (!store.hasAccount(address))
        return notFound("no account " + address);
    const auto n = store.removeDevices(address, computer);
    // Nothing removed ends the command before record, so a mistyped computer name leaves no audit
    // entry.
    if (n == 0)
        return notFound(computer ? "no computer \"" + *computer + "\" signed in as " + address
                                 : "no device keys for " + address);
    const auto target = computer ? address + " " + *computer : address;
    record(store, c, AdminActionKind::Revoke, target);
    const auto said =
        "revoked " + std::to_string(n) + (n == 1 ? " device key of " : " device keys of ") + target;
    if (c.json)
        return done(print(json::object{{"email", address},
                                       {"computer", computer ? json::value(*computer) : json::value(nullptr)},
                                       {"revoked", n}}),
                    "admin " + c.user + ": " + said);
    return done(said + "\n", "admin " + c.user + ": " + said);
}

// An end time decides first. Otherwise a studio seen 90 s ago is within the 120 s limit and gives
// "on air"; one seen 121 s ago, or never (0), gives "open".
std::string roomState(const RoomRecord& r, std::int64_t nowMs)
{
    if (r.endedMs != 0)
        return "ended";
    return r.seenMs > 0 && nowMs - r.seenMs <= onAirSeenMs ? "on air" : "open";
}

AdminAnswer rooms(Store& store, const AdminContext& c)
{
    const auto list = store.recentRooms(c.nowMs - recentRoomsMs);
    const auto listeners = store.roomListeners(c.nowMs - ListenerCensus::freshMs);
    const auto heard = [&](const std::string& id)
    {
        // A room without a recent count has no entry in the map; it gets a default ListenerCounts
        // and stays in the list.
        const auto it = listeners.find(id);
        return it == listeners.end() ? ListenerCounts{} : it->second;
    };
    // Counted by loading each room's chat: 0 as the start and the largest signed 32-bit number as
    // the limit leave no practical bound. Kept by room id for both output forms.
    std::map<std::string, std::size_t> lines;
    for (const auto& r : list)
        lines[r.id] = store.chat(r.id, 0, std::numeric_limits<std::int32_t>::max()).size();
    if (c.json)
    {
        json::array out;
        // openSeconds runs to the end time, or to now for an open room, in whole seconds: created
        // at 1000 ms and ended at 91500 ms gives 90500 / 1000 = 90.
        for (const auto& r : list)
            out.push_back(json::object{
                {"room", r.id},
                {"name", r.name},
                {"email", r.email},
                {"state", roomState(r, c.nowMs)},
                {"created", isoTime(r.createdMs)},
                {"ended", timeOrNull(r.endedMs)},
                {"openSeconds", ((r.endedMs ? r.endedMs : c.nowMs) - r.createdMs) / 1000},
                {"listeners", json::object{{"flac", heard(r.id).flac}, {"opus", heard(r.id).opus}}},
                {"chatLines", lines[r.id]}});
        return done(print(out));
    }
    AdminTable t{{"ROOM", "NAME", "ACCOUNT", "STATE", "CREATED (UTC)", "OPEN FOR", "LISTENERS (FLAC/OPUS)",
                  "CHAT LINES"},
                 {}};
    for (const auto& r : list)
    {
        const auto n = heard(r.id);
        t.rows.push_back(
            {r.id, r.name, r.email, roomState(r, c.nowMs), adminTime(r.createdMs),
             adminDuration((r.endedMs ? r.endedMs : c.nowMs) - r.createdMs),
             std::to_string(n.n) + " (" + std::to_string(n.flac) + "/" + std::to_string(n.opus) + ")",
             std::to_string(lines[r.id])});
    }
    return done(renderTable(t));
}

AdminAnswer end(Store& store, const AdminContext& c, const std::string& id)
{
    // Read before the change, because the log line needs the room's name and account.
    const auto room = store.room(id);
    if (!room)
        return notFound("no room " + id);
    // A second end is refused, which keeps the first end time and adds no audit entry.
    if (room->endedMs != 0)
        return notFound("room " + id + " has already ended");
    store.endRoom(id, c.nowMs);
    record(store, c, AdminActionKind::End, id);
    const auto said = "ended room " + id + " (\"" + room->name + "\" of " + room->email + ")";
    if (c.json)
        return done(print(json::object{{"room", id}, {"ended", isoTime(c.nowMs)}}),
                    "admin " + c.user + ": " + said);
    return done(said + "\n", "admin " + c.user + ": " + said);
}

AdminAnswer chat(Store& store, const AdminContext& c, const std::string& id)
{
    // An unknown room gives status 1, whereas a known room without chat gives status 0 with an
    // empty array or no text.
    if (!store.room(id))
        return notFound("no room " + id);
    const auto list = store.chat(id, 0, std::numeric_limits<std::int32_t>::max());
    if (c.json)
    {
        json::array out;
        for (const auto& l : list)
            out.push_back(json::object{
                {"at", isoTime(l.atMs)}, {"name", l.name}, {"studio", l.staff}, {"text", l.text}});
        return done(print(out));
    }
    std::string out;
    for (const auto& l : list)
        out += adminTime(l.atMs) + "  " + l.name + (l.staff ? " (studio)" : "") + ": " + l.text + "\n";
    return done(out);
}

AdminAnswer log(Store& store, const AdminContext& c)
{
    const auto list = store.adminActions(0);
    if (c.json)
    {
        json::array out;
        for (const auto& a : list)
            out.push_back(json::object{{"seq", a.seq},
                                       {"at", isoTime(a.atMs)},
                                       {"user", a.user},
                                       {"action", a.action},
                                       {"target", a.target}});
        return done(print(out));
    }
    AdminTable t{{"TIME (UTC)", "USER", "ACTION", "TARGET"}, {}};
    for (const auto& a : list)
        t.rows.push_back({adminTime(a.atMs), a.user, a.action, a.target});
    return done(renderTable(t));
}
} // namespace

std::string adminUsage(const std::string& command)
{
    // An empty or unknown name is not in the table, so it falls through to the full list instead
    // of an error.
    if (const auto* c = find(command))
        return std::string("usage: brelo-portal admin [--store SPEC [--store-password-file FILE] | --db "
                           "FILE] [--env-file FILE] [--json] ") +
               c->name + (*c->args ? " " : "") + c->args + "\n  " + c->what + "\n";
    std::string out = "usage: brelo-portal admin [--store SPEC [--store-password-file FILE] | --db FILE] "
                      "[--env-file FILE] [--json] COMMAND [ARGS]\n"
                      "Works on the store the service uses (the same options, BRELO_* variables and, unless\n"
                      "--env-file names another, /etc/default/brelo-portal) while the service runs.\n"
                      "Exit status: 0 done, 1 not found, 2 bad use.\n\nCommands:\n";
    AdminTable t;
    for (const auto& c : commands)
        t.rows.push_back({std::string("  ") + c.name + (*c.args ? " " : "") + c.args, c.what});
    t.headers = {"", ""};
    const auto table = renderTable(t);
    // The table is used just for its column alignment: the headers are empty, and the line they
    // produce is cut off by keeping the text after the first newline.
    out += table.substr(table.find('\n') + 1);
    return out + "\n'brelo-portal admin COMMAND --help' shows one command.\n";
}

std::optional<std::string> adminUseError(const std::vector<std::string>& words)
{
    if (words.empty())
        return "give a command (brelo-portal admin --help lists them)";
    const auto* c = find(words[0]);
    if (!c)
        return "unknown command \"" + words[0] + "\" (brelo-portal admin --help lists them)";
    const auto n = words.size() - 1;
    if (n < c->minArgs || n > c->maxArgs)
        return std::string("usage: brelo-portal admin ") + c->name + (*c->args ? " " : "") + c->args;
    const std::string name = c->name;
    // The normalised address is checked, but the message quotes it as typed.
    if ((name == "allow" || name == "deny" || name == "devices" || name == "revoke") &&
        !isMailAddress(email(words[1])))
        return "\"" + words[1] + "\" is not a mail address";
    if ((name == "end" || name == "chat") && !isRoomId(words[1]))
        return "\"" + words[1] + "\" is not a room id";
    return std::nullopt;
}

AdminAnswer runAdminCommand(const std::vector<std::string>& words, Store& store, const AdminContext& context)
{
    const auto& name = words[0];
    if (name == "accounts")
        return accounts(store, context);
    if (name == "allow" || name == "deny")
        return setAccess(store, context, email(words[1]), name == "allow");
    if (name == "devices")
        return devices(store, context, email(words[1]));
    if (name == "revoke")
        return revoke(store, context, email(words[1]),
                      words.size() > 2 ? std::optional<std::string>(words[2]) : std::nullopt);
    if (name == "rooms")
        return rooms(store, context);
    if (name == "end")
        return end(store, context, words[1]);
    if (name == "chat")
        return chat(store, context, words[1]);
    // Reached by log, the one command in the table without its own test here.
    return log(store, context);
}
} // namespace breloportal
