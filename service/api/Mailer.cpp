/*
 * Delivers sign-in codes by SMTP on one background thread. sendCode builds the whole message and
 * queues it; run takes one job at a time, passes it to deliver and repeats a failed attempt after
 * a pause. One mutex covers the queue, the counters and the socket list, and the curl callbacks
 * take it too, so deliver must be called without it. On destruction the stopping flag and the shut
 * sockets make run leave its loop, and only then is curl torn down.
 */
#include "service/api/Mailer.h"

#include "service/core/Crypto.h"
#include "service/core/Text.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace breloportal
{
namespace
{
struct Upload
{
    // Borrowed, not copied: it points into the job that run holds for the whole delivery.
    const std::string* text;
    std::size_t at = 0;
};

// libcurl calls this until it returns 0, which ends the message. A text of 1000 bytes read through
// a 600-byte buffer gives 600, then 400, then 0.
std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* up = static_cast<Upload*>(user);
    const auto n = std::min(size * count, up->text->size() - up->at);
    std::memcpy(buffer, up->text->data() + up->at, n);
    up->at += n;
    return n;
}

// CURLUSESSL_TRY carries on unencrypted when the server offers no STARTTLS; CURLUSESSL_ALL fails
// the transfer instead.
long curlSslMode(MailTransport transport)
{
    // The password never crosses a network in the clear; on loopback a plain local relay is fine.
    return transport == MailTransport::StartTlsIfOffered ? static_cast<long>(CURLUSESSL_TRY)
                                                         : static_cast<long>(CURLUSESSL_ALL);
}

// Called from the constructor's initializer list, so a bad URL throws before curl is initialised
// or the thread started, and nothing has to be undone.
SmtpUrl parsedServer(const std::string& url)
{
    std::string why;
    const auto parsed = parseSmtpUrl(url, why);
    if (!parsed)
        throw std::invalid_argument("smtp url " + why);
    return *parsed;
}
} // namespace

// Stays outside the unnamed namespace: Mailer's friend declaration names breloportal::CurlHooks,
// and a struct in there would be another type without access.
struct CurlHooks
{
    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* mailer = static_cast<Mailer*>(self);
        std::lock_guard lock(mailer->mutex);
        return mailer->stopping ? 1 : 0; // non-zero aborts the transfer
    }

    static curl_socket_t open(void* self, curlsocktype, curl_sockaddr* address)
    {
        auto* mailer = static_cast<Mailer*>(self);
        // Checked here because the host name is resolved by now: the decision rests on the address
        // really being connected to, not on how the host is spelled.
        if (!mailConnectionAllowed(mailer->server.transport, &address->addr))
        {
            mailer->log.warning("mail: " + mailer->server.host +
                                " is not a loopback address here; plain SMTP never goes over the network");
            return CURL_SOCKET_BAD;
        }
        // One lock spans the stopping check and the push_back. Otherwise the destructor could walk
        // the list between the two and miss this socket.
        std::lock_guard lock(mailer->mutex);
        if (mailer->stopping)
            return CURL_SOCKET_BAD;
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd >= 0)
            mailer->sockets.push_back(fd);
        return fd >= 0 ? fd : CURL_SOCKET_BAD;
    }

    static int close(void* self, curl_socket_t fd)
    {
        auto* mailer = static_cast<Mailer*>(self);
        // Closed under the lock, so the destructor never shuts down a number already reused.
        std::lock_guard lock(mailer->mutex);
        std::erase(mailer->sockets, fd);
        return ::close(fd);
    }
};

std::string mailDate(std::chrono::system_clock::time_point when)
{
    // Fixed English names, because strftime would follow the process locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[40];
    // tm_year counts from 1900 and tm_mon from 0, so January 2027 arrives as 127 and 0.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string messageId(const std::string& from, const std::string& unique)
{
    const auto at = from.rfind('@');
    return "<" + unique + "@" + (at == std::string::npos ? std::string("localhost") : from.substr(at + 1)) +
           ">";
}

// The arguments are inserted as they are, so none may contain a line break, which would start a
// new header. The 10 minutes are fixed text and must be kept in step by hand with the expiry the
// store applies.
std::string codeMail(const std::string& from, const std::string& to, const std::string& code,
                     const std::string& date, const std::string& id)
{
    return "From: AM-Brelo! <" + from + ">\r\nTo: <" + to + ">\r\nDate: " + date + "\r\nMessage-ID: " + id +
           "\r\nSubject: Your AM-Brelo! sign-in code\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n"
           "Your sign-in code is " +
           code + "\r\n\r\nIt is valid for 10 minutes. If you did not ask for it, ignore this mail.\r\n";
}

bool mailConnectionAllowed(MailTransport transport, const sockaddr* address)
{
    // The other transports insist on TLS, so their destination does not matter.
    if (transport != MailTransport::StartTlsIfOffered)
        return true;
    if (address->sa_family == AF_INET)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6)
    {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

std::string maskedAddress(const std::string& address)
{
    const auto at = address.rfind('@');
    return at == std::string::npos ? std::string("…") : "…" + address.substr(at);
}

// server is parsed from the member config, which is declared before it; cfg has been moved from by
// then.
Mailer::Mailer(MailConfig cfg, std::size_t maxQueue, Log& l)
    : config(std::move(cfg)), server(parsedServer(config.url)), maxQueued(maxQueue), log(l)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sender = std::thread([this] { run(); });
}

// The lock is released before the join, because run needs it to wake up and see stopping. The join
// comes before curl's cleanup, since the thread may still be inside a transfer.
Mailer::~Mailer()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // A transfer blocked on the server's answer notices only its socket closing.
        for (const int fd : sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    wake.notify_all();
    sender.join();
    curl_global_cleanup();
}

bool Mailer::sendCode(std::string to, std::string code, unsigned& retryAfterSeconds)
{
    {
        std::lock_guard lock(mutex);
        // The mail being delivered has left the queue but still takes a place: with maxQueued 2,
        // one in delivery and one waiting refuse a third.
        if (jobs.size() + (busy ? 1 : 0) >= maxQueued)
        {
            // Roughly the time one delivery takes: by then a place may be free.
            retryAfterSeconds = 30;
            return false;
        }
        // Built in a statement of its own, because the next one moves the address away.
        auto text = codeMail(config.from, to, code, mailDate(std::chrono::system_clock::now()),
                             messageId(config.from, hex(randomBytes(16))));
        jobs.push_back(Job{std::move(to), std::move(text)});
    }
    wake.notify_one();
    return true;
}

MailStats Mailer::stats() const
{
    std::lock_guard lock(mutex);
    auto s = counts;
    // queued is not kept up to date in counts; it is worked out for the returned copy.
    s.queued = jobs.size() + (busy ? 1 : 0);
    return s;
}

// Holds the mutex except while waiting or inside deliver, so callers can queue mails and read
// stats during a slow transfer.
void Mailer::run()
{
    std::unique_lock lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping)
            break;
        // Moved out of the queue, so that deliver can use it unlocked while sendCode changes the
        // deque.
        const Job job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        std::string why;
        for (int attempt = 1; attempt <= attempts; ++attempt)
        {
            lock.unlock();
            why = deliver(job);
            lock.lock();
            if (!why.empty() && !stopping)
                log.warning("mail: attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) +
                            " to " + maskedAddress(job.to) + ": " + why);
            if (why.empty() || stopping || attempt == attempts)
                break;
            // Attempt 1 is followed by backoff[0], 2 s, and attempt 2 by backoff[1], 8 s; attempt
            // 3 has left the loop before the index could run past the end. A new mail's notify
            // does not cut the pause short, as the predicate looks only at stopping.
            wake.wait_for(lock, backoff[attempt - 1], [this] { return stopping; });
            if (stopping)
                break;
        }
        busy = false;
        // A mail the server took counts as sent even if stopping was set meanwhile. One cut off by
        // stopping counts as neither sent nor failed.
        if (why.empty())
            ++counts.sent;
        else if (stopping)
            log.warning("mail: stopping: the code for " + maskedAddress(job.to) + " was not sent");
        else
        {
            ++counts.failed;
            log.error("mail: gave up on a code for " + maskedAddress(job.to) + " after " +
                      std::to_string(attempts) + " attempts");
        }
        if (stopping)
            break;
    }
    // The queue lives in memory: a code not sent is asked for again by the studio.
    if (jobs.size() == 1)
        log.warning("mail: stopping: 1 more code mail was not sent");
    else if (!jobs.empty())
        log.warning("mail: stopping: " + std::to_string(jobs.size()) + " more code mails were not sent");
}

std::string Mailer::deliver(const Job& job)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return "curl_easy_init failed";
    // Made anew for each attempt, so a retry starts again at the first byte.
    Upload up{&job.text};
    const std::string from = "<" + config.from + ">";
    const std::string to = "<" + job.to + ">";
    curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, config.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // Limits the whole attempt, connecting included. Three attempts and their pauses can thus hold
    // up the queue for about 3 * 30 + 2 + 8 = 100 seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Without this libcurl does not call the progress hook, and stopping could not abort through
    // it.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlHooks::progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &CurlHooks::open);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CurlHooks::close);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_USE_SSL, curlSslMode(server.transport));
    if (!config.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, config.caFile.c_str());
    if (!config.user.empty())
    {
        curl_easy_setopt(curl, CURLOPT_USERNAME, config.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password.c_str());
    }
    const auto rc = curl_easy_perform(curl);
    // libcurl does not copy the recipient list, so it is freed only after the transfer.
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK ? std::string() : std::string(curl_easy_strerror(rc));
}
} // namespace breloportal
