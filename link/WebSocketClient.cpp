#include "link/WebSocketClient.h"

#include "link/WebSocketUrl.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <type_traits>

namespace qvbrelo
{

namespace
{

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

WebSocketEvent openEvent()
{
    return WebSocketEvent{};
}

WebSocketEvent closeEvent(const websocket::close_reason& why)
{
    WebSocketEvent event;
    event.type = WebSocketEvent::Type::Close;
    event.closeCode = static_cast<std::uint16_t>(why.code);
    event.reason.assign(why.reason.data(), why.reason.size());
    return event;
}

WebSocketEvent errorEvent(std::string reason, int httpStatus)
{
    WebSocketEvent event;
    event.type = WebSocketEvent::Type::Error;
    event.reason = std::move(reason);
    event.httpStatus = httpStatus;
    return event;
}

WebSocketEvent messageEvent(std::string data, bool binary)
{
    WebSocketEvent event;
    event.type = WebSocketEvent::Type::Message;
    event.data = std::move(data);
    event.binary = binary;
    return event;
}

struct Outgoing
{
    std::string data;
    bool binary = false;
};

// What a connection shares with the client object that owns it.
struct Link
{
    net::io_context& ioc;
    WebSocketClient& client;
    const WebSocketClient::Handler& handler;
    const WebSocketOptions& options;
    std::atomic<std::size_t>& buffered;
    std::atomic<bool>& open;
    // Starts the next connection of a redirect; false once the redirect budget is spent (I/O thread).
    std::function<bool(WebSocketUrl)> follow;
};

// Everything here runs on the client's I/O thread.
class Connection
{
public:
    virtual ~Connection() = default;
    virtual void run() = 0;
    virtual void enqueue(Outgoing message) = 0;
    virtual void close(std::uint16_t code, std::string reason) = 0;
};

template <class Layer>
class Session final : public Connection, public std::enable_shared_from_this<Session<Layer>>
{
    static constexpr bool secure = !std::is_same_v<Layer, beast::tcp_stream>;

public:
    template <class... LayerArgs>
    Session(net::io_context& ioc, Link owner, WebSocketUrl where, LayerArgs&... layerArgs)
        : link(std::move(owner)), url(std::move(where)), resolver(ioc), deadlineTimer(ioc), closeTimer(ioc),
          pingTimer(ioc), ws(ioc, layerArgs...)
    {
    }

    void run() override
    {
        deadline = Clock::now() + link.options.handshakeTimeout;
        // A stuck name lookup is the one handshake step with no time limit of its own.
        deadlineTimer.expires_at(deadline);
        deadlineTimer.async_wait(
            [self = this->shared_from_this()](beast::error_code ec)
            {
                if (!ec)
                {
                    self->timedOut = true;
                    self->resolver.cancel();
                }
            });
        resolver.async_resolve(
            url.host, url.port,
            [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r)
            { self->onResolve(ec, std::move(r)); });
    }

    void enqueue(Outgoing message) override
    {
        if (finished || closeRequested)
        {
            link.buffered -= message.data.size();
            return;
        }
        queue.push_back(std::move(message));
        if (!writing)
            write();
    }

    void close(std::uint16_t code, std::string reason) override
    {
        if (finished || closeRequested)
            return;
        closeRequested = true;
        closeReason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        if (!opened)
        {
            // Abandon the handshake: every pending step completes with an error and ends here.
            resolver.cancel();
            deadlineTimer.cancel();
            beast::get_lowest_layer(ws).close();
            return;
        }
        closeTimer.expires_after(link.options.closeTimeout);
        closeTimer.async_wait(
            [self = this->shared_from_this()](beast::error_code ec)
            {
                if (!ec)
                    beast::get_lowest_layer(self->ws).close();
            });
        if (!writing)
            sendClose();
    }

private:
    void onResolve(beast::error_code ec, tcp::resolver::results_type results)
    {
        deadlineTimer.cancel();
        if (ec)
            return fail(timedOut ? beast::error::timeout : ec);
        beast::get_lowest_layer(ws).expires_at(deadline);
        beast::get_lowest_layer(ws).async_connect(
            results, [self = this->shared_from_this()](beast::error_code e, const tcp::endpoint&)
            { self->onConnect(e); });
    }

    void onConnect(beast::error_code ec)
    {
        if (ec)
            return fail(ec);
        // Live frames are small and paced: each goes out when sent rather than waiting on an ACK.
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (secure)
        {
            auto& tls = ws.next_layer();
            beast::error_code parseError;
            net::ip::make_address(url.host, parseError);
            const bool isAddress = !parseError;
            // SNI is for names only; certificate checks cover names and addresses.
            if (!isAddress && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
                return fail(
                    beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(url.host));
            tls.async_handshake(ssl::stream_base::client,
                                [self = this->shared_from_this()](beast::error_code e)
                                { self->onTlsHandshake(e); });
        }
        else
            upgrade();
    }

    void onTlsHandshake(beast::error_code ec)
    {
        if (ec)
            return fail(ec);
        upgrade();
    }

    void upgrade()
    {
        // From here on the WebSocket layer keeps time: what is left of the handshake budget, then pings.
        beast::get_lowest_layer(ws).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout =
            std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
        // Keep-alive is ours (keepAlive below): Beast's pings go out only after silence from the peer.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(link.options.maxMessageBytes);
        // A message is one frame: the portal relays stream frames frame by frame.
        ws.auto_fragment(false);
        ws.control_callback(
            [this](websocket::frame_type kind, beast::string_view)
            {
                if (kind == websocket::frame_type::pong)
                    awaitingPong = false;
            });
        websocket::permessage_deflate noDeflate;
        noDeflate.client_enable = false;
        noDeflate.server_enable = false;
        ws.set_option(noDeflate);
        ws.set_option(websocket::stream_base::decorator(
            [headers = link.options.headers](websocket::request_type& req)
            {
                for (const auto& [name, value] : headers)
                    req.set(name, value);
            }));
        ws.async_handshake(response, url.hostHeader, url.target,
                           [self = this->shared_from_this()](beast::error_code e) { self->onUpgrade(e); });
    }

    void onUpgrade(beast::error_code ec)
    {
        if (ec == websocket::error::upgrade_declined)
            return declined(static_cast<int>(response.result_int()));
        if (ec)
            return fail(ec);
        if (closeRequested)
            return fail(net::error::operation_aborted);
        // The closing handshake gets the (shorter) close budget rather than what was left of this one.
        websocket::stream_base::timeout timeouts{};
        ws.get_option(timeouts);
        timeouts.handshake_timeout = link.options.closeTimeout;
        ws.set_option(timeouts);
        opened = true;
        link.open = true;
        emit(openEvent());
        read();
        schedulePing();
    }

    // A refused upgrade; a redirect this client may follow starts the next connection instead.
    void declined(int status)
    {
        if (status < 300 || status > 399 || closeRequested)
            return fail(websocket::error::upgrade_declined, status);
        const auto next =
            redirectTarget(std::string(url.secure ? "wss://" : "ws://") + url.hostHeader + url.target,
                           std::string(response[beast::http::field::location]));
        std::optional<WebSocketUrl> where;
        if (next)
            where = parseWebSocketUrl(*next);
        if (!where)
            return fail(beast::error_code(beast::errc::permission_denied, beast::generic_category()), status);
        // This connection ends without an event of its own when the next one takes over.
        deadlineTimer.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        finished = true;
        if (!link.follow(std::move(*where)))
        {
            finished = false;
            fail(beast::error_code(beast::errc::too_many_links, beast::generic_category()), status);
        }
    }

    void schedulePing()
    {
        pingTimer.expires_after(link.options.pingInterval);
        pingTimer.async_wait([self = this->shared_from_this()](beast::error_code ec)
                             { self->keepAlive(ec); });
    }

    // Every interval: a ping still unanswered from the last one means the peer or the path is gone.
    void keepAlive(beast::error_code ec)
    {
        if (ec || finished || closeRequested)
            return;
        if (awaitingPong)
            return fail(beast::error::timeout);
        if (!pinging)
        {
            awaitingPong = true;
            pinging = true;
            ws.async_ping({},
                          [self = this->shared_from_this()](beast::error_code e)
                          {
                              self->pinging = false;
                              if (e)
                                  self->fail(e);
                          });
        }
        schedulePing();
    }

    void read()
    {
        ws.async_read(incoming, [self = this->shared_from_this()](beast::error_code ec, std::size_t)
                      { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        if (ec == websocket::error::closed)
        {
            return finish(closeEvent(ws.reason()));
        }
        if (ec)
            return fail(ec);
        const auto event = messageEvent(beast::buffers_to_string(incoming.data()), !ws.got_text());
        incoming.consume(incoming.size());
        emit(event);
        read();
    }

    void write()
    {
        writing = true;
        ws.text(!queue.front().binary);
        ws.async_write(net::buffer(queue.front().data),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t)
                       { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec)
    {
        writing = false;
        link.buffered -= queue.front().data.size();
        queue.pop_front();
        if (ec)
            return fail(ec);
        if (finished)
            return;
        if (!queue.empty())
            write();
        else if (closeRequested)
            sendClose();
    }

    void sendClose()
    {
        if (!queue.empty())
            return write(); // what was queued before the close goes out first
        ws.async_close(closeReason,
                       [self = this->shared_from_this()](beast::error_code ec)
                       {
                           if (ec)
                               return self->fail(ec);
                           self->finish(closeEvent(self->closeReason));
                       });
    }

    // Every failure of every step ends here.
    void fail(beast::error_code ec, int httpStatus = 0) { finish(errorEvent(ec.message(), httpStatus)); }

    void finish(const WebSocketEvent& event)
    {
        if (finished)
            return;
        finished = true;
        link.open = false;
        deadlineTimer.cancel();
        closeTimer.cancel();
        pingTimer.cancel();
        // Drop what was never written; an in-flight write still settles its own bytes.
        while (queue.size() > (writing ? 1u : 0u))
        {
            link.buffered -= queue.back().data.size();
            queue.pop_back();
        }
        beast::get_lowest_layer(ws).close();
        emit(event);
        // Nothing of this connection is left to do. Stopping the loop also ends the wait for timers
        // that outlive a failed step (Beast keeps its handshake timer armed after a refused upgrade).
        link.ioc.stop();
    }

    void emit(const WebSocketEvent& event)
    {
        if (link.handler)
            link.handler(link.client, event);
    }

    Link link;
    WebSocketUrl url;
    tcp::resolver resolver;
    net::steady_timer deadlineTimer;
    net::steady_timer closeTimer;
    net::steady_timer pingTimer;
    websocket::stream<Layer> ws;
    websocket::response_type response;
    beast::flat_buffer incoming;
    std::deque<Outgoing> queue;
    websocket::close_reason closeReason;
    Clock::time_point deadline;
    bool timedOut = false;
    bool opened = false;
    bool writing = false;
    bool closeRequested = false;
    bool finished = false;
    bool pinging = false;      // a ping is being written
    bool awaitingPong = false; // no pong since the last ping
};

} // namespace

struct WebSocketClient::Impl
{
    WebSocketOptions options;
    Handler handler;
    std::optional<ssl::context> tls; // outlives the I/O context and every stream made from it
    net::io_context ioc{1};
    // Set by start() before the I/O thread runs, then replaced only on it (redirects); read elsewhere
    // only while `open`, which is set after the last replacement.
    std::shared_ptr<Connection> connection;
    int redirects = 0; // I/O thread
    std::atomic<std::size_t> buffered{0};
    std::atomic<bool> open{false};
    std::thread thread;

    // The connection to `url`, not yet running.
    std::shared_ptr<Connection> connectionTo(WebSocketClient& client, WebSocketUrl url)
    {
        Link link{ioc,
                  client,
                  handler,
                  options,
                  buffered,
                  open,
                  [this, &client](WebSocketUrl next)
                  {
                      if (++redirects > options.maxRedirects)
                          return false;
                      connection = connectionTo(client, std::move(next));
                      connection->run();
                      return true;
                  }};
        if (!url.secure)
            return std::make_shared<Session<beast::tcp_stream>>(ioc, std::move(link), std::move(url));
        if (!tls)
        {
            tls.emplace(ssl::context::tls_client);
            beast::error_code ignored;
            // Honours SSL_CERT_FILE / SSL_CERT_DIR; without any trust store every handshake fails
            // verification.
            tls->set_default_verify_paths(ignored);
            // The user's own certificates for a private portal are trusted besides those.
            if (!options.extraCaFile.empty())
                tls->load_verify_file(options.extraCaFile, ignored);
            tls->set_verify_mode(ssl::verify_peer, ignored);
        }
        return std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(ioc, std::move(link),
                                                                               std::move(url), *tls);
    }
};

WebSocketClient::WebSocketClient(WebSocketOptions options, Handler handler) : impl(std::make_unique<Impl>())
{
    impl->options = std::move(options);
    impl->handler = std::move(handler);
}

WebSocketClient::~WebSocketClient()
{
    stop(1000, "Normal closure");
}

void WebSocketClient::start()
{
    if (impl->thread.joinable() || impl->connection)
        return;
    auto url = parseWebSocketUrl(impl->options.url);
    // Header values come from elsewhere (the key from the portal): a line break would smuggle in
    // headers of its own, so such a request is never sent.
    const bool headersSafe =
        std::none_of(impl->options.headers.begin(), impl->options.headers.end(),
                     [](const auto& header) {
                         return (header.first + header.second).find_first_of(std::string_view("\r\n\0", 3)) !=
                                std::string::npos;
                     });
    if (!url || !headersSafe)
    {
        net::post(impl->ioc,
                  [this, why = url ? "invalid header value" : "invalid WebSocket URL"]
                  {
                      if (impl->handler)
                          impl->handler(*this, errorEvent(why, 0));
                  });
    }
    else
    {
        impl->connection = impl->connectionTo(*this, std::move(*url));
        net::post(impl->ioc, [c = impl->connection] { c->run(); });
    }
    impl->thread = std::thread([this] { impl->ioc.run(); });
}

// Dispatch, not post: a send from a handler (the greeting on open) is queued before the handler
// returns, so sends from other threads that the handler's effects allowed cannot overtake it.
bool WebSocketClient::sendText(std::string text)
{
    if (!impl->open)
        return false;
    impl->buffered += text.size();
    net::dispatch(impl->ioc, [c = impl->connection, m = Outgoing{std::move(text), false}]() mutable
                  { c->enqueue(std::move(m)); });
    return true;
}

bool WebSocketClient::sendBinary(std::string bytes)
{
    if (!impl->open)
        return false;
    impl->buffered += bytes.size();
    net::dispatch(impl->ioc, [c = impl->connection, m = Outgoing{std::move(bytes), true}]() mutable
                  { c->enqueue(std::move(m)); });
    return true;
}

std::size_t WebSocketClient::bufferedAmount() const
{
    return impl->buffered;
}

void WebSocketClient::stop(std::uint16_t code, std::string reason)
{
    if (!impl->thread.joinable())
        return;
    // The current connection is looked up on the I/O thread: a redirect may have replaced it.
    net::post(impl->ioc,
              [this, code, r = std::move(reason)]() mutable
              {
                  if (impl->connection)
                      impl->connection->close(code, std::move(r));
              });
    impl->thread.join();
}

} // namespace qvbrelo
