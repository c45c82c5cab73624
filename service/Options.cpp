#include "service/Options.h"

#include "service/core/NetworkAllow.h"
#include "service/core/Roles.h"
#include "service/core/ServiceUrls.h"
#include "service/core/Text.h"
#include "service/store/StoreSpec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace breloportal
{
namespace
{
// Sets the option from its text; returns what is wrong with the value, or nothing.
using Setter = std::function<std::string(PortalOptions&, const std::string&)>;

struct Option
{
    const char* name;  // without the leading dashes
    const char* value; // the value's placeholder; nullptr for a switch
    const char* help;
    Setter set;
    bool fromEnvironment = true;
};

std::string variableOf(const std::string& name)
{
    std::string out = "BRELO_";
    for (const char c : name)
        out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

template <typename T> Setter number(T PortalOptions::*field, T low, T high)
{
    return [=](PortalOptions& o, const std::string& v) -> std::string
    {
        T n{};
        const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < low || n > high)
            return "needs a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        o.*field = n;
        return {};
    };
}

template <typename S, typename T> Setter nestedNumber(S PortalOptions::*group, T S::*field, T low, T high)
{
    return [=](PortalOptions& o, const std::string& v) -> std::string
    {
        T n{};
        const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < low || n > high)
            return "needs a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        o.*group.*field = n;
        return {};
    };
}

Setter text(std::string PortalOptions::*field)
{
    return [=](PortalOptions& o, const std::string& v) -> std::string
    {
        if (v.empty())
            return "needs a value";
        o.*field = v;
        return {};
    };
}

template <typename S> Setter nestedText(S PortalOptions::*group, std::string S::*field)
{
    return [=](PortalOptions& o, const std::string& v) -> std::string
    {
        if (v.empty())
            return "needs a value";
        o.*group.*field = v;
        return {};
    };
}

// A file the service reads at start (and on reload): a missing one stops the start with its name.
template <typename S> Setter nestedFile(S PortalOptions::*group, std::string S::*field)
{
    return [=](PortalOptions& o, const std::string& v) -> std::string
    {
        if (v.empty())
            return "needs a value";
        if (!std::ifstream(v))
            return "cannot read that file";
        o.*group.*field = v;
        return {};
    };
}

// A secret's first line from a file (never the file's text in an error).
template <typename S> Setter secretFile(S PortalOptions::*group, std::string S::*field)
{
    return [=](PortalOptions& o, const std::string& v) -> std::string
    {
        std::ifstream in(v);
        std::string line;
        if (!in || !std::getline(in, line) || line.empty())
            return "cannot read a first line from that file";
        o.*group.*field = line;
        return {};
    };
}

// Lists from the environment are separated by commas or spaces; on the command line the option repeats.
std::vector<std::string> items(const std::string& v)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char c : v + ",")
    {
        if (c == ',' || c == ' ' || c == '\t')
        {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        }
        else
            cur += c;
    }
    return out;
}

const std::vector<Option>& table()
{
    using O = PortalOptions;
    static const std::vector<Option> options = {
        {"port", "N", "TCP port; 0 picks a free one (default 8080)",
         nestedNumber(&O::server, &ServerOptions::port, static_cast<unsigned short>(0),
                      static_cast<unsigned short>(65535))},
        {"bind", "ADDR", "address to listen on (default 127.0.0.1)",
         nestedText(&O::server, &ServerOptions::bind)},
        {"tls-cert", "FILE", "TLS certificate chain (PEM); SIGHUP reloads it",
         nestedFile(&O::server, &ServerOptions::tlsCert)},
        {"tls-key", "FILE", "TLS private key (PEM); SIGHUP reloads it",
         nestedFile(&O::server, &ServerOptions::tlsKey)},
        {"public-url", "URL", "origin of listening links (default: the address listened on)",
         [](O& o, const std::string& v) -> std::string
         {
             if (auto why = publicUrlProblem(v); !why.empty())
                 return why;
             o.publicUrl = v;
             return {};
         }},
        {"store", "SPEC",
         "where accounts, rooms, chat and codes live: postgresql://USER:PASSWORD@HOST:PORT/DB (shared by "
         "several processes) or a SQLite file (default brelo-portal.db)",
         text(&O::store)},
        {"store-password-file", "FILE",
         "file whose first line is the PostgreSQL password (or set BRELO_STORE_PASSWORD)",
         [](O& o, const std::string& v) -> std::string
         {
             std::ifstream in(v);
             if (!in || !std::getline(in, o.storePassword) || o.storePassword.empty())
                 return "cannot read a first line from that file";
             return {};
         }},
        {"db", "FILE", "SQLite database, the same as --store FILE", text(&O::db)},
        {"db-busy-ms", "MS", "how long a request waits for data another process holds locked (default 1000)",
         number(&O::dbBusyMs, 0, 60000)},
        {"page-dir", "DIR", "folder of the listening page", text(&O::pageDir)},
        {"dev", nullptr,
         "development mode: every account may broadcast; without SMTP, codes go to /dev/outbox",
         [](O& o, const std::string& v) -> std::string
         {
             if (v == "1" || v == "true" || v == "yes" || v == "on")
                 o.dev = true;
             else if (v == "0" || v == "false" || v == "no" || v == "off")
                 o.dev = false;
             else
                 return "needs 1, true, yes or on (or 0, false, no, off)";
             return {};
         }},
        {"allow", "EMAIL", "an account that may broadcast (repeat the option; the variable takes a list)",
         [](O& o, const std::string& v) -> std::string
         {
             for (const auto& e : items(v))
             {
                 if (!isMailAddress(lower(e)))
                     return "needs e-mail addresses, not " + e;
                 o.allow.push_back(lower(e));
             }
             return {};
         }},
        {"log-level", "LEVEL", "debug, info, warning or error (default info)",
         [](O& o, const std::string& v) -> std::string
         { return parseLogLevel(v, o.logLevel) ? std::string() : "needs debug, info, warning or error"; }},
        {"metrics-allow", "CIDR",
         "networks besides loopback that may read /metrics and /healthz (repeat; the variable takes a list)",
         [](O& o, const std::string& v) -> std::string
         {
             for (const auto& n : items(v))
             {
                 NetworkAllow probe;
                 if (!probe.add(n))
                     return "needs networks such as 10.0.0.0/8 or fd00::/8, not " + n;
                 o.server.metricsAllow.push_back(n);
             }
             return {};
         }},
        {"role", "ROLES", "all, or some of api, ingest and edge separated by commas (default all)",
         [](O& o, const std::string& v) -> std::string
         {
             std::string why;
             if (const auto roles = parseRoles(v, why))
                 o.server.roles = *roles;
             return why;
         }},
        {"bus", "URL",
         "nats://HOST:PORT or tls://HOST:PORT: the message bus between the portal's processes (default: "
         "none)",
         [](O& o, const std::string& v) -> std::string
         {
             if (busHost(v).empty() || !(lower(v).starts_with("nats://") || lower(v).starts_with("tls://")))
                 return "needs nats://HOST:PORT or tls://HOST:PORT";
             o.bus = v;
             return {};
         }},
        {"bus-ca", "FILE",
         "CA certificates (PEM) that sign the bus server's certificate; TLS is then required",
         nestedText(&O::busAccess, &BusConfig::caFile)},
        {"bus-user", "NAME", "the bus user of this process's role (its password: --bus-password-file)",
         nestedText(&O::busAccess, &BusConfig::user)},
        {"bus-password-file", "FILE", "file whose first line is the bus password (or set BRELO_BUS_PASSWORD)",
         secretFile(&O::busAccess, &BusConfig::password)},
        {"bus-token-file", "FILE", "file whose first line is the bus token (or set BRELO_BUS_TOKEN)",
         secretFile(&O::busAccess, &BusConfig::token)},
        {"bus-creds", "FILE", "bus credentials file (user JWT and nkey seed)",
         nestedText(&O::busAccess, &BusConfig::credsFile)},
        {"trust-proxy", "CIDR",
         "a reverse proxy whose X-Forwarded-For names the client (repeat; the variable takes a list)",
         [](O& o, const std::string& v) -> std::string
         {
             for (const auto& n : items(v))
             {
                 NetworkAllow probe;
                 if (!probe.add(n))
                     return "needs networks such as 10.0.0.0/8 or fd00::/8, not " + n;
                 o.server.trustProxy.push_back(n);
             }
             return {};
         }},
        {"proxy-protocol", "CIDR",
         "a reverse proxy that opens each connection with a PROXY v2 header naming the client; others "
         "from there are closed (repeat; the variable takes a list)",
         [](O& o, const std::string& v) -> std::string
         {
             for (const auto& n : items(v))
             {
                 NetworkAllow probe;
                 if (!probe.add(n))
                     return "needs networks such as 10.0.0.0/8 or fd00::/8, not " + n;
                 o.server.proxyProtocol.push_back(n);
             }
             return {};
         }},
        {"smtp-url", "URL",
         "mail server, smtps://host:465 or smtp://host:587 (STARTTLS required, except to a loopback address)",
         [](O& o, const std::string& v) -> std::string
         {
             std::string why;
             if (parseSmtpUrl(v, why))
                 o.mail.url = v;
             return why;
         }},
        {"smtp-from", "ADDR", "sender address of code mails",
         [](O& o, const std::string& v) -> std::string
         {
             if (!isMailAddress(v))
                 return "needs an e-mail address";
             o.mail.from = v;
             return {};
         }},
        {"smtp-ca", "FILE", "CA certificates that sign the mail server's certificate (default: the system's)",
         nestedFile(&O::mail, &MailConfig::caFile)},
        {"smtp-user", "USER", "SMTP user name", nestedText(&O::mail, &MailConfig::user)},
        {"smtp-password-file", "FILE",
         "file whose first line is the SMTP password (or set BRELO_SMTP_PASSWORD)",
         [](O& o, const std::string& v) -> std::string
         {
             std::ifstream in(v);
             if (!in || !std::getline(in, o.mail.password))
                 return "cannot read that file";
             return {};
         }},
        {"mail-queue", "N", "code mails that may wait for delivery; more are answered 503 (default 100)",
         number<std::size_t>(&O::mailQueue, 1, 100000)},
        {"limit-codes-per-address", "N",
         "code requests per address from one client in 10 minutes (default 5)",
         nestedNumber(&O::limits, &ApiLimits::codesPerAddress, std::size_t{1}, std::size_t{100000})},
        {"limit-codes-per-account", "N", "code requests per address from all clients in an hour (default 20)",
         nestedNumber(&O::limits, &ApiLimits::codesPerAccount, std::size_t{1}, std::size_t{100000})},
        {"limit-codes-per-client", "N", "code requests per client address in a minute (default 10)",
         nestedNumber(&O::limits, &ApiLimits::codesPerClient, std::size_t{1}, std::size_t{100000})},
        {"limit-codes-total", "N", "code requests in total in a minute (default 60)",
         nestedNumber(&O::limits, &ApiLimits::codesTotal, std::size_t{1}, std::size_t{1000000})},
        {"limit-wrong-codes", "N", "wrong codes per client address in 10 minutes (default 10)",
         nestedNumber(&O::limits, &ApiLimits::wrongCodesPerClient, std::size_t{1}, std::size_t{100000})},
        {"limit-rooms-per-account", "N", "broadcasts an account may create in an hour (default 30)",
         nestedNumber(&O::limits, &ApiLimits::roomsPerAccount, std::size_t{1}, std::size_t{100000})},
        {"limit-connections-per-client", "N", "open connections per client address (default 64)",
         nestedNumber(&O::connections, &ServiceLimits::connectionsPerAddress, std::size_t{1},
                      std::size_t{100000})},
        {"room-idle-hours", "H", "a broadcast whose studio has been gone this long ends (default 12)",
         nestedNumber(&O::retention, &Retention::roomIdleHours, std::int64_t{1}, std::int64_t{24 * 365})},
        {"purge-days", "D", "ended broadcasts and their chat are deleted after this many days (default 30)",
         nestedNumber(&O::retention, &Retention::purgeDays, std::int64_t{1}, std::int64_t{3650})},
        {"key-unused-days", "D", "a device key unused this long stops working (default 400)",
         nestedNumber(&O::retention, &Retention::keyUnusedDays, std::int64_t{1}, std::int64_t{36500})},
        {"code-key-file", "FILE",
         "secret that pending sign-in codes are stored under, made 0600 on first start (default: beside "
         "the SQLite file, FILE.code-key; with PostgreSQL brelo-portal.code-key here: give every process "
         "of one database the same file)",
         text(&O::codeKeyFile)},
        {"backup", "FILE", "write a consistent copy of the database (also while the service runs) and exit",
         text(&O::backupTo), false},
        {"help", nullptr, "this text",
         [](O& o, const std::string&) -> std::string
         {
             o.help = true;
             return {};
         },
         false},
    };
    return options;
}

// A value as an error line may show it: the password of a scheme://user:password@host URL masked.
std::string shown(const std::string& v)
{
    const auto start = v.find("://");
    if (start == std::string::npos)
        return v;
    const auto at = v.find('@', start + 3);
    const auto colon = v.find(':', start + 3);
    if (at == std::string::npos || colon == std::string::npos || colon > at)
        return v;
    return v.substr(0, colon + 1) + "***" + v.substr(at);
}

// A value as an error may repeat it: URLs with their passwords masked.
std::string shownValue(const Option& opt, const std::string& v)
{
    const std::string name = opt.name;
    return name == "bus" ? maskedBusUrl(v) : name == "store" ? maskedSpec(v) : shown(v);
}

std::string env(const std::string& name)
{
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
}
} // namespace

std::string usageText()
{
    std::string out =
        "usage: brelo-portal [OPTION]...\n"
        "Each option may also come from the environment variable shown; the command line wins.\n";
    for (const auto& o : table())
    {
        std::string left = std::string("  --") + o.name + (o.value ? std::string(" ") + o.value : "");
        if (o.fromEnvironment)
            left += "  [" + variableOf(o.name) + (o.value ? "" : "=1") + "]";
        out += left + "\n      " + o.help + "\n";
    }
    out += "  BRELO_SMTP_PASSWORD stands in for --smtp-password-file, BRELO_BUS_PASSWORD for\n"
           "  --bus-password-file, BRELO_BUS_TOKEN for --bus-token-file and BRELO_STORE_PASSWORD for\n"
           "  --store-password-file.\n"
           "  Tests use /dev/outbox, /dev/clock, /dev/requests and /dev/ingest/close (development mode,\n"
           "  loopback only).\n";
    return out;
}

std::optional<PortalOptions> parseOptions(int argc, char** argv, std::string& error)
{
    PortalOptions o;
    o.mail.password = env("BRELO_SMTP_PASSWORD");
    o.busAccess.password = env("BRELO_BUS_PASSWORD");
    o.busAccess.token = env("BRELO_BUS_TOKEN");
    o.storePassword = env("BRELO_STORE_PASSWORD");
    // The environment first, so that the command line overrides it; a list given on the command line
    // replaces the environment's list.
    std::vector<std::string> onCommandLine;
    for (int i = 1; i < argc; ++i)
        onCommandLine.emplace_back(argv[i]);
    for (const auto& opt : table())
    {
        // An option on the command line wins, so its variable is not even read.
        if (!opt.fromEnvironment || std::find(onCommandLine.begin(), onCommandLine.end(),
                                              std::string("--") + opt.name) != onCommandLine.end())
            continue;
        const auto var = variableOf(opt.name);
        const auto v = env(var);
        if (v.empty())
            continue;
        if (auto why = opt.set(o, v); !why.empty())
        {
            error = var + "=" + shownValue(opt, v) + ": " + why;
            return std::nullopt;
        }
    }
    bool allowFromArgs = false, metricsFromArgs = false, proxiesFromArgs = false,
         proxyHeadersFromArgs = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const Option* opt = nullptr;
        for (const auto& candidate : table())
            if (arg == std::string("--") + candidate.name)
                opt = &candidate;
        if (!opt)
        {
            error = "unknown option " + arg + " (see --help)";
            return std::nullopt;
        }
        std::string v = "1";
        if (opt->value)
        {
            if (i + 1 >= argc)
            {
                error = arg + " needs a value (" + opt->value + ")";
                return std::nullopt;
            }
            v = argv[++i];
        }
        if (std::string(opt->name) == "allow" && !allowFromArgs)
        {
            o.allow.clear();
            allowFromArgs = true;
        }
        if (std::string(opt->name) == "metrics-allow" && !metricsFromArgs)
        {
            o.server.metricsAllow.clear();
            metricsFromArgs = true;
        }
        if (std::string(opt->name) == "trust-proxy" && !proxiesFromArgs)
        {
            o.server.trustProxy.clear();
            proxiesFromArgs = true;
        }
        if (std::string(opt->name) == "proxy-protocol" && !proxyHeadersFromArgs)
        {
            o.server.proxyProtocol.clear();
            proxyHeadersFromArgs = true;
        }
        if (auto why = opt->set(o, v); !why.empty())
        {
            error = arg + " " + shownValue(*opt, v) + ": " + why;
            return std::nullopt;
        }
    }
    if (o.server.tlsCert.empty() != o.server.tlsKey.empty())
    {
        error = "--tls-cert and --tls-key go together";
        return std::nullopt;
    }
    if (o.mail.url.empty() != o.mail.from.empty())
    {
        error = "--smtp-url and --smtp-from go together (without both, no code mail is sent)";
        return std::nullopt;
    }
    if (!o.db.empty() && !o.store.empty())
    {
        error = "--db and --store (or BRELO_DB and BRELO_STORE) both name the store: give only one";
        return std::nullopt;
    }
    if (o.store.empty())
        o.store = o.db.empty() ? "brelo-portal.db" : o.db;
    o.busAccess.url = o.bus;
    if (!o.bus.empty())
        if (auto why = busConfigProblem(o.busAccess); !why.empty())
        {
            error = why;
            return std::nullopt;
        }
    if (!o.storePassword.empty() && !isPostgresSpec(o.store))
    {
        error =
            "a store password (--store-password-file or BRELO_STORE_PASSWORD) needs a postgresql:// --store";
        return std::nullopt;
    }
    while (!o.publicUrl.empty() && o.publicUrl.back() == '/')
        o.publicUrl.pop_back();
    return o;
}

std::string defaultPageDir(const std::string& executable, const std::string& buildDir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto installed =
        fs::path(executable).parent_path().parent_path() / "share" / "brelo-portal" / "page";
    if (!executable.empty() && fs::is_regular_file(installed / "listen.html", ec))
        return installed.string();
    return buildDir;
}
} // namespace breloportal
