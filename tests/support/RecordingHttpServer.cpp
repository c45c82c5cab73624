/*
 * Serves HTTP requests on loopback, one per connection, and keeps each as it was received. An
 * accept loop hands every connection to a session, which reads the head, then the body, asks the
 * responder for the raw reply and shuts the socket down after sending it. All of this runs on a
 * single background thread, so a slow responder holds up every connection. The list of requests is
 * shared with the test's thread under a lock.
 */
#include "tests/support/RecordingHttpServer.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace
{
std::string lower(std::string text)
{
    // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
    // it does not accept.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits the head at CRLF into the request line and the headers. Header names keep the case they
// were sent in, and repeated headers are all kept in order.
RecordedRequest parseHead(const std::string& head)
{
    RecordedRequest request;
    request.head = head;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < head.size())
    {
        auto lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = head.size();
        const auto line = head.substr(lineStart, lineEnd - lineStart);
        // For a last line without CRLF this lands past the end, which ends the loop.
        lineStart = lineEnd + 2;
        if (line.empty())
            continue;
        if (first)
        {
            first = false;
            const auto space = line.find(' ');
            request.method = line.substr(0, space);
            const auto targetEnd = line.find(' ', space + 1);
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters
            // from 4: "/a".
            request.target = line.substr(space + 1, targetEnd - space - 1);
            continue;
        }
        // Only the first colon separates, so "Host: a:80" keeps "a:80" as its value.
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return request;
}
} // namespace

int RecordedRequest::position(const std::string& name) const
{
    // Letter case is ignored, and of repeated headers the first one counts.
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (lower(headers[i].first) == lower(name))
            return static_cast<int>(i);
    return -1;
}

bool RecordedRequest::has(const std::string& name) const
{
    return position(name) >= 0;
}

std::string RecordedRequest::value(const std::string& name) const
{
    const int at = position(name);
    // An absent header and an empty one both give an empty string; has() tells them apart.
    return at < 0 ? std::string() : headers[static_cast<std::size_t>(at)].second;
}

// Nothing but the pending handlers owns a session: each captures a shared pointer to it, and when
// the last handler is done the session and its socket go. It must therefore be held by a
// shared_ptr before start() is called.
class RecordingHttpServer::Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket s, RecordingHttpServer& owner) : socket(std::move(s)), server(owner) {}

    void start()
    {
        asio::async_read_until(socket, buffer, "\r\n\r\n",
                               [self = shared_from_this()](boost::system::error_code error, std::size_t size)
                               { self->onHead(error, size); });
    }

private:
    void onHead(boost::system::error_code error, std::size_t size)
    {
        if (error)
            return;
        std::string head(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<long>(size));
        // size ends at the blank line, but the buffer may already hold part of the body, which has
        // to stay.
        buffer.consume(size);
        request = parseHead(head);
        const auto length = request.value("Content-Length");
        bodyLength = length.empty() ? 0 : std::stoul(length);
        // A client that sends this header may hold its body back until it is told to continue, so
        // the interim answer must go out before the body is awaited.
        if (lower(request.value("Expect")) == "100-continue")
            asio::write(socket, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), error);
        // With a length of 10 and 4 bytes already buffered, 6 are still to be read; a body that
        // came along with the head leaves 0.
        const auto missing = bodyLength > buffer.size() ? bodyLength - buffer.size() : 0;
        asio::async_read(socket, buffer, asio::transfer_exactly(missing),
                         [self = shared_from_this()](boost::system::error_code e, std::size_t)
                         { self->onBody(e); });
    }

    void onBody(boost::system::error_code error)
    {
        if (error)
            return;
        request.body.assign(asio::buffers_begin(buffer.data()),
                            asio::buffers_begin(buffer.data()) + static_cast<long>(bodyLength));
        buffer.consume(bodyLength);
        reply = server.respond(request);
        if (reply.empty())
        {
            // Say nothing and keep the connection until the client gives up.
            asio::async_read(socket, buffer,
                             [self = shared_from_this()](boost::system::error_code, std::size_t) {});
            return;
        }
        // reply is a member because the write uses its bytes after this function has returned.
        asio::async_write(socket, asio::buffer(reply),
                          [self = shared_from_this()](boost::system::error_code, std::size_t)
                          {
                              boost::system::error_code ignored;
                              self->socket.shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }

    tcp::socket socket;
    RecordingHttpServer& server;
    asio::streambuf buffer;
    RecordedRequest request;
    std::size_t bodyLength = 0;
    std::string reply;
};

RecordingHttpServer::RecordingHttpServer(Responder r)
    : responder(std::move(r)), acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
{
    // The acceptor's constructor has already bound and started listening, so the port is known and
    // clients can connect before the thread runs.
    boundPort = acceptor.local_endpoint().port();
    // Must come before the thread starts: run() returns as soon as it has nothing to wait for.
    accept();
    runner = std::thread([this] { io.run(); });
}

RecordingHttpServer::~RecordingHttpServer()
{
    // The handlers use this object, so the thread has to be finished before any member is
    // destroyed.
    io.stop();
    runner.join();
}

void RecordingHttpServer::accept()
{
    acceptor.async_accept(
        [this](boost::system::error_code error, tcp::socket socket)
        {
            if (error)
                return;
            std::make_shared<Session>(std::move(socket), *this)->start();
            // Each accept takes a single connection, so the handler arms the next one; an error
            // ends the chain.
            accept();
        });
}

std::string RecordingHttpServer::respond(RecordedRequest request)
{
    // The lock is held while the responder runs, so a responder that calls requests() would
    // deadlock. Recording comes first, so a client that has its answer can rely on its request
    // being in the list.
    const std::lock_guard guard(lock);
    recorded.push_back(request);
    return responder(recorded.back());
}

std::vector<RecordedRequest> RecordingHttpServer::requests() const
{
    const std::lock_guard guard(lock);
    return recorded;
}

std::string RecordingHttpServer::answer(int status, const std::string& body, const std::string& contentType)
{
    // The length is counted in bytes of the body, and "Connection: close" announces the shutdown
    // that follows the reply.
    return "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

unsigned short closedLoopbackPort()
{
    asio::io_context io;
    // The acceptor closes on return, leaving a port number that was free a moment ago.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}
