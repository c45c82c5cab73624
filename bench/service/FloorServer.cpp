// The kernel's floor for the fan-out benchmark: one thread that writes each 40 ms frame, framed as a
// WebSocket binary message once, to every listener socket with plain non-blocking send(). What the
// portal spends beyond this process's CPU per listener-frame is the portal's own cost.
//
// Kept as the portal has it, so the floor is not made cheaper than the work: the same bytes on the
// wire (the studio's frame unchanged in one unmasked binary message, stamped as the benchmark's studio
// stamps it), the same socket options (TCP_NODELAY on every accepted socket, the portal's listener
// send buffer), the same handshake on loopback, one thread.
// Left out: reading and checking a studio's frame (the floor makes its own), per-listener queues and
// their drop rules (a listener whose last frame is not all written skips the next one), count
// messages, keep-alive pings and idle time-outs, reading from listeners (chat, track picks), the
// per-address caps, TLS, logs, metrics and the Opus track.
//
// usage: brelo-bench-floor; prints "floor listening on PORT" (127.0.0.1). A WebSocket to /listen is a
// listener; one to /control takes "go KIND FRAMES" (flac or opus: FRAMES frames, 40 ms apart, numbered
// from 1) and "drop" (closes every listener, answered with "dropped").
#include "bench/service/BenchFrames.h"
#include "service/core/Limits.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace
{
// The message a server sends: FIN and binary opcode, the length, no mask.
std::string binaryMessage(const std::string& payload)
{
    std::string wire(1, '\x82');
    const auto n = payload.size();
    if (n < 126)
        wire += static_cast<char>(n);
    else if (n < 65536)
    {
        wire += '\x7E';
        wire += static_cast<char>(n >> 8);
        wire += static_cast<char>(n & 0xFF);
    }
    else
    {
        wire += '\x7F';
        for (int shift = 56; shift >= 0; shift -= 8)
            wire += static_cast<char>((std::uint64_t(n) >> shift) & 0xFF);
    }
    return wire + payload;
}

enum class Write
{
    Done,
    Pending, // the rest waits for the socket to take it
    Failed,
};

// One listener; touched only by the floor's thread.
struct Listener
{
    explicit Listener(websocket::stream<tcp::socket>&& s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    std::string rest; // what the socket has not taken of the last frame
    bool waiting = false;
    bool closed = false;

    int fd() { return ws.next_layer().native_handle(); }
    Write put(const char* data, std::size_t size)
    {
        const auto n = ::send(fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size))
            return Write::Done;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Write::Failed;
        const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : 0;
        rest.assign(data + taken, size - taken);
        return Write::Pending;
    }
    void close()
    {
        closed = true;
        beast::error_code ec;
        ws.next_layer().close(ec);
    }
};

class Floor
{
public:
    explicit Floor(asio::io_context& context)
        : acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ticker(context)
    {
        acceptNext();
    }
    unsigned short port() const { return acceptor.local_endpoint().port(); }

private:
    // A connection until its upgrade is read and answered.
    struct Upgrade
    {
        explicit Upgrade(tcp::socket&& s) : ws(std::move(s)) {}
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
    };

    void acceptNext()
    {
        acceptor.async_accept(
            [this](beast::error_code ec, tcp::socket socket)
            {
                if (!ec)
                {
                    socket.set_option(tcp::no_delay(true), ec);
                    upgrade(std::make_shared<Upgrade>(std::move(socket)));
                }
                acceptNext();
            });
    }

    void upgrade(std::shared_ptr<Upgrade> u)
    {
        http::async_read(
            u->ws.next_layer(), u->buffer, u->request,
            [this, u](beast::error_code ec, std::size_t)
            {
                if (ec)
                    return;
                const bool listener = u->request.target().starts_with("/listen");
                if (listener)
                    u->ws.next_layer().set_option(
                        asio::socket_base::send_buffer_size(breloportal::ServiceLimits{}.listenerSendBuffer),
                        ec);
                u->ws.async_accept(u->request,
                                   [this, u, listener](beast::error_code accepted)
                                   {
                                       if (accepted)
                                           return;
                                       if (listener)
                                           listeners.push_back(std::make_shared<Listener>(std::move(u->ws)));
                                       else
                                           readControl(u);
                                   });
            });
    }

    void readControl(std::shared_ptr<Upgrade> c)
    {
        c->buffer.clear();
        c->ws.async_read(c->buffer,
                         [this, c](beast::error_code ec, std::size_t)
                         {
                             if (ec)
                                 return;
                             std::istringstream words(beast::buffers_to_string(c->buffer.data()));
                             std::string verb, kind;
                             std::uint32_t frames = 0;
                             words >> verb >> kind >> frames;
                             if (verb == "go")
                                 start(kind == benchservice::opusStream.name ? benchservice::opusStream
                                                                             : benchservice::flacStream,
                                       frames);
                             else if (verb == "drop")
                             {
                                 for (auto& l : listeners)
                                     l->close();
                                 listeners.clear();
                                 c->ws.text(true);
                                 c->ws.write(asio::buffer(std::string("dropped")), ec);
                             }
                             readControl(c);
                         });
    }

    void start(const benchservice::StreamKind& kind, std::uint32_t frames)
    {
        run = &kind;
        nextSeq = 1;
        lastSeq = frames;
        ticker.expires_after(std::chrono::milliseconds(0));
        tick();
    }

    void tick()
    {
        ticker.async_wait(
            [this](beast::error_code ec)
            {
                if (ec || !run || nextSeq > lastSeq)
                    return;
                // Framed once, written to every socket.
                const auto wire = binaryMessage(benchservice::stampedFrame(*run, nextSeq++));
                for (auto& l : listeners)
                {
                    if (l->closed || !l->rest.empty())
                        continue;
                    switch (l->put(wire.data(), wire.size()))
                    {
                    case Write::Done:
                        break;
                    case Write::Pending:
                        awaitWritable(l);
                        break;
                    case Write::Failed:
                        l->close();
                        break;
                    }
                }
                std::erase_if(listeners, [](const auto& l) { return l->closed; });
                ticker.expires_at(ticker.expiry() + std::chrono::milliseconds(40));
                tick();
            });
    }

    void awaitWritable(const std::shared_ptr<Listener>& l)
    {
        if (l->waiting)
            return;
        l->waiting = true;
        l->ws.next_layer().async_wait(tcp::socket::wait_write,
                                      [l, this](beast::error_code ec)
                                      {
                                          l->waiting = false;
                                          if (ec || l->closed)
                                              return;
                                          const std::string rest = std::move(l->rest);
                                          l->rest.clear();
                                          switch (l->put(rest.data(), rest.size()))
                                          {
                                          case Write::Done:
                                              break;
                                          case Write::Pending:
                                              awaitWritable(l);
                                              break;
                                          case Write::Failed:
                                              l->close();
                                              break;
                                          }
                                      });
    }

    // Everything below: the thread that runs the io_context.
    tcp::acceptor acceptor;
    asio::steady_timer ticker;
    std::vector<std::shared_ptr<Listener>> listeners;
    const benchservice::StreamKind* run = nullptr; // the kind being sent, none before the first go
    std::uint32_t nextSeq = 0;
    std::uint32_t lastSeq = 0;
};
} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context ioc(1);
    Floor floor(ioc);
    std::cout << "floor listening on " << floor.port() << std::endl;
    asio::signal_set stop(ioc, SIGTERM, SIGINT);
    stop.async_wait([&](beast::error_code, int) { ioc.stop(); });
    ioc.run();
    return 0;
}
