/*
 * Runs one blocking HTTP or HTTPS request through libcurl and turns the outcome into a status with
 * a body, or into a cause in words. perform sets up a new handle for each call and shares one
 * Transfer with the callbacks, which collect the body and can stop the transfer when it grows too
 * long or is cancelled. Once libcurl returns, the size limit is judged first, then the status,
 * then whether the body is complete. No state is kept between calls.
 */
#include "portal/PortalHttp.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace portalhttp
{
namespace
{
// Holds the request by reference, so it must not outlive the perform call that made it.
struct Transfer
{
    const Request& request;
    std::string body;
    bool tooLong = false;
};

// Called for each piece of the body. The limit is tested before appending, so body never exceeds
// it: with a limit of 65536 and 65000 bytes held, 536 more fit and 537 end the transfer. Returning
// less than it was given makes libcurl stop.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer.body.size() + bytes > transfer.request.maxBodyBytes)
    {
        transfer.tooLong = true;
        return 0; // ends the transfer
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// A non-zero result makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. The function is tested
// first because calling an empty std::function throws.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& transfer = *static_cast<Transfer*>(user);
    return transfer.request.cancelled && transfer.request.cancelled() ? 1 : 0;
}

// Adds the user's certificates to the store OpenSSL already filled with the system's.
CURLcode addCertificates(CURL*, void* context, void* user)
{
    // The store still belongs to the SSL context and must not be freed here. A file that cannot be
    // loaded fails the connection instead of going on with the system's certificates alone.
    auto* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    const auto& file = *static_cast<const std::string*>(user);
    return store != nullptr && X509_STORE_load_file(store, file.c_str()) == 1 ? CURLE_OK
                                                                              : CURLE_SSL_CACERT_BADFILE;
}

struct Cause
{
    CURLcode code;
    const char* words;
};

// Codes not listed here keep libcurl's own text, see describe.
constexpr Cause causes[] = {
    {CURLE_COULDNT_CONNECT, "connection refused or the portal is unreachable"},
    {CURLE_COULDNT_RESOLVE_HOST, "host not found"},
    {CURLE_COULDNT_RESOLVE_PROXY, "proxy not found"},
    {CURLE_PEER_FAILED_VERIFICATION, "certificate not trusted"},
    {CURLE_SSL_CACERT_BADFILE, "the trusted certificates file could not be read"},
    {CURLE_SSL_CONNECT_ERROR, "TLS handshake failed (an https:// address for a plain http port?)"},
    {CURLE_OPERATION_TIMEDOUT, "no answer in time"},
    // The scheme was checked before: here it is an answer from before HTTP/1.0.
    {CURLE_UNSUPPORTED_PROTOCOL, "the answer is not HTTP (an http:// address for an https port?)"},
    {CURLE_URL_MALFORMAT, "the address is not a URL"},
    {CURLE_GOT_NOTHING, "the answer is not HTTP (an http:// address for an https port?)"},
    {CURLE_WEIRD_SERVER_REPLY, "the answer is not HTTP (an http:// address for an https port?)"},
    {CURLE_RECV_ERROR, "the connection broke before an answer (an http:// address for an https port?)"},
    {CURLE_TOO_MANY_REDIRECTS, "too many redirects"},
    {CURLE_ABORTED_BY_CALLBACK, "cancelled"},
};

std::string describe(CURLcode code, const char* detail)
{
    std::string words = curl_easy_strerror(code);
    for (const auto& cause : causes)
        if (cause.code == code)
            words = cause.words;
    // libcurl's detail follows in brackets, as in "host not found (Could not resolve host:
    // portal)".
    if (detail != nullptr && *detail != '\0')
        words += std::string(" (") + detail + ")";
    return words;
}
} // namespace

Answer perform(const Request& request)
{
    Answer answer;
    // libcurl would guess http for an address without a scheme: the portal's address names its own.
    if (!request.url.starts_with("http://") && !request.url.starts_with("https://"))
    {
        answer.cause = "the address does not start with http:// or https://";
        return answer;
    }
    // Frees the handle on every return below.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
    {
        answer.cause = "the HTTP client could not start";
        return answer;
    }
    CURL* const h = curl.get();
    Transfer transfer{request, {}, false};
    // Zeroed, so that describe adds no detail when libcurl writes none.
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* list = nullptr;
    for (const auto& header : request.headers)
        list = curl_slist_append(list, header.c_str());
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, but cannot lead to another scheme such as file or ftp.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
    // A portal that stops sending is given up after the same time, as a slow one is not.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds, rounded up: 8000 ms gives 8 and 500 ms gives 1. Plain division would turn 500
    // into 0, which switches the limit off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.connectTimeoutMs + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Without this libcurl does not call onProgress, and cancelled would not be polled.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.post)
    {
        // The explicit size lets a body with zero bytes go out whole. libcurl does not copy the
        // data set below, so request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    if (!request.extraCaFile.empty())
    {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addCertificates);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &request.extraCaFile);
    }

    const CURLcode result = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Tested before the status: a 200 with an oversized body is returned as status 0 with a cause.
    if (transfer.tooLong)
    {
        answer.cause = "the answer is longer than " + std::to_string(request.maxBodyBytes) + " bytes";
        return answer;
    }
    if (status <= 0)
    {
        answer.cause = describe(result, error);
        return answer;
    }
    // The head arrived: the status stands even when the body was cut short.
    answer.status = static_cast<int>(status);
    answer.whole = result == CURLE_OK;
    // A partial body is dropped: a 200 whose connection breaks midway returns status 200, whole
    // false and an empty body.
    if (answer.whole)
        answer.body = std::move(transfer.body);
    return answer;
}
} // namespace portalhttp
