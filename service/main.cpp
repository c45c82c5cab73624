// brelo-portal: the reference portal service (sign-in, rooms, ingest, listeners, chat).
#include "service/Api.h"
#include "service/Options.h"
#include "service/RoomHub.h"
#include "service/Server.h"
#include "service/Store.h"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <iostream>

#ifndef BRELO_PAGE_DIR
#define BRELO_PAGE_DIR "page"
#endif

namespace
{
void scheduleMaintenance(boost::asio::steady_timer& timer, breloportal::Api& api)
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
} // namespace

int main(int argc, char** argv)
{
    using namespace breloportal;
    std::string error;
    const auto options = parseOptions(argc, argv, error);
    if (!options)
    {
        std::cerr << "brelo-portal: " << error << "\n" << usageText();
        return 2;
    }
    try
    {
        boost::asio::io_context ioc(1);
        Store store(options->db);
        for (const auto& email : options->allow)
            store.setMayBroadcast(email, true);
        Clock clock;
        RoomHub hub(store, clock);
        PageFiles page(options->pageDir.empty() ? std::string(BRELO_PAGE_DIR) : options->pageDir);
        std::unique_ptr<Mailer> mailer;
        if (options->mail.configured())
            mailer = std::make_unique<Mailer>(options->mail);
        Api api(
            store, clock, hub, mailer.get(), page,
            [&ioc](std::function<void()> fn) { boost::asio::post(ioc, std::move(fn)); },
            ApiOptions{options->dev, options->publicUrl});
        Server server(ioc, api, hub, options->server);
        if (options->publicUrl.empty())
            api.setPublicUrl(server.origin());
        api.maintain();

        boost::asio::steady_timer maintenance(ioc);
        scheduleMaintenance(maintenance, api);
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait(
            [&](boost::system::error_code, int)
            {
                server.stop();
                maintenance.cancel();
                ioc.stop();
            });

        std::cout << "brelo-portal listening on " << server.origin() << std::endl;
        if (options->dev)
            std::cout << "development mode: every account may broadcast"
                      << (mailer ? "" : "; codes go to the outbox at /dev/outbox") << std::endl;
        ioc.run();
        std::cout << "brelo-portal stopped" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "brelo-portal: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
