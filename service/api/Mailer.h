#pragma once
// Sends sign-in codes by SMTP (libcurl) from a bounded queue on a sender thread of its own, so a code
// request is answered as soon as its mail is queued, whatever the mail server does.
#include "service/core/Log.h"
#include "service/core/ServiceUrls.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sockaddr;

namespace breloportal
{
struct MailConfig
{
    std::string url; // smtps://mail.example.org:465, or smtp://host:587 (STARTTLS unless host is loopback)
    std::string from;
    std::string user;
    std::string password; // never logged
    std::string caFile;   // CA certificates for the mail server's certificate, when not the system's
    bool configured() const { return !url.empty() && !from.empty(); }
};

struct MailStats
{
    std::uint64_t queued = 0; // waiting or being delivered
    std::uint64_t sent = 0;
    std::uint64_t failed = 0; // given up after every attempt
};

class Mailer
{
public:
    static constexpr int attempts = 3;
    // Waits before the second and third attempt.
    static constexpr std::chrono::seconds backoff[attempts - 1] = {std::chrono::seconds(2),
                                                                   std::chrono::seconds(8)};

    // Throws std::invalid_argument when config.url is not an SMTP URL.
    Mailer(MailConfig config, std::size_t maxQueued, Log& log);
    // Stops at once: a transfer in progress is cut off at its socket, whatever it waits for, and the
    // mails not yet sent are dropped (the queue lives in memory) with a log line saying how many.
    ~Mailer();
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // Queues the mail; false when the queue is full, with the seconds after which to try again.
    bool sendCode(std::string to, std::string code, unsigned& retryAfterSeconds);
    MailStats stats() const;

private:
    struct Job
    {
        std::string to;
        std::string text; // the whole message, headers included
    };
    void run();
    // One attempt; the curl error text, or empty when the server took the mail.
    std::string deliver(const Job& job);
    // libcurl's callbacks (progress, opening and closing sockets), with its types.
    friend struct CurlHooks;

    const MailConfig config;
    const SmtpUrl server;
    const std::size_t maxQueued;
    Log& log;
    mutable std::mutex mutex; // guards everything below; the sender thread and the I/O thread share it
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool busy = false; // a job is out of the queue and being delivered
    bool stopping = false;
    std::vector<int> sockets; // the sender's open connections: the destructor shuts them down
    MailStats counts;
    std::thread sender; // started last, joined by the destructor
};

// The message text, with the headers SMTP and the receiving providers expect.
std::string codeMail(const std::string& from, const std::string& to, const std::string& code,
                     const std::string& date, const std::string& messageId);
// RFC 5322 date-time in UTC: "Fri, 01 Jan 2027 03:20:07 +0000".
std::string mailDate(std::chrono::system_clock::time_point when);
// "<unique@domain-of-from>"; unique should be random, so that no two mails share an id.
std::string messageId(const std::string& from, const std::string& unique);
// Whether the mail connection may go to this address: plain SMTP never leaves the machine.
bool mailConnectionAllowed(MailTransport transport, const sockaddr* address);
// "…@domain": enough to follow a delivery in the log without writing the address down.
std::string maskedAddress(const std::string& address);
} // namespace breloportal
