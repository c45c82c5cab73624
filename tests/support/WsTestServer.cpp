/*
 * Runs a scripted WebSocket server on a loopback port, with or without TLS, and logs what each
 * client does. One background thread runs the accept loop, which starts a serve() coroutine per
 * connection; that reads the HTTP request, then carries out the steps the script gives for the
 * connection's index. Coroutines write to the shared log under a mutex and signal a condition
 * variable, through which the test's thread waits for a state or takes a copy. Script and options
 * are set before the thread starts.
 */
#include "tests/support/WsTestServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <thread>

namespace linktest
{

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// A steady clock does not jump with the wall clock, so two of these times can be subtracted; a
// single value is not a time of day.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// State shared by the server thread and the test's threads. The mutex guards log; the coroutines
// all run on the one thread in ioc, so their own flags need no lock.
struct WsTestServer::Impl
{
    Script script;
    ServerOptions options;
    // Declared before ioc and so destroyed after it: suspended connections, with their TLS
    // streams, go while the context still exists.
    std::optional<ssl::context> tls;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ConnectionLog> log;
    std::thread thread;

    // Changes one connection's entry and wakes the waiters. Entries are found by index because a
    // new connection can reallocate the vector and leave references dangling. The update runs with
    // the mutex held, so it must not call record() itself.
    template <class F> void record(std::size_t index, F&& update)
    {
        {
            std::lock_guard lock(mutex);
            update(log[index]);
        }
        changed.notify_all();
    }

    net::awaitable<void> acceptLoop();
    template <class Next> net::awaitable<void> serve(websocket::stream<Next> ws, std::size_t index);
    // Sends texts beside the reads of the steps, which answer the client's pings meanwhile.
    template <class Next>
    net::awaitable<void> chatter(websocket::stream<Next>& ws, const bool& open, bool& chattering, int count);
};

net::awaitable<void> WsTestServer::Impl::acceptLoop()
{
    for (;;)
    {
        tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
        // The entry is added before serve() starts, so its index is valid from the first record().
        // Indexes follow accept order: the first connection is 0, a reconnect after it is 1.
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            index = log.size();
            log.push_back({});
            log.back().acceptedAtMs = steadyMs();
        }
        changed.notify_all();
        if (tls)
            net::co_spawn(ioc,
                          serve(websocket::stream<beast::ssl_stream<beast::tcp_stream>>(
                                    beast::tcp_stream(std::move(socket)), *tls),
                                index),
                          net::detached);
        else
            net::co_spawn(ioc, serve(websocket::stream<beast::tcp_stream>(std::move(socket)), index),
                          net::detached);
    }
}

// Writes up to count messages about 10 ms apart, so 50 take roughly half a second. Beast allows
// one write at a time on a stream, so a script must not send, or start a second chatter, while
// this runs.
template <class Next>
net::awaitable<void> WsTestServer::Impl::chatter(websocket::stream<Next>& ws, const bool& open,
                                                 bool& chattering, int count)
{
    net::steady_timer pace(ioc);
    const std::string text = "chatter";
    try
    {
        for (int i = 0; i < count && open; ++i)
        {
            ws.text(true);
            co_await ws.async_write(net::buffer(text), net::use_awaitable);
            pace.expires_after(std::chrono::milliseconds(10));
            co_await pace.async_wait(net::use_awaitable);
        }
    }
    catch (const std::exception&)
    {
    }
    // Reached after a failed write too; serve() waits for this flag before it lets go of the
    // stream, so nothing here may touch ws, open or chattering afterwards.
    chattering = false;
}

// Handles one connection from handshake to end and owns its stream. Every path out marks the entry
// as ended, which tests can wait for.
template <class Next>
net::awaitable<void> WsTestServer::Impl::serve(websocket::stream<Next> ws, std::size_t index)
{
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    try
    {
        if constexpr (!std::is_same_v<Next, beast::tcp_stream>)
            co_await ws.next_layer().async_handshake(ssl::stream_base::server, net::use_awaitable);
        // The request is read here rather than by the WebSocket accept, so that it can be logged
        // and still be refused or redirected. Accept passes the parsed request on.
        co_await http::async_read(ws.next_layer(), buffer, request, net::use_awaitable);
    }
    catch (const std::exception&)
    {
        // Covers a failed TLS handshake as well as a connection that ends before a whole request
        // has arrived. The script is not asked for steps then.
        record(index,
               [](ConnectionLog& c)
               {
                   c.handshakeFailed = true;
                   c.ended = true;
               });
        co_return;
    }
    // Logged before any step runs, so a refused or redirected request shows its target and headers
    // too.
    record(index,
           [&](ConnectionLog& c)
           {
               c.target = std::string(request.target());
               c.authorization = std::string(request[http::field::authorization]);
               for (const auto& field : request)
                   c.headerNames.emplace_back(field.name_string());
           });

    bool open = false;
    bool chattering = false; // a chatter coroutine uses ws; this frame must outlive it
    // Reads one message; false once the connection has ended (and the client's close is logged).
    auto readOne = [&]() -> net::awaitable<std::optional<Received>>
    {
        beast::flat_buffer message;
        try
        {
            co_await ws.async_read(message, net::use_awaitable);
        }
        catch (const boost::system::system_error& e)
        {
            open = false;
            const auto why = ws.reason();
            // Only a received close frame gives a code and reason. A dropped connection ends
            // without them, and a close the server began is not logged as the client's.
            const bool byClose = e.code() == websocket::error::closed;
            record(index,
                   [&](ConnectionLog& c)
                   {
                       if (byClose && c.serverClosedAtMs == 0)
                       {
                           c.clientCloseCode = why.code;
                           c.clientCloseReason = std::string(why.reason.data(), why.reason.size());
                       }
                       c.ended = true;
                   });
            co_return std::nullopt;
        }
        Received got{beast::buffers_to_string(message.data()), ws.got_binary()};
        record(index, [&](ConnectionLog& c) { c.messages.push_back(got); });
        co_return got;
    };

    try
    {
        // The script is asked once per connection, on the server thread, so it can answer
        // differently by index, for example refuse connection 0 and accept connection 1.
        for (const Step& step : script(static_cast<int>(index)))
        {
            switch (step.kind)
            {
            case Step::Kind::Refuse:
            {
                // Written as plain HTTP below the WebSocket layer, so this step belongs before
                // Accept. It ends the connection, and later steps are not run.
                http::response<http::string_body> refusal{static_cast<http::status>(step.number),
                                                          request.version()};
                refusal.set(http::field::content_type, "text/plain");
                refusal.body() = "refused";
                refusal.keep_alive(false);
                refusal.prepare_payload();
                co_await http::async_write(ws.next_layer(), refusal, net::use_awaitable);
                record(index, [](ConnectionLog& c) { c.ended = true; });
                co_return;
            }
            case Step::Kind::Redirect:
            {
                http::response<http::string_body> redirect{static_cast<http::status>(step.number),
                                                           request.version()};
                redirect.set(http::field::location, step.text);
                redirect.keep_alive(false);
                redirect.prepare_payload();
                co_await http::async_write(ws.next_layer(), redirect, net::use_awaitable);
                record(index, [](ConnectionLog& c) { c.ended = true; });
                co_return;
            }
            case Step::Kind::Chatter:
                // Set before the coroutine is started, so the wait at the end cannot miss it. The
                // step must follow Accept: while open is false the chatter sends nothing.
                chattering = true;
                net::co_spawn(ioc, chatter(ws, open, chattering, step.number), net::detached);
                break;
            case Step::Kind::Accept:
            {
                // With no idle timeout and no pings of its own, the server neither drops a silent
                // client nor adds traffic, so timing is left to the client and the script.
                websocket::stream_base::timeout timeouts{};
                timeouts.handshake_timeout = std::chrono::seconds(10);
                timeouts.idle_timeout = websocket::stream_base::none();
                timeouts.keep_alive_pings = false;
                ws.set_option(timeouts);
                // Beast handles control frames only inside a read, so pings are counted and
                // answered while a read is pending. During a Sleep step they stay unanswered, as
                // with a stalled peer.
                ws.control_callback(
                    [this, index](websocket::frame_type kind, beast::string_view)
                    {
                        if (kind == websocket::frame_type::ping)
                            record(index, [](ConnectionLog& c) { ++c.pings; });
                    });
                co_await ws.async_accept(request, net::use_awaitable);
                open = true;
                record(index, [](ConnectionLog& c) { c.upgraded = true; });
                break;
            }
            case Step::Kind::Read:
                // Stops early when the connection ends: with 3 asked for and a close after the
                // first message, the second read clears open and there is no third.
                for (int i = 0; i < step.number && open; ++i)
                    co_await readOne();
                break;
            case Step::Kind::ReadUntil:
                // Only a text message equal to the whole of step.text matches; a binary one with
                // the same bytes does not. Messages before it are logged as usual.
                while (open)
                {
                    auto got = co_await readOne();
                    if (got && !got->binary && got->data == step.text)
                        break;
                }
                break;
            case Step::Kind::SendText:
            case Step::Kind::SendBinary:
                ws.text(step.kind == Step::Kind::SendText);
                co_await ws.async_write(net::buffer(step.text), net::use_awaitable);
                break;
            case Step::Kind::Sleep:
            {
                net::steady_timer timer(ioc, std::chrono::milliseconds(step.number));
                co_await timer.async_wait(net::use_awaitable);
                break;
            }
            case Step::Kind::Close:
                // Stamped before the closing handshake, which waits for the client's answer, so
                // the time is when the close began.
                record(index, [](ConnectionLog& c) { c.serverClosedAtMs = steadyMs(); });
                co_await ws.async_close(
                    websocket::close_reason(static_cast<websocket::close_code>(step.number), step.text),
                    net::use_awaitable);
                open = false;
                record(index, [](ConnectionLog& c) { c.ended = true; });
                break;
            }
            // Leaves the step loop once the connection is closed. Sleep is exempt so that it can
            // come before Accept: Sleep 200 then Accept holds back the upgrade by 200 ms.
            if (!open && step.kind != Step::Kind::Sleep && step.kind != Step::Kind::SendText &&
                step.kind != Step::Kind::SendBinary)
                break;
        }
        // After the last step, reading goes on so that pings are still answered and later messages
        // and the client's close are logged.
        while (open)
            co_await readOne();
    }
    catch (const std::exception&)
    {
    }
    // chatter() holds references to ws, open and chattering in this frame, so returning earlier
    // would leave it with dangling ones.
    for (net::steady_timer wait(ioc); chattering;)
    {
        wait.expires_after(std::chrono::milliseconds(5));
        co_await wait.async_wait(net::use_awaitable);
    }
    // Needed for the paths that got here by an exception, such as a failed send; elsewhere it
    // repeats a true value.
    record(index, [](ConnectionLog& c) { c.ended = true; });
}

WsTestServer::WsTestServer(Script script, ServerOptions options) : impl(std::make_unique<Impl>())
{
    impl->script = std::move(script);
    impl->options = std::move(options);
    if (!impl->options.certificateChainFile.empty())
    {
        impl->tls.emplace(ssl::context::tls_server);
        impl->tls->use_certificate_chain_file(impl->options.certificateChainFile);
        impl->tls->use_private_key_file(impl->options.keyFile, ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; port()
    // reads the choice back.
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(net::socket_base::reuse_address(true));
    // Set on the listener before listen(), so accepted sockets start with the small buffer. A
    // client's writes then back up soon when the script is not reading.
    if (impl->options.tinyReceiveBuffer)
        impl->acceptor.set_option(net::socket_base::receive_buffer_size(4096));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    // Queued before the thread starts, since run() returns at once when there is no work. The
    // socket already listens, so a client may connect as soon as the constructor returns.
    net::co_spawn(impl->ioc, impl->acceptLoop(), net::detached);
    impl->thread = std::thread([this] { impl->ioc.run(); });
}

// stop() makes run() return without waiting for open connections. The join must come before impl
// is destroyed, as the thread uses it until then.
WsTestServer::~WsTestServer()
{
    impl->ioc.stop();
    impl->thread.join();
}

unsigned short WsTestServer::port() const
{
    return impl->acceptor.local_endpoint().port();
}

std::vector<ConnectionLog> WsTestServer::connections() const
{
    std::lock_guard lock(impl->mutex);
    return impl->log;
}

// Checks the log at once and again after each change; false means the predicate still failed at
// the timeout. It runs with the mutex held, so it must look only at the log it is given: calling
// connections() from it would deadlock.
bool WsTestServer::waitUntil(const std::function<bool(const std::vector<ConnectionLog>&)>& predicate,
                             std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return predicate(impl->log); });
}

} // namespace linktest
