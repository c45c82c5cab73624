#pragma once
// Sends sign-in codes by SMTP (libcurl) from a bounded queue on a sender thread of its own, so a code
// request is answered as soon as its mail is queued, whatever the mail server does.
#include "service/Log.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace breloportal
{
struct MailConfig
{
    std::string url; // e.g. smtps://mail.example.org:465 or smtp://host:587 (STARTTLS is required then)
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

    Mailer(MailConfig config, std::size_t maxQueued, Log& log);
    // Stops at once: a transfer in progress is aborted and waiting mails are dropped.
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
        std::string code;
    };
    void run();
    // One attempt; the curl error text, or empty when the server took the mail.
    std::string deliver(const Job& job);
    static int progress(void* self, long long, long long, long long, long long);

    const MailConfig config;
    const std::size_t maxQueued;
    Log& log;
    mutable std::mutex mutex; // guards everything below; the sender thread and the I/O thread share it
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool busy = false; // a job is out of the queue and being delivered
    bool stopping = false;
    MailStats counts;
    std::thread sender; // started last, joined by the destructor
};

// The message text, with the headers SMTP needs.
std::string codeMail(const std::string& from, const std::string& to, const std::string& code);
// "…@domain": enough to follow a delivery in the log without writing the address down.
std::string maskedAddress(const std::string& address);
} // namespace breloportal
