#pragma once
// Command-line and environment settings of brelo-portal: every option --some-name can also come
// from BRELO_SOME_NAME (so a systemd EnvironmentFile configures the service); the command line wins.
#include "service/api/Api.h"
#include "service/api/Mailer.h"
#include "service/bus/BusConfig.h"
#include "service/core/Log.h"
#include "service/front/Server.h"

#include "service/core/Limits.h"

#include <optional>
#include <string>
#include <vector>

namespace breloportal
{
struct PortalOptions
{
    ServerOptions server;
    std::string db;    // --db FILE, the SQLite spelling of --store
    std::string store; // --store: a postgresql:// URL or a SQLite file; after parsing, what to open
    int dbBusyMs = 1000;
    std::string publicUrl;
    std::string pageDir;
    bool dev = false;
    std::vector<std::string> allow;
    MailConfig mail;
    std::size_t mailQueue = 100;
    LogLevel logLevel = LogLevel::Info;
    ApiLimits limits;
    ServiceLimits connections; // the hub's limits; only the per-client cap is an option
    Retention retention;
    std::string backupTo;      // --backup FILE: copy the database there and exit
    std::string bus;           // nats://HOST:PORT: rooms spread over processes; empty: all in this one
    BusConfig busAccess;       // how to reach and sign in to the bus (its url is bus)
    std::string storePassword; // --store-password-file or BRELO_STORE_PASSWORD, beside the store URL
    bool help = false;

    std::string codeKeyFile; // --code-key-file: the secret pending codes are kept under
};

// Reads the environment through getenv, then argv. On a bad value returns nullopt and sets error to
// one line naming the option (or its variable) and what it needs.
std::optional<PortalOptions> parseOptions(int argc, char** argv, std::string& error);
// Every option with its variable and default.
std::string usageText();
// The listening page beside an installed binary (<prefix>/share/brelo-portal/page for <prefix>/bin),
// else the folder this build was made from.
std::string defaultPageDir(const std::string& executable, const std::string& buildDir);
} // namespace breloportal
