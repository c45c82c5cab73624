/*
 * Runs the portal's store, rooms, API and server inside the test process, all served by one I/O
 * thread. The constructor returns with the server bound and that thread started. Counters and log
 * text belong to the I/O thread, so readers post a task there and block on its result; calling
 * them from that thread would deadlock.
 */
#include "tests/service/LocalPortal.h"
#include "tests/support/ScratchFolder.h"

#include "service/api/Api.h"
#include "service/core/Log.h"
#include "service/front/Server.h"
#include "service/store/SqliteStore.h"

#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace portaltest
{
using namespace breloportal;

// Members in the order main() builds them; the thread runs ioc and is joined before anything is destroyed.
struct LocalPortal::Impl
{
    explicit Impl(const ServiceLimits& limits)
        : dir("brelo-local-portal"), store(dir / "portal.db"), hub(store, clock, limits), page(dir.path()),
          api(
              store, clock, hub, nullptr, page,
              [this](std::function<void()> fn) { boost::asio::post(ioc, std::move(fn)); },
              ApiOptions{.dev = true,
                         .publicUrl = {},
                         .limits = {},
                         .retention = {},
                         .startTimeSeconds = 0,
                         .codeKey = "a test key of at least thirty-two characters"},
              log),
          server(ioc, api, hub, ServerOptions{"127.0.0.1", 0, "", "", {}, {}, {}, {}}, log)
    {
        // Port 0 lets the system choose, so the origin is known only once the server exists; it is
        // set before the thread starts, so no request can race with it.
        api.setPublicUrl(server.origin());
        thread = std::thread([this] { ioc.run(); });
    }

    ~Impl()
    {
        boost::asio::post(ioc, [this] { server.stop(); });
        ioc.stop();
        thread.join();
    }

    // Declared before the store, so the folder outlives the database file opened in it.
    testsupport::ScratchFolder dir;
    boost::asio::io_context ioc{1};
    std::ostringstream logged; // written and read on the I/O thread only
    Log log{logged, LogLevel::Warning};
    SqliteStore store;
    Clock clock;
    RoomHub hub;
    PageFiles page;
    Api api;
    Server server;
    std::thread thread;
};

LocalPortal::LocalPortal(const ServiceLimits& limits) : impl(std::make_unique<Impl>(limits)) {}

// Defaulted here, where Impl is complete, as unique_ptr needs that to delete it.
LocalPortal::~LocalPortal() = default;

unsigned short LocalPortal::port() const
{
    return impl->server.port();
}

RoomHub::Stats LocalPortal::stats()
{
    // The task may capture this local by reference because get() waits until the value is set.
    std::promise<RoomHub::Stats> result;
    boost::asio::post(impl->ioc, [&] { result.set_value(impl->hub.stats()); });
    return result.get_future().get();
}
} // namespace portaltest

namespace portaltest
{
std::string LocalPortal::logText()
{
    std::promise<std::string> result;
    boost::asio::post(impl->ioc, [&] { result.set_value(impl->logged.str()); });
    return result.get_future().get();
}
} // namespace portaltest
