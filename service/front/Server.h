#pragma once
// The HTTP/1.1 and WebSocket front of the portal on one single-threaded io_context.
#include "service/api/Api.h"
#include "service/core/Log.h"
#include "service/core/NetworkAllow.h"
#include "service/core/Pacing.h"
#include "service/core/Roles.h"
#include "service/front/ClientAddress.h"
#include "service/rooms/Rooms.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace breloportal
{
struct ServerOptions
{
    std::string bind = "127.0.0.1";
    unsigned short port = 8080;
    std::string tlsCert;
    std::string tlsKey;
    std::vector<std::string> metricsAllow; // networks besides loopback that may read /metrics, /healthz
    RoleSet roles;                         // the paths this process serves; others are answered 404
    // Reverse proxies whose X-Forwarded-For names the client (the right-most entry not one of them).
    std::vector<std::string> trustProxy;
    // Proxies whose every connection opens with a PROXY v2 header naming the client (trusted as well).
    std::vector<std::string> proxyProtocol;
};

struct Gate;

class Server
{
public:
    // Binds and listens at once; throws when the address cannot be taken or the TLS files cannot be read.
    Server(boost::asio::io_context& ioc, Api& api, Rooms& hub, const ServerOptions& options, Log& log);
    ~Server();
    std::string origin() const;
    unsigned short port() const;
    // Stops accepting; open connections go on.
    void stop();
    // Reads the TLS certificate and key again for new connections; open ones keep theirs. On failure
    // logs why and keeps the old ones.
    void reloadTls();

private:
    void accept();
    std::shared_ptr<boost::asio::ssl::context> loadTls() const;
    void pauseAccepting();
    void serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc;
    Api& api;
    Rooms& hub;
    Log& log;
    ServerOptions options;
    std::shared_ptr<const Gate> gate; // shared with the connections, which may outlive the server
    boost::asio::ip::tcp::acceptor acceptor;
    // Replaced whole on reload; each connection holds the one it started with.
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::vector<std::shared_ptr<boost::asio::ssl::context>> retired; // kept for the connections using them
    boost::asio::steady_timer pause;          // between accept attempts when out of descriptors
    std::int64_t pauseMs = 0;                 // the current pause, 0 while accepting works
    std::shared_ptr<AddressCount> perAddress; // shared with the connections, which may outlive the server
};
} // namespace breloportal
