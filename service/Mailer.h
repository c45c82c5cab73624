#pragma once
// Sends sign-in codes by SMTP (libcurl) on a worker thread of its own, so the I/O thread never waits.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace breloportal
{
struct MailConfig
{
    std::string url; // e.g. smtps://mail.example.org:465 or smtp://host:587 (STARTTLS is required then)
    std::string from;
    std::string user;
    std::string password; // never logged
    bool configured() const { return !url.empty() && !from.empty(); }
};

class Mailer
{
public:
    explicit Mailer(MailConfig config);
    ~Mailer();
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // done(true) once the server took the mail; runs on the worker thread.
    void sendCode(std::string to, std::string code, std::function<void(bool)> done);

private:
    struct Job
    {
        std::string to;
        std::string code;
        std::function<void(bool)> done;
    };
    void run();
    bool deliver(const Job& job);

    MailConfig config;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread worker;
};

// The message text, with the headers SMTP needs.
std::string codeMail(const std::string& from, const std::string& to, const std::string& code);
} // namespace breloportal
