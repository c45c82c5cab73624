#pragma once
// The HTTP/1.1 and WebSocket front of the portal on one single-threaded io_context.
#include "service/Api.h"
#include "service/Pacing.h"
#include "service/RoomHub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>

namespace breloportal
{
struct ServerOptions
{
    std::string bind = "127.0.0.1";
    unsigned short port = 8080;
    std::string tlsCert;
    std::string tlsKey;
};

class Server
{
public:
    // Binds and listens at once; throws when the address cannot be taken or the TLS files cannot be read.
    Server(boost::asio::io_context& ioc, Api& api, RoomHub& hub, const ServerOptions& options);
    ~Server();
    std::string origin() const;
    unsigned short port() const;
    void stop();

private:
    void accept();
    void pauseAccepting();
    void serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc;
    Api& api;
    RoomHub& hub;
    boost::asio::ip::tcp::acceptor acceptor;
    std::unique_ptr<boost::asio::ssl::context> tls;
    boost::asio::steady_timer pause;          // between accept attempts when out of descriptors
    std::int64_t pauseMs = 0;                 // the current pause, 0 while accepting works
    std::shared_ptr<AddressCount> perAddress; // shared with the connections, which may outlive the server
};
} // namespace breloportal
