/*
 * Runs the portal as a child process and gives tests HTTP and WebSocket clients for it on
 * loopback. Starting yields the announced origin, whose port the request helpers use; sign-in goes
 * through the development outbox to a device key, which then serves as the bearer for creating
 * rooms. WsClient hands its socket to one I/O thread and shares received messages and send
 * counters with the calling thread under a mutex. The frame builders at the end make deterministic
 * binary messages.
 */
#include "tests/support/PortalProcess.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#ifndef BRELO_PORTAL_EXE
#error "BRELO_PORTAL_EXE names the portal binary under test"
#endif

namespace portaltest
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

PortalProcess::PortalProcess(std::vector<std::string> opts) : PortalProcess(std::move(opts), 0) {}

PortalProcess::PortalProcess(std::vector<std::string> opts, int maxFiles)
    : options(std::move(opts)), dir("brelo-portal-test"), db(dir / "portal.db"), process(dir.path(), maxFiles)
{
    start();
}

PortalProcess::~PortalProcess()
{
    // Stopped before its folder goes: its output files are in it.
    stop();
}

void PortalProcess::start()
{
    // A benchmark may run another build of the portal (a baseline) through BRELO_PORTAL_EXE.
    const char* chosen = std::getenv("BRELO_PORTAL_EXE");
    // Port 0 lets the system choose, so the real port is known only from the announced line.
    std::vector<std::string> args = {chosen && *chosen ? chosen : BRELO_PORTAL_EXE, "--port", "0"};
    // A test that names its own store (a PostgreSQL URL) gets no SQLite file.
    if (std::find(options.begin(), options.end(), "--store") == options.end())
        args.insert(args.end(), {"--db", db});
    args.insert(args.end(), options.begin(), options.end());
    // Its first line names the origin: "brelo-portal listening on http://127.0.0.1:PORT".
    process.start(args, "listening on ", std::chrono::minutes(1));
    originText = process.announced();
    portNumber = static_cast<unsigned short>(std::stoi(originText.substr(originText.rfind(':') + 1)));
}

bool PortalProcess::stop()
{
    return process.stop();
}

bool PortalProcess::crash()
{
    return process.crash();
}

std::string PortalProcess::logText() const
{
    return process.stderrText();
}

void PortalProcess::restart()
{
    stop();
    start();
}

// A body that is not JSON becomes a null value instead of an exception, so callers test for the
// object or array they expect.
boost::json::value HttpResult::json() const
{
    std::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
}

// A missing key, a value that is not a string and a body that is not an object all give "".
std::string HttpResult::field(const char* key) const
{
    const auto v = json();
    if (!v.is_object())
        return {};
    const auto* f = v.get_object().if_contains(key);
    return f && f->is_string() ? std::string(f->get_string()) : std::string();
}

// The space added to the name keeps a longer name from matching: "rooms" finds "rooms 3" and
// returns 3, but passes over "rooms_total 9".
double metric(unsigned short port, const std::string& sample)
{
    std::istringstream in(http(port, "GET", "/metrics").body);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(sample + " "))
            return std::stod(line.substr(sample.size() + 1));
    return -1;
}

// Each call opens its own connection and reads one response. A failed connect, write or read
// throws; a refusal by the portal is an ordinary result with its status.
HttpResult http(unsigned short port, const std::string& method, const std::string& target,
                const std::string& body, const std::string& bearer, const std::string& contentType)
{
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (!bearer.empty())
        req.set(bhttp::field::authorization, "Bearer " + bearer);
    // A body is sent with POST only; for other methods the body and contentType arguments have no
    // effect.
    if (method == "POST")
    {
        if (!contentType.empty())
            req.set(bhttp::field::content_type, contentType);
        req.body() = body;
        req.prepare_payload();
    }
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    // The response is complete by now, so an error from the shutdown is dropped.
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return HttpResult{static_cast<int>(res.result_int()), res.body(),
                      std::string(res[bhttp::field::retry_after])};
}

// Later matches overwrite earlier ones, so the last entry for the address wins; with none the code
// is "".
std::string lastCode(unsigned short port, const std::string& email)
{
    const auto res = http(port, "GET", "/dev/outbox");
    std::string code;
    const auto v = res.json();
    if (v.is_array())
        for (const auto& item : v.get_array())
            if (item.at("to").as_string() == email)
                code = std::string(item.at("code").as_string());
    return code;
}

// The order matters: the first request puts a code in the outbox, lastCode reads it back, and
// verify trades it for the key. A status other than 200 throws at either request.
std::string signIn(unsigned short port, const std::string& email, const std::string& computer)
{
    if (http(port, "POST", "/api/brelo/login/request", R"({"email":")" + email + "\"}").status != 200)
        throw std::runtime_error("code request refused");
    boost::json::object body{{"email", email}, {"code", lastCode(port, email)}, {"name", computer}};
    const auto res = http(port, "POST", "/api/brelo/login/verify", boost::json::serialize(body));
    if (res.status != 200)
        throw std::runtime_error("verify refused: " + res.body);
    return res.field("key");
}

std::string createRoom(unsigned short port, const std::string& key, const std::string& name)
{
    boost::json::object body{{"name", name}};
    const auto res = http(port, "POST", "/api/brelo/rooms", boost::json::serialize(body), key);
    if (res.status != 200)
        throw std::runtime_error("room refused: " + res.body);
    return res.field("id");
}

namespace
{
// A request that fails to connect or to read is "no answer" here, as a client sees it.
std::string answered(const std::function<HttpResult()>& request, int* status)
{
    HttpResult result;
    try
    {
        result = request();
    }
    catch (const std::exception&)
    {
        // Resets the status to 0, which no HTTP response carries, so callers can tell silence from
        // a refusal.
        result = {};
    }
    if (status != nullptr)
        *status = result.status;
    return result.body;
}
} // namespace

std::string PortalProcess::get(const std::string& path, int* status) const
{
    return answered([&] { return http(portNumber, "GET", path); }, status);
}

std::string PortalProcess::post(const std::string& path, const std::string& json, int* status) const
{
    return answered([&] { return http(portNumber, "POST", path, json); }, status);
}

// Without an answer, get returns "", which does not parse, so the count is 0 just as when no
// request matched.
int PortalProcess::requestsTo(const std::string& method, const std::string& path) const
{
    std::error_code ec;
    const auto list = boost::json::parse(get("/dev/requests"), ec);
    int count = 0;
    if (!ec && list.is_array())
        for (const auto& item : list.get_array())
            if (item.is_object())
            {
                const auto* m = item.get_object().if_contains("method");
                const auto* p = item.get_object().if_contains("path");
                if (m && p && m->is_string() && p->is_string() && m->get_string() == method &&
                    p->get_string() == path)
                    ++count;
            }
    return count;
}

std::string PortalProcess::outboxCode(const std::string& email) const
{
    try
    {
        return lastCode(portNumber, email);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// Once the thread runs, the stream, buffer, timer and outgoing queue belong to it and need no
// lock; other threads reach them by posting to ioc. The members after the mutex are shared and are
// touched under it, with arrived signalling their changes.
struct WsClient::Impl
{
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    asio::steady_timer stall{ioc};
    std::chrono::milliseconds readDelay{0};
    std::deque<WsMessage> outgoing;
    bool writing = false;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<WsMessage> messages;
    std::size_t queuedOut = 0;  // messages handed to sendText and sendBinary
    std::size_t writtenOut = 0; // of which written (or failed)
    bool closed = false;
    std::optional<std::pair<int, std::string>> closeReason;

    // Takes one message and then arms itself again, so a single read is pending at a time. The
    // first error ends the chain and marks the client closed.
    void read()
    {
        ws.async_read(
            buffer,
            [this](beast::error_code ec, std::size_t)
            {
                std::lock_guard lock(mutex);
                if (ec)
                {
                    closed = true;
                    if (ws.reason().code != websocket::close_code::none || ec == websocket::error::closed)
                        closeReason = std::make_pair(static_cast<int>(ws.reason().code),
                                                     std::string(ws.reason().reason.c_str()));
                    else // gone without a close frame, as a browser reports it
                        closeReason = std::make_pair(1006, ec.message());
                    arrived.notify_all();
                    return;
                }
                // The buffer must be emptied before the next read, or the next message would be
                // appended to this one.
                messages.push_back(WsMessage{ws.got_binary(), beast::buffers_to_string(buffer.data())});
                buffer.consume(buffer.size());
                arrived.notify_all();
                if (readDelay.count() > 0)
                {
                    // No read is pending during the stall, so unread data backs up in the socket
                    // towards the server.
                    stall.expires_after(readDelay);
                    stall.async_wait(
                        [this](beast::error_code waited)
                        {
                            if (!waited) // cancelled: the client is closing
                                read();
                        });
                }
                else
                    read();
            });
    }

    // A websocket stream allows one async_write at a time, so writing guards it and the completion
    // handler starts the next. The message stays at the front of the queue until then, because the
    // write refers to its bytes; adding to the back of a deque does not move it.
    void write()
    {
        if (writing || outgoing.empty())
            return;
        writing = true;
        ws.binary(outgoing.front().binary);
        ws.async_write(asio::buffer(outgoing.front().data),
                       [this](beast::error_code, std::size_t)
                       {
                           writing = false;
                           outgoing.pop_front();
                           {
                               // A failed write counts as well, so flush does not wait for a
                               // message that can no longer go out.
                               std::lock_guard lock(mutex);
                               ++writtenOut;
                           }
                           arrived.notify_all();
                           write();
                       });
    }
};

// Connects and shakes hands on the calling thread, and starts the I/O thread only after a
// successful upgrade. A failed connect throws, while a failed handshake leaves an object without a
// thread.
WsClient::WsClient(unsigned short port, const std::string& target, const std::string& bearer,
                   std::chrono::milliseconds readDelay)
    : impl(std::make_unique<Impl>())
{
    impl->readDelay = readDelay;
    auto& ws = impl->ws;
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A deadline left on the TCP layer would also cut off the later asynchronous reads and writes.
    beast::get_lowest_layer(ws).expires_never();
    // Frames go out as they are sent, as a live studio's do.
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    // Messages of up to 64 MiB are accepted; a larger one fails the read and so closes the client.
    ws.read_message_max(64 * 1024 * 1024);
    if (!bearer.empty())
        ws.set_option(
            websocket::stream_base::decorator([bearer](websocket::request_type& req)
                                              { req.set(bhttp::field::authorization, "Bearer " + bearer); }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1", target, ec);
    status = static_cast<int>(res.result_int());
    if (ec)
        return;
    // The pending read has to exist before run() starts, since run() returns as soon as it has no
    // work.
    impl->read();
    impl->thread = std::thread([this] { impl->ioc.run(); });
}

WsClient::~WsClient()
{
    if (impl->thread.joinable())
    {
        // The close runs on the I/O thread, which owns the stream. It makes the pending read fail,
        // and cancelling the stall keeps a delayed one from starting, so run() runs out of work
        // and the join returns. No close frame is sent.
        asio::post(impl->ioc,
                   [this]
                   {
                       beast::error_code ec;
                       impl->stall.cancel();
                       beast::get_lowest_layer(impl->ws).socket().close(ec);
                   });
        impl->thread.join();
    }
}

void WsClient::sendText(const std::string& text)
{
    {
        std::lock_guard lock(impl->mutex);
        // Counted before the post, so a flush right after this call already waits for the message.
        ++impl->queuedOut;
    }
    asio::post(impl->ioc,
               [this, text]
               {
                   // Works on its own copy of the text, so the caller's string may go at once.
                   impl->outgoing.push_back(WsMessage{false, text});
                   impl->write();
               });
}

void WsClient::sendBinary(const std::string& bytes)
{
    {
        std::lock_guard lock(impl->mutex);
        ++impl->queuedOut;
    }
    asio::post(impl->ioc,
               [this, bytes]
               {
                   impl->outgoing.push_back(WsMessage{true, bytes});
                   impl->write();
               });
}

// Compares totals: with 3 queued and 2 written it waits for the third. A message posted after the
// I/O thread has finished is never written, so flush then uses its whole timeout and returns
// false.
bool WsClient::flush(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(impl->mutex);
    return impl->arrived.wait_for(lock, timeout, [this] { return impl->writtenOut == impl->queuedOut; });
}

// Messages that came before a close are still handed out; a closed connection gives nullopt at
// once only when the queue is empty.
std::optional<WsMessage> WsClient::next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(impl->mutex);
    impl->arrived.wait_for(lock, timeout, [this] { return !impl->messages.empty() || impl->closed; });
    if (impl->messages.empty())
        return std::nullopt;
    auto m = std::move(impl->messages.front());
    impl->messages.pop_front();
    return m;
}

// The timeout covers the whole search, not each message: of 3000 ms, 1200 spent on other messages
// leave 1800. Those passed over, binary or of another type, are removed and cannot be read later.
std::optional<std::string> WsClient::nextOfType(const std::string& type, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto m = next(left);
        if (!m)
            return std::nullopt;
        if (m->binary)
            continue;
        std::error_code ec;
        const auto v = boost::json::parse(m->data, ec);
        if (!ec && v.is_object())
        {
            const auto* t = v.get_object().if_contains("type");
            if (t && t->is_string() && t->get_string() == type)
                return m->data;
        }
    }
}

// Messages still queued stay there for next or drain.
std::optional<std::pair<int, std::string>> WsClient::waitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(impl->mutex);
    impl->arrived.wait_for(lock, timeout, [this] { return impl->closed; });
    return impl->closeReason;
}

// Does not wait: an empty result means only that nothing is queued at this moment.
std::vector<WsMessage> WsClient::drain()
{
    std::lock_guard lock(impl->mutex);
    std::vector<WsMessage> out(impl->messages.begin(), impl->messages.end());
    impl->messages.clear();
    return out;
}

namespace
{
// Lowest byte first: 48000 is 0xBB80 and becomes 80 BB 00 00.
void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Ten bytes: one for the track, four each for sequence and rate, and a final 2.
std::string header(std::uint8_t track, std::uint32_t sequence, std::uint32_t rate)
{
    std::string out(1, static_cast<char>(track));
    put32(out, sequence);
    put32(out, rate);
    out += static_cast<char>(2);
    return out;
}
} // namespace

// The payload opens with FF F8, as a FLAC frame does, and those two bytes are written even for a
// smaller payloadBytes. The rest depends on position and sequence, so a test can tell frames
// apart: sequence 1 has 2 * 31 + 1 = 63 at index 2. The default 600 gives 610 bytes with the
// header.
std::string flacFrame(std::uint32_t sequence, std::uint32_t rate, std::size_t payloadBytes)
{
    auto out = header(3, sequence, rate);
    out += static_cast<char>(0xFF);
    out += static_cast<char>(0xF8);
    for (std::size_t i = 2; i < payloadBytes; ++i)
        out += static_cast<char>((i * 31 + sequence) & 0xFF);
    return out;
}

// Two packets, each behind its length in two bytes, low byte first, so packetBytes must stay below
// 65536. The default 120 is written as 78 00, and the frame has 10 + 2 * 122 = 254 bytes.
std::string opusFrame(std::uint32_t sequence, std::size_t packetBytes)
{
    auto out = header(2, sequence, 48000);
    for (int packet = 0; packet < 2; ++packet)
    {
        out += static_cast<char>(packetBytes & 0xFF);
        out += static_cast<char>(packetBytes >> 8);
        for (std::size_t i = 0; i < packetBytes; ++i)
            out += static_cast<char>((i + sequence + static_cast<std::size_t>(packet)) & 0xFF);
    }
    return out;
}
} // namespace portaltest
