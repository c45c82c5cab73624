#pragma once
// How a process reaches the message bus and proves who it is: the server's URL (nats:// or tls://),
// the CA that signs the server's certificate, and one kind of credentials (a user and password, a
// token, or a credentials file with a JWT and an nkey seed). The secrets come from files or the
// environment, so they never have to stand on a command line.
#include <string>

namespace breloportal
{
struct BusConfig
{
    std::string url;       // nats://HOST:PORT or tls://HOST:PORT, with user:password@ if the operator wants
    std::string caFile;    // PEM CAs for the server's certificate; with it, TLS is required
    std::string user;      // with password
    std::string password;  // from --bus-password-file or BRELO_BUS_PASSWORD
    std::string token;     // from --bus-token-file or BRELO_BUS_TOKEN
    std::string credsFile; // JWT + nkey seed, as the server's operator tooling writes them

    bool secure() const;
    bool hasCredentials() const;
};

// The URL as a log may show it: anything before the host's last '@' (user and password) is hidden.
std::string maskedBusUrl(const std::string& url);
// The host of a nats:// or tls:// URL (brackets kept off an IPv6 address); empty when there is none.
std::string busHost(const std::string& url);
// What is wrong with the settings, or nothing. A bus off this machine must use TLS and credentials:
// anything that reaches it could otherwise read and forge every room.
std::string busConfigProblem(const BusConfig& config);
} // namespace breloportal
