#include "service/front/Server.h"

#include "service/front/FrontBasics.h"
#include "service/front/HttpSession.h"
#include "service/front/ProxyHeader.h"

#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <openssl/ssl.h>

namespace breloportal
{
using namespace door;

namespace
{
// What a new connection needs of the server; copied, so that the connection may outlive it.
struct Front
{
    Api& api;
    Rooms& hub;
    Log& log;
    std::shared_ptr<const Gate> gate;
    std::shared_ptr<AddressCount> perAddress;
    std::shared_ptr<asio::ssl::context> tls; // none: plain HTTP
};

// peer: the connection's real peer (the socket's, or the client its PROXY header names).
void admit(const Front& front, tcp::socket socket, const asio::ip::address& peer)
{
    beast::error_code ec;
    const auto address = plainAddress(peer).to_string();
    // A trusted proxy carries many clients: each of its upgrades counts toward the client it names.
    const bool viaProxy = front.gate->proxies.trusts(peer);
    if (!viaProxy && !front.perAddress->tryAdd(address))
    {
        front.hub.noteRefusedConnection();
        // Answered without reading the request: turning one away costs less than serving it.
        if (!front.tls)
        {
            static constexpr char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                           "Connection: close\r\nRetry-After: 10\r\n\r\n";
            socket.non_blocking(true, ec);
            socket.write_some(asio::buffer(busy, sizeof busy - 1), ec);
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        return;
    }
    auto place = viaProxy ? nullptr : std::make_shared<AddressSlot>(front.perAddress, address);
    socket.set_option(tcp::no_delay(true), ec);
    if (front.tls)
        std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *front.tls), front.api,
                                                 front.hub, front.log, front.gate, peer, std::move(place),
                                                 front.perAddress)
            ->start();
    else
        std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), front.api, front.hub,
                                                   front.log, front.gate, peer, std::move(place),
                                                   front.perAddress)
            ->start();
}

// A connection from a proxy that speaks the PROXY protocol: its header comes first (before TLS) and
// names the client. A connection without a valid one is closed: from such a peer, a request without a
// header would pass for the proxy's own.
class ProxyIntake : public std::enable_shared_from_this<ProxyIntake>
{
public:
    ProxyIntake(Front f, tcp::socket s, asio::ip::address from)
        : front(std::move(f)), stream(std::move(s)), peer(from)
    {
    }

    void start()
    {
        stream.expires_after(std::chrono::seconds(10));
        readUpTo(proxyHeaderFixedBytes);
    }

private:
    // Reads exactly up to the header's end, so that what follows is left to TLS or HTTP.
    void readUpTo(std::size_t total)
    {
        const auto have = bytes.size();
        bytes.resize(total);
        asio::async_read(stream, asio::buffer(bytes.data() + have, total - have),
                         [self = shared_from_this()](beast::error_code ec, std::size_t)
                         { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        if (ec)
            return void(front.log.fail(ec, "proxy header " + peer.to_string()));
        const auto header = parseProxyHeader(bytes);
        switch (header.state)
        {
        case ProxyHeaderState::Incomplete:
            if (header.size > bytes.size())
                return readUpTo(header.size);
            break;
        case ProxyHeaderState::Local:
            return admit(front, stream.release_socket(), peer);
        case ProxyHeaderState::Proxied:
            return admit(front, stream.release_socket(), header.source);
        case ProxyHeaderState::Invalid:
            break;
        }
        front.log.warning("proxy header " + peer.to_string() + ": not a valid PROXY v2 header; closed");
    }

    Front front;
    beast::tcp_stream stream;
    asio::ip::address peer; // the proxy
    std::string bytes;      // of the header so far
};
} // namespace

Server::Server(asio::io_context& io, Api& a, Rooms& h, const ServerOptions& o, Log& l)
    : ioc(io), api(a), hub(h), log(l), options(o), acceptor(io), pause(io),
      perAddress(std::make_shared<AddressCount>(h.limits().connectionsPerAddress))
{
    auto g = std::make_shared<Gate>();
    g->roles = options.roles;
    for (const auto& n : options.metricsAllow)
        g->operators.add(n);
    for (const auto& n : options.trustProxy)
        if (!g->proxies.add(n))
            throw std::runtime_error("not a network: " + n);
    // A proxy that names its clients in a PROXY header is trusted to name them.
    for (const auto& n : options.proxyProtocol)
        if (!g->proxyProtocol.add(n) || !g->proxies.add(n))
            throw std::runtime_error("not a network: " + n);
    gate = std::move(g);
    if (!options.tlsCert.empty())
        tls = loadTls();
    const tcp::endpoint endpoint(asio::ip::make_address(options.bind), options.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    accept();
}

std::shared_ptr<asio::ssl::context> Server::loadTls() const
{
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain_file(options.tlsCert);
    ctx->use_private_key_file(options.tlsKey, asio::ssl::context::pem);
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw std::runtime_error("the TLS key does not match the certificate");
    return ctx;
}

void Server::reloadTls()
{
    if (!tls)
        return;
    try
    {
        auto fresh = loadTls();
        retired.push_back(std::move(tls));
        tls = std::move(fresh);
        log.info("tls: certificate and key reloaded from " + options.tlsCert);
    }
    catch (const std::exception& e)
    {
        log.error(std::string("tls: reload failed, keeping the old certificate: ") + e.what());
    }
}

Server::~Server()
{
    stop();
}

unsigned short Server::port() const
{
    return acceptor.local_endpoint().port();
}

std::string Server::origin() const
{
    const auto ep = acceptor.local_endpoint();
    std::string out = tls ? "https://" : "http://";
    if (ep.address().is_v6())
        out.append("[").append(ep.address().to_string()).append("]");
    else
        out.append(ep.address().to_string());
    return out.append(":").append(std::to_string(ep.port()));
}

void Server::stop()
{
    beast::error_code ec;
    acceptor.close(ec);
    pause.cancel();
}

void Server::accept()
{
    acceptor.async_accept(
        [this](beast::error_code ec, tcp::socket socket)
        {
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (ec)
            {
                log.fail(ec, "accept");
                return pauseAccepting();
            }
            pauseMs = 0;
            serve(std::move(socket));
            accept();
        });
}

// Out of descriptors the waiting connection stays queued, so an immediate retry fails at once, for ever:
// wait, doubling the pause, until a connection ends and frees one.
void Server::pauseAccepting()
{
    const auto& limits = hub.limits();
    pauseMs = pauseMs == 0 ? limits.acceptPauseMs : std::min(pauseMs * 2, limits.acceptPauseMaxMs);
    pause.expires_after(std::chrono::milliseconds(pauseMs));
    pause.async_wait(
        [this](beast::error_code ec)
        {
            if (!ec && acceptor.is_open())
                accept();
        });
}

void Server::serve(tcp::socket socket)
{
    beast::error_code peerEc;
    const auto remote = socket.remote_endpoint(peerEc);
    const Front front{api, hub, log, gate, perAddress, tls};
    if (!peerEc && gate->proxyProtocol.allows(remote.address()))
        return std::make_shared<ProxyIntake>(front, std::move(socket), remote.address())->start();
    // Without a peer address (the connection is already gone) nothing is allowed that loopback allows.
    admit(front, std::move(socket), peerEc ? asio::ip::make_address("0.0.0.0") : remote.address());
}
} // namespace breloportal
