// brelo-portal: the reference portal service (sign-in, rooms, ingest, listeners, chat).
#include "link/CloseCodes.h"
#include "service/Options.h"
#include "service/admin/AdminMain.h"
#include "service/admin/AdminWatch.h"
#include "service/admin/ListenerCensus.h"
#include "service/api/Api.h"
#include "service/bus/NatsBus.h"
#include "service/cluster/BusRooms.h"
#include "service/core/Log.h"
#include "service/core/PrivateFile.h"
#include "service/front/Server.h"
#include "service/rooms/RoomHub.h"
#include "service/store/Store.h"
#include "service/store/StoreSpec.h"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#ifndef BRELO_PAGE_DIR
#define BRELO_PAGE_DIR "page"
#endif

namespace
{
using namespace breloportal;
constexpr auto stopGrace = std::chrono::milliseconds(4500); // a stop finishes within 5 s

// Each run arms the next, so the 60 s count from the end of maintain() and runs never overlap.
// Cancelling the timer ends the chain through the error code. The timer and the Api are held by
// reference and must outlive the wait.
void scheduleMaintenance(boost::asio::steady_timer& timer, Api& api)
{
    timer.expires_after(std::chrono::seconds(60));
    timer.async_wait(
        [&timer, &api](boost::system::error_code ec)
        {
            if (ec)
                return;
            api.maintain();
            scheduleMaintenance(timer, api);
        });
}

// After SIGTERM: runs until every studio and listener socket has closed, or the grace time is over.
void waitForPeers(boost::asio::steady_timer& timer, Rooms& hub, boost::asio::io_context& ioc,
                  std::chrono::steady_clock::time_point deadline)
{
    // Stopping the context explicitly is necessary: the SIGHUP wait stays pending, so ioc.run()
    // would not return by itself once the sockets are gone.
    if (hub.peerCount() == 0 || std::chrono::steady_clock::now() >= deadline)
        return ioc.stop();
    timer.expires_after(std::chrono::milliseconds(20));
    timer.async_wait(
        [&timer, &hub, &ioc, deadline](boost::system::error_code ec)
        {
            if (!ec)
                waitForPeers(timer, hub, ioc, deadline);
        });
}

std::string executablePath()
{
    std::error_code ec;
    // The overload with an error code does not throw when the link cannot be read; the caller then
    // gets an empty path.
    const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// The certificate and key load as a pair, else one line naming the file at fault.
std::string tlsProblem(const ServerOptions& o)
{
    if (o.tlsCert.empty())
        return {};
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    boost::system::error_code ec;
    if (ctx.use_certificate_chain_file(o.tlsCert, ec); ec)
        return "--tls-cert " + o.tlsCert + ": no certificate chain in PEM form (" + ec.message() + ")";
    // The key alone first: beside the certificate, loading it also checks that the two belong together.
    boost::asio::ssl::context alone(boost::asio::ssl::context::tls_server);
    if (alone.use_private_key_file(o.tlsKey, boost::asio::ssl::context::pem, ec); ec)
        return "--tls-key " + o.tlsKey + ": no private key in PEM form (" + ec.message() + ")";
    if (ctx.use_private_key_file(o.tlsKey, boost::asio::ssl::context::pem, ec);
        ec || SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        return "--tls-key " + o.tlsKey + " does not belong to the certificate in --tls-cert " + o.tlsCert;
    return {};
}

// Beside a SQLite file; processes sharing a PostgreSQL database must be given one file between them.
std::string codeKeyFile(const PortalOptions& options)
{
    if (!options.codeKeyFile.empty())
        return options.codeKeyFile;
    return isPostgresSpec(options.store) ? std::string("brelo-portal.code-key") : options.store + ".code-key";
}

int backup(const PortalOptions& options, Log& log)
{
    const auto store = openStore(options.store, options.dbBusyMs, options.storePassword);
    store->backupTo(options.backupTo);
    log.info("backup of " + maskedSpec(options.store) + " written to " + options.backupTo);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "admin")
        return adminMain(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
    std::string error;
    const auto options = parseOptions(argc, argv, error);
    if (!options)
    {
        std::cerr << "brelo-portal: " << error << "\n";
        return 2;
    }
    if (options->help)
    {
        std::cout << usageText();
        return 0;
    }
    if (const auto why = tlsProblem(options->server); !why.empty())
    {
        std::cerr << "brelo-portal: " << why << "\n";
        return 2;
    }
    // Under systemd stderr goes to the journal, which reads a "<N>" priority at the start of a line.
    Log log(std::cerr, options->logLevel, std::getenv("JOURNAL_STREAM") != nullptr);
    try
    {
        if (!options->backupTo.empty())
            return backup(*options, log);

        boost::asio::io_context ioc(1);
        std::unique_ptr<Store> opened;
        try
        {
            opened = openStore(options->store, options->dbBusyMs, options->storePassword);
        }
        catch (const DatabaseError& e)
        {
            // The message names the store with its password masked.
            log.error(std::string("cannot open the store: ") + e.what());
            return 1;
        }
        Store& store = *opened;
        for (const auto& email : options->allow)
            store.setMayBroadcast(email, true);
        Clock clock;
        // One process keeps its rooms in memory; with a bus, the processes share them by their roles.
        std::unique_ptr<NatsBus> bus;
        std::unique_ptr<Rooms> rooms;
        BusRooms* clusterRooms = nullptr; // the rooms above, when they are the bus's
        if (options->bus.empty())
            rooms = std::make_unique<RoomHub>(store, clock, options->connections);
        else
        {
            try
            {
                bus = std::make_unique<NatsBus>(ioc, options->busAccess, log);
            }
            catch (const BusRefused& e)
            {
                log.error(e.what());
                return 1;
            }
            auto busRooms = std::make_unique<BusRooms>(ioc, *bus, store, clock, options->connections,
                                                       options->server.roles, &log);
            clusterRooms = busRooms.get();
            rooms = std::move(busRooms);
        }
        auto& hub = *rooms;
        PageFiles page(options->pageDir.empty() ? defaultPageDir(executablePath(), BRELO_PAGE_DIR)
                                                : options->pageDir);
        std::unique_ptr<Mailer> mailer;
        if (options->mail.configured())
            mailer = std::make_unique<Mailer>(options->mail, options->mailQueue, log);
        ApiOptions apiOptions{options->dev,
                              options->publicUrl,
                              options->limits,
                              options->retention,
                              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count()) /
                                  1000.0,
                              {}};
        try
        {
            apiOptions.codeKey = loadOrCreateKey(codeKeyFile(*options));
        }
        catch (const std::runtime_error& e)
        {
            log.error(std::string("cannot read the code key: ") + e.what());
            return 1;
        }
        Api api(
            store, clock, hub, mailer.get(), page,
            [&ioc](std::function<void()> fn) { boost::asio::post(ioc, std::move(fn)); }, apiOptions, log);
        if (clusterRooms)
            clusterRooms->countStoreFailures(&api.databaseFailures());
        Server server(ioc, api, hub, options->server, log);
        if (options->publicUrl.empty())
            api.setPublicUrl(server.origin());
        api.maintain();
        // The admin command's changes reach live connections here. With several processes those that
        // answer the API act for all: the rooms pass a close or an end on over the bus.
        std::optional<AdminWatch> admin;
        if (!bus || options->server.roles.api)
        {
            admin.emplace(ioc, store, hub, log);
            admin->start();
        }
        ListenerCensus census(ioc, store, hub, log);
        census.start();

        boost::asio::steady_timer maintenance(ioc);
        scheduleMaintenance(maintenance, api);
        boost::asio::steady_timer stopping(ioc);
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait(
            [&](boost::system::error_code ec, int signal)
            {
                if (ec)
                    return;
                log.info(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
                server.stop();
                maintenance.cancel();
                if (admin)
                    admin->stop();
                census.stop();
                // Going away: studios reconnect and go on in the same room after a restart.
                hub.closeAll(qvbrelo::closing::goingAway.code,
                             std::string(qvbrelo::closing::goingAway.reason));
                waitForPeers(stopping, hub, ioc, std::chrono::steady_clock::now() + stopGrace);
            });
        boost::asio::signal_set reload(ioc, SIGHUP);
        std::function<void()> awaitReload = [&]
        {
            reload.async_wait(
                [&](boost::system::error_code ec, int)
                {
                    if (ec)
                        return;
                    server.reloadTls();
                    awaitReload();
                });
        };
        awaitReload();

        // Tests and scripts read this line from stdout to learn the address.
        std::cout << "brelo-portal listening on " << server.origin() << std::endl;
        // Roles and bus only when the process is one of several.
        const auto part = options->server.roles.all() && !bus
                              ? std::string()
                              : ", roles " + roleText(options->server.roles) +
                                    (bus ? ", bus " + maskedBusUrl(options->bus) : std::string());
        log.info("started: listening on " + server.origin() + part + ", database " +
                 maskedSpec(options->store) +
                 (mailer ? ", mail through the SMTP server" : ", no mail server"));
        if (options->dev)
            std::cout << "development mode: every account may broadcast"
                      << (mailer ? "" : "; codes go to the outbox at /dev/outbox") << std::endl;
        for (;;)
        {
            try
            {
                ioc.run();
                break;
            }
            catch (const DatabaseError& e)
            {
                // A failure outside a request: that one step is lost, the streams go on.
                api.databaseFailures().failed("a step outside a request", e);
            }
        }
        log.info("stopped");
        std::cout << "brelo-portal stopped" << std::endl;
    }
    catch (const std::exception& e)
    {
        log.error(std::string("cannot run: ") + e.what());
        return 1;
    }
    return 0;
}
