#include "portal/PortalApi.h"

#include "link/BearerKey.h"
#include "link/PortalBase.h"

#include <cstdlib>

#if JUCE_LINUX && !JUCE_USE_CURL
#error "The portal client needs JUCE_USE_CURL=1 (NEEDS_CURL TRUE) for HTTPS on Linux"
#endif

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

// Every answer the client reads is a small JSON object; a larger body is not read to its end.
constexpr std::size_t maxAnswerBytes = 65536;

int answered(int status)
{
    return status > 0 ? status : 0;
}

// Ends a request made from a pool job as soon as the job is told to exit: its pool is being emptied,
// and a thread still waiting on a slow portal when the pool gives up on it would be killed.
class CancelWhenJobExits : private juce::Thread::Listener
{
public:
    explicit CancelWhenJobExits(juce::WebInputStream& s)
        : stream(s), job(juce::ThreadPoolJob::getCurrentThreadPoolJob())
    {
        if (job == nullptr)
            return;
        job->addListener(this);
        if (job->shouldExit())
            stream.cancel();
    }
    ~CancelWhenJobExits() override
    {
        // Waits for an exit signal being delivered right now, so the stream outlives its cancel.
        if (job != nullptr)
            job->removeListener(this);
    }
    CancelWhenJobExits(const CancelWhenJobExits&) = delete;
    CancelWhenJobExits& operator=(const CancelWhenJobExits&) = delete;

private:
    void exitSignalSent() override { stream.cancel(); }

    juce::WebInputStream& stream;
    juce::ThreadPoolJob* const job;
};

// One request and its JSON answer; status is 0 when no answer arrived.
juce::var fetch(const juce::URL& url, bool post, const juce::String& headers, int& status)
{
    juce::WebInputStream stream(url, post);
    if (headers.isNotEmpty())
        stream.withExtraHeaders(headers);
    stream.withConnectionTimeout(connectionTimeoutMs);
    const CancelWhenJobExits cancelWhenJobExits(stream);
    const bool connected = stream.connect(nullptr);
    status = answered(stream.getStatusCode());
    if (!connected || stream.isError())
        return {};
    juce::MemoryBlock body;
    stream.readIntoMemoryBlock(body, static_cast<ssize_t>(maxAnswerBytes + 1));
    if (body.getSize() > maxAnswerBytes)
        return {};
    return juce::JSON::parse(body.toString());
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
                              const juce::String& key)
{
    status = 0;
    const auto url = juce::URL(baseUrl() + path).withPOSTData(juce::JSON::toString(body, true));
    juce::String headers = "Content-Type: application/json";
    if (key.isNotEmpty())
        headers << "\r\n" << authorization(key);
    return fetch(url, true, headers, status);
}

juce::var PortalApi::nameBody(const juce::String& name)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("name", name);
    return juce::var(object);
}

int PortalApi::requestCode(const juce::String& email)
{
    auto* body = new juce::DynamicObject();
    body->setProperty("email", email);
    int status = 0;
    postJson("/api/brelo/login/request", juce::var(body), status, {});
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
    const auto answer = postJson("/api/brelo/login/verify", juce::var(body), result.status, {});
    result.key = field(answer, "key");
    result.email = field(answer, "email");
    result.message = field(answer, "message");
    return result;
}

juce::String PortalApi::account(const juce::String& key, int* status)
{
    int code = 0;
    const auto answer = fetch(juce::URL(baseUrl() + "/api/brelo/projects"), false, authorization(key), code);
    if (status != nullptr)
        *status = code;
    return code == 200 ? field(answer, "email") : juce::String();
}

PortalApi::Room PortalApi::createRoom(const juce::String& key, const juce::String& name)
{
    Room result;
    const auto answer = postJson("/api/brelo/rooms", nameBody(name), result.status, key);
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

int PortalApi::endRoom(const juce::String& key, const juce::String& id)
{
    int status = 0;
    postJson("/api/brelo/rooms/" + roomSegment(id) + "/end", juce::var(new juce::DynamicObject()), status,
             key);
    return status;
}

int PortalApi::renameRoom(const juce::String& key, const juce::String& id, const juce::String& name)
{
    int status = 0;
    postJson("/api/brelo/rooms/" + roomSegment(id) + "/name", nameBody(name), status, key);
    return status;
}
