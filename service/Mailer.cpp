#include "service/Mailer.h"

#include <cstring>
#include <curl/curl.h>

namespace breloportal
{
namespace
{
struct Upload
{
    const std::string* text;
    std::size_t at = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* up = static_cast<Upload*>(user);
    const auto n = std::min(size * count, up->text->size() - up->at);
    std::memcpy(buffer, up->text->data() + up->at, n);
    up->at += n;
    return n;
}
} // namespace

std::string codeMail(const std::string& from, const std::string& to, const std::string& code)
{
    return "From: AM-Brelo! <" + from + ">\r\nTo: <" + to +
           ">\r\nSubject: Your AM-Brelo! sign-in code\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "Your sign-in code is " +
           code + "\r\n\r\nIt is valid for 10 minutes. If you did not ask for it, ignore this mail.\r\n";
}

std::string maskedAddress(const std::string& address)
{
    const auto at = address.rfind('@');
    return at == std::string::npos ? std::string("…") : "…" + address.substr(at);
}

Mailer::Mailer(MailConfig cfg, std::size_t maxQueue, Log& l)
    : config(std::move(cfg)), maxQueued(maxQueue), log(l)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sender = std::thread([this] { run(); });
}

Mailer::~Mailer()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    sender.join();
    curl_global_cleanup();
}

bool Mailer::sendCode(std::string to, std::string code, unsigned& retryAfterSeconds)
{
    {
        std::lock_guard lock(mutex);
        if (jobs.size() + (busy ? 1 : 0) >= maxQueued)
        {
            // Roughly the time one delivery takes: by then a place may be free.
            retryAfterSeconds = 30;
            return false;
        }
        jobs.push_back(Job{std::move(to), std::move(code)});
    }
    wake.notify_one();
    return true;
}

MailStats Mailer::stats() const
{
    std::lock_guard lock(mutex);
    auto s = counts;
    s.queued = jobs.size() + (busy ? 1 : 0);
    return s;
}

void Mailer::run()
{
    std::unique_lock lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping)
            return;
        const Job job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        std::string why;
        for (int attempt = 1; attempt <= attempts; ++attempt)
        {
            lock.unlock();
            why = deliver(job);
            if (!why.empty())
                log.warning("mail: attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) +
                            " to " + maskedAddress(job.to) + ": " + why);
            lock.lock();
            if (why.empty() || stopping || attempt == attempts)
                break;
            wake.wait_for(lock, backoff[attempt - 1], [this] { return stopping; });
            if (stopping)
                break;
        }
        busy = false;
        if (why.empty())
            ++counts.sent;
        else if (!stopping)
        {
            ++counts.failed;
            log.error("mail: gave up on a code for " + maskedAddress(job.to) + " after " +
                      std::to_string(attempts) + " attempts");
        }
    }
}

int Mailer::progress(void* self, long long, long long, long long, long long)
{
    auto* mailer = static_cast<Mailer*>(self);
    std::lock_guard lock(mailer->mutex);
    return mailer->stopping ? 1 : 0; // non-zero aborts the transfer
}

std::string Mailer::deliver(const Job& job)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return "curl_easy_init failed";
    const auto text = codeMail(config.from, job.to, job.code);
    Upload up{&text};
    const std::string from = "<" + config.from + ">";
    const std::string to = "<" + job.to + ">";
    curl_slist* rcpt = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, config.url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Mailer::progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // The password never travels in the clear: plain smtp:// must upgrade with STARTTLS.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!config.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, config.caFile.c_str());
    if (!config.user.empty())
    {
        curl_easy_setopt(curl, CURLOPT_USERNAME, config.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password.c_str());
    }
    const auto rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK ? std::string() : std::string(curl_easy_strerror(rc));
}
} // namespace breloportal
