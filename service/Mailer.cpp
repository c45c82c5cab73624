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

Mailer::Mailer(MailConfig cfg) : config(std::move(cfg))
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    worker = std::thread([this] { run(); });
}

Mailer::~Mailer()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
    curl_global_cleanup();
}

void Mailer::sendCode(std::string to, std::string code, std::function<void(bool)> done)
{
    {
        std::lock_guard lock(mutex);
        jobs.push_back(Job{std::move(to), std::move(code), std::move(done)});
    }
    wake.notify_one();
}

void Mailer::run()
{
    for (;;)
    {
        Job job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (stopping)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        const bool ok = deliver(job);
        job.done(ok);
    }
}

bool Mailer::deliver(const Job& job)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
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
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The password never travels in the clear: plain smtp:// must upgrade with STARTTLS.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!config.user.empty())
    {
        curl_easy_setopt(curl, CURLOPT_USERNAME, config.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, config.password.c_str());
    }
    const auto rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK;
}
} // namespace breloportal
