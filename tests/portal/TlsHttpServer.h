#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <string>
#include <thread>

// A loopback HTTPS server that answers every request with one fixed answer, for the portal client's
// trust tests. One connection at a time; it stops with the object.
class TlsHttpServer
{
public:
    TlsHttpServer(const std::string& chainFile, const std::string& keyFile, std::string reply)
        : answer(std::move(reply)), tls(boost::asio::ssl::context::tls_server),
          acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0})
    {
        tls.use_certificate_chain_file(chainFile);
        tls.use_private_key_file(keyFile, boost::asio::ssl::context::pem);
        boundPort = acceptor.local_endpoint().port();
        runner = std::thread([this] { serve(); });
    }
    ~TlsHttpServer()
    {
        stopping = true;
        // A blocking accept does not return when the acceptor is closed: a connection wakes it.
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(io);
        wake.connect({boost::asio::ip::make_address("127.0.0.1"), boundPort}, ignored);
        runner.join();
    }
    TlsHttpServer(const TlsHttpServer&) = delete;
    TlsHttpServer& operator=(const TlsHttpServer&) = delete;

    unsigned short port() const { return boundPort; }
    // Requests that got through the handshake and were answered.
    int answered() const { return served.load(); }

private:
    void serve()
    {
        while (!stopping)
        {
            boost::system::error_code error;
            boost::asio::ip::tcp::socket socket(io);
            acceptor.accept(socket, error);
            if (error || stopping)
                return;
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls);
            stream.handshake(boost::asio::ssl::stream_base::server, error);
            if (error)
                continue;
            boost::asio::streambuf head;
            boost::asio::read_until(stream, head, "\r\n\r\n", error);
            if (error)
                continue;
            boost::asio::write(stream, boost::asio::buffer(answer), error);
            if (!error)
                ++served;
            stream.shutdown(error);
        }
    }

    std::string answer;
    boost::asio::io_context io;
    boost::asio::ssl::context tls;
    boost::asio::ip::tcp::acceptor acceptor;
    unsigned short boundPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> served{0};
    std::thread runner;
};
