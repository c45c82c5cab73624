/*
 * Accepts one loopback connection, answers its WebSocket upgrade, and then takes the byte stream
 * apart frame by frame, so a test can see how a client really framed its messages. A coroutine on
 * a private thread does the network work and appends each finished frame to a log. Tests read that
 * log from their own thread, so a mutex guards it, and a condition variable wakes waiters after
 * each append. The log stays readable after the connection has ended, for as long as the server
 * object lives.
 */
#include "tests/support/RawFrameServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <thread>

namespace linktest
{

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace
{
// Sec-WebSocket-Accept for a client's key: base64(SHA-1(key + the protocol's GUID)).
std::string acceptFor(const std::string& key)
{
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    std::array<unsigned char, 64> encoded{};
    // 20 digest bytes become 28 base64 characters plus a terminating NUL, which fits the 64 bytes;
    // n leaves the NUL out.
    const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

std::string headerValue(const std::string& head, const std::string& name)
{
    // getline splits at the line feed only, so each line keeps its carriage return, which is
    // trimmed from the value below. Names match in any letter case, and a missing header gives an
    // empty string.
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);)
    {
        // The size check comes first so that indexing the colon's position stays inside the line.
        if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':')
        {
            auto value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.erase(value.begin());
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.pop_back();
            return value;
        }
    }
    return {};
}
} // namespace

// The next n bytes of the connection, from what was already read first.
net::awaitable<std::string> readExactly(tcp::socket& socket, net::streambuf& buffer, std::size_t n)
{
    // Reads may bring in more than was asked for, such as the start of the next frame. The surplus
    // stays in the buffer for the next call, so every call on a connection must share one buffer.
    // With n at 0 nothing is read, so an empty payload does not wait.
    if (buffer.size() < n)
        co_await net::async_read(socket, buffer, net::transfer_at_least(n - buffer.size()),
                                 net::use_awaitable);
    std::string bytes(net::buffers_begin(buffer.data()),
                      net::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
    buffer.consume(n);
    co_return bytes;
}

// The acceptor is built from ioc, so ioc has to be declared before it. The frames are touched by
// both the server thread and the tests, always under the mutex.
struct RawFrameServer::Impl
{
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<WireFrame> frames;
    std::thread thread;

    net::awaitable<void> serve();
};

net::awaitable<void> RawFrameServer::Impl::serve()
{
    tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
    try
    {
        net::streambuf buffer;
        const auto headEnd = co_await net::async_read_until(socket, buffer, "\r\n\r\n", net::use_awaitable);
        std::string head(net::buffers_begin(buffer.data()),
                         net::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(headEnd));
        // Only the head is dropped: a client may send its first frame right behind it, and those
        // bytes must reach the frame loop.
        buffer.consume(headEnd);
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                   acceptFor(headerValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
        co_await net::async_write(socket, net::buffer(answer), net::use_awaitable);

        for (;;)
        {
            const auto start = co_await readExactly(socket, buffer, 2);
            WireFrame frame;
            frame.fin = (static_cast<unsigned char>(start[0]) & 0x80) != 0;
            frame.opcode = static_cast<unsigned char>(start[0]) & 0x0F;
            const bool masked = (static_cast<unsigned char>(start[1]) & 0x80) != 0;
            std::uint64_t length = static_cast<unsigned char>(start[1]) & 0x7F;
            // The 7-bit length is the size itself up to 125; 126 and 127 announce a 2-byte or
            // 8-byte big-endian length instead. A 300-byte payload sends 126, then 0x01 0x2C,
            // which the loop joins as (1 << 8) | 44 = 300.
            const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (extra != 0)
            {
                const auto bytes = co_await readExactly(socket, buffer, static_cast<std::size_t>(extra));
                length = 0;
                for (const char b : bytes)
                    length = (length << 8) | static_cast<unsigned char>(b);
            }
            // An all-zero mask leaves the payload unchanged in the XOR below, so unmasked frames
            // need no separate path.
            std::string mask(4, '\0');
            if (masked)
                mask = co_await readExactly(socket, buffer, 4);
            frame.payload = co_await readExactly(socket, buffer, static_cast<std::size_t>(length));
            for (std::size_t i = 0; i < frame.payload.size(); ++i)
                frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
            // Read before the frame is moved into the log.
            const bool close = frame.opcode == 8;
            {
                std::lock_guard lock(mutex);
                frames.push_back(std::move(frame));
            }
            changed.notify_all();
            if (close)
            {
                // A final frame with opcode 8 and two payload bytes, 0x03E8, which is status 1000
                // for a normal closure. It is unmasked, as frames from a server must be.
                const std::string closeFrame("\x88\x02\x03\xe8", 4);
                co_await net::async_write(socket, net::buffer(closeFrame), net::use_awaitable);
                break;
            }
        }
    }
    catch (const std::exception&)
    {
    }
}

RawFrameServer::RawFrameServer() : impl(std::make_unique<Impl>())
{
    // Port 0 lets the system pick a free one, which port() reads back.
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    net::co_spawn(impl->ioc, impl->serve(), net::detached);
    impl->thread = std::thread([this] { impl->ioc.run(); });
}

RawFrameServer::~RawFrameServer()
{
    // Stopping makes run() return even while a read is pending. The join must finish before impl
    // goes, since the thread uses it.
    impl->ioc.stop();
    impl->thread.join();
}

unsigned short RawFrameServer::port() const
{
    return impl->acceptor.local_endpoint().port();
}

std::vector<WireFrame> RawFrameServer::frames() const
{
    std::lock_guard lock(impl->mutex);
    return impl->frames;
}

bool RawFrameServer::waitUntil(const std::function<bool(const std::vector<WireFrame>&)>& predicate,
                               std::chrono::milliseconds timeout) const
{
    // The predicate runs with the mutex held, so it must look only at the vector it is given;
    // calling frames() from it would deadlock. It is also checked before the first wait, so frames
    // that are already logged count.
    std::unique_lock lock(impl->mutex);
    return impl->changed.wait_for(lock, timeout, [&] { return predicate(impl->frames); });
}

} // namespace linktest
