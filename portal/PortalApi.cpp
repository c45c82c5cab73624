#include "portal/PortalApi.h"

#include "link/BearerKey.h"
#include "link/PortalBase.h"
#include "portal/PortalHttp.h"

#include <cstdlib>

#ifndef QVBRELO_DEFAULT_BASE
#error "QVBRELO_DEFAULT_BASE must name the portal's default base URL"
#endif

namespace
{
constexpr int connectionTimeoutMs = 8000;

// A missing field is empty; objects and arrays read as their JSON text rather than a pointer dump.
juce::String field(const juce::var& answer, const char* name)
{
    const auto& value = answer.getProperty(juce::Identifier(name), {});
    if (value.isObject() || value.isArray())
        return juce::JSON::toString(value, true);
    return value.toString();
}

juce::String authorization(const juce::String& key)
{
    return "Authorization: Bearer " + juce::String::fromUTF8(qvbrelo::bearerKey(key.toStdString()).c_str());
}

// Room ids come from the network, so characters that could leave the path segment or start a
// query are percent-encoded; ordinary ids pass through unchanged.
juce::String roomSegment(const juce::String& id)
{
    const bool onlyDots = id.isNotEmpty() && id.containsOnly(".");
    juce::String out;
    const char* bytes = id.toRawUTF8();
    for (std::size_t i = 0; bytes[i] != 0; ++i)
    {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '~' || (c == '.' && !onlyDots);
        if (plain)
            out << static_cast<char>(c);
        else
            out << "%" << juce::String::toHexString(static_cast<int>(c)).paddedLeft('0', 2).toUpperCase();
    }
    return out;
}

// Every answer the client reads is a small JSON object; a larger one is no answer at all.
constexpr std::size_t maxAnswerBytes = 65536;

struct Fetched
{
    int status = 0;
    juce::var answer;
    juce::String cause; // for a person: the address and what went wrong; empty on success
};

std::vector<std::string> headerLines(const juce::String& headers)
{
    std::vector<std::string> out;
    for (const auto& line : juce::StringArray::fromLines(headers))
        if (line.isNotEmpty())
            out.push_back(line.toStdString());
    return out;
}

// One request and its JSON answer; status is 0 when no answer arrived. A request made from a pool
// job ends as soon as the job is told to exit: its pool is being emptied, and a thread still
// waiting on a slow portal when the pool gives up on it would be killed.
Fetched fetch(const juce::String& url, bool post, const juce::String& body, const juce::String& headers)
{
    portalhttp::Request request;
    request.url = url.toStdString();
    request.post = post;
    request.body = body.toStdString();
    request.headers = headerLines(headers);
    request.connectTimeoutMs = connectionTimeoutMs;
    request.maxBodyBytes = maxAnswerBytes;
    request.extraCaFile = qvbrelo::currentPortalCa();
    if (auto* job = juce::ThreadPoolJob::getCurrentThreadPoolJob())
        request.cancelled = [job] { return job->shouldExit(); };
    const auto answer = portalhttp::perform(request);
    Fetched out;
    out.status = answer.status;
    if (answer.status == 0)
    {
        out.cause = url.upToFirstOccurrenceOf("/api/", false, false) + ": " +
                    juce::String::fromUTF8(answer.cause.c_str());
        return out;
    }
    out.answer =
        juce::JSON::parse(juce::String::fromUTF8(answer.body.data(), static_cast<int>(answer.body.size())));
    if (answer.status != 200)
    {
        out.cause =
            url.upToFirstOccurrenceOf("/api/", false, false) + ": HTTP " + juce::String(answer.status);
        if (const auto message = field(out.answer, "message"); message.isNotEmpty())
            out.cause << " " << message;
    }
    return out;
}

void give(juce::String* to, const juce::String& cause)
{
    if (to != nullptr)
        *to = cause;
}
} // namespace

juce::String PortalApi::baseUrl()
{
    return juce::String::fromUTF8(qvbrelo::currentPortalBase(QVBRELO_DEFAULT_BASE).url.c_str());
}

juce::String PortalApi::baseNote()
{
    return juce::String::fromUTF8(qvbrelo::currentPortalBase(QVBRELO_DEFAULT_BASE).note.c_str());
}

juce::var PortalApi::postJson(const juce::String& path, const juce::var& body, int& status,
                              const juce::String& key, juce::String* cause)
{
    juce::String headers = "Content-Type: application/json";
    if (key.isNotEmpty())
        headers << "\r\n" << authorization(key);
    const auto fetched = fetch(baseUrl() + path, true, juce::JSON::toString(body, true), headers);
    status = fetched.status;
    give(cause, fetched.cause);
    return fetched.answer;
}

juce::var PortalApi::nameBody(const juce::String& name)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("name", name);
    return juce::var(object);
}

int PortalApi::requestCode(const juce::String& email, juce::String* cause)
{
    auto* body = new juce::DynamicObject();
    body->setProperty("email", email);
    int status = 0;
    postJson("/api/brelo/login/request", juce::var(body), status, {}, cause);
    return status;
}

PortalApi::Verify PortalApi::verify(const juce::String& email, const juce::String& code,
                                    const juce::String& name)
{
    auto* body = new juce::DynamicObject();
    body->setProperty("email", email);
    body->setProperty("code", code);
    body->setProperty("name", name);
    Verify result;
    const auto answer =
        postJson("/api/brelo/login/verify", juce::var(body), result.status, {}, &result.cause);
    result.key = field(answer, "key");
    result.email = field(answer, "email");
    result.message = field(answer, "message");
    return result;
}

juce::String PortalApi::account(const juce::String& key, int* status, juce::String* cause)
{
    const auto fetched = fetch(baseUrl() + "/api/brelo/projects", false, {}, authorization(key));
    if (status != nullptr)
        *status = fetched.status;
    give(cause, fetched.cause);
    return fetched.status == 200 ? field(fetched.answer, "email") : juce::String();
}

PortalApi::Room PortalApi::createRoom(const juce::String& key, const juce::String& name)
{
    Room result;
    const auto answer = postJson("/api/brelo/rooms", nameBody(name), result.status, key, &result.cause);
    if (result.status == 200)
    {
        result.id = field(answer, "id");
        result.url = field(answer, "url");
    }
    else
    {
        result.message = field(answer, "message");
    }
    return result;
}

int PortalApi::endRoom(const juce::String& key, const juce::String& id, juce::String* cause)
{
    int status = 0;
    postJson("/api/brelo/rooms/" + roomSegment(id) + "/end", juce::var(new juce::DynamicObject()), status,
             key, cause);
    return status;
}

int PortalApi::renameRoom(const juce::String& key, const juce::String& id, const juce::String& name,
                          juce::String* cause)
{
    int status = 0;
    postJson("/api/brelo/rooms/" + roomSegment(id) + "/name", nameBody(name), status, key, cause);
    return status;
}
