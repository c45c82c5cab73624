#pragma once

#include <boost/asio.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// One request as it arrived on the wire: the raw head, its parts, and the body.
struct RecordedRequest
{
    std::string head;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    bool has(const std::string& name) const;
    std::string value(const std::string& name) const;
    int position(const std::string& name) const; // index among the headers, -1 when absent
};

// A loopback HTTP/1.1 server on a port chosen by the system. It records every request and
// answers each with the raw bytes the responder returns; an empty answer leaves the client waiting.
class RecordingHttpServer
{
public:
    using Responder = std::function<std::string(const RecordedRequest&)>;

    explicit RecordingHttpServer(Responder responder);
    ~RecordingHttpServer();
    RecordingHttpServer(const RecordingHttpServer&) = delete;
    RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

    unsigned short port() const { return boundPort; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(boundPort); }
    std::vector<RecordedRequest> requests() const;

    // A complete answer with a body and Content-Length.
    static std::string answer(int status, const std::string& body,
                              const std::string& contentType = "application/json");

private:
    class Session;
    void accept();
    std::string respond(RecordedRequest request);

    Responder responder;
    mutable std::mutex lock;
    std::vector<RecordedRequest> recorded;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    unsigned short boundPort = 0;
    std::thread runner;
};

// A port on loopback that nothing listens on.
unsigned short closedLoopbackPort();
