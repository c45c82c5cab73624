#include "service/Options.h"

#include "service/Text.h"

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace breloportal
{
namespace
{
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}
} // namespace

std::string usageText()
{
    return "usage: brelo-portal [--port N] [--bind ADDR] [--db FILE] [--public-url URL] [--dev]\n"
           "                    [--tls-cert FILE --tls-key FILE] [--allow EMAIL]... [--page-dir DIR]\n"
           "                    [--smtp-url URL --smtp-from ADDR [--smtp-user USER] [--smtp-password-file "
           "FILE]]\n"
           "  --port 0 picks a free port. --dev lets every account broadcast and, without SMTP, keeps "
           "mailed\n"
           "  codes in an outbox that loopback clients read at /dev/outbox; tests also use /dev/clock,\n"
           "  /dev/requests and /dev/ingest/close. --allow lets an account broadcast.\n"
           "  The SMTP password comes from BRELO_SMTP_PASSWORD or the password file; BRELO_SMTP_URL,\n"
           "  BRELO_SMTP_FROM and BRELO_SMTP_USER stand in for the options.\n";
}

std::optional<PortalOptions> parseOptions(int argc, char** argv, std::string& error)
{
    PortalOptions o;
    o.mail = MailConfig{env("BRELO_SMTP_URL"), env("BRELO_SMTP_FROM"), env("BRELO_SMTP_USER"),
                        env("BRELO_SMTP_PASSWORD")};
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&](std::string& out)
        {
            if (i + 1 >= argc)
            {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--dev")
            o.dev = true;
        else if (arg == "--port")
        {
            if (!value(v))
                return std::nullopt;
            unsigned port = 0;
            const auto r = std::from_chars(v.data(), v.data() + v.size(), port);
            if (r.ec != std::errc() || r.ptr != v.data() + v.size() || port > 65535)
            {
                error = "--port needs a number from 0 to 65535";
                return std::nullopt;
            }
            o.server.port = static_cast<unsigned short>(port);
        }
        else if (arg == "--bind" && value(o.server.bind))
            continue;
        else if (arg == "--db" && value(o.db))
            continue;
        else if (arg == "--public-url" && value(o.publicUrl))
            continue;
        else if (arg == "--page-dir" && value(o.pageDir))
            continue;
        else if (arg == "--tls-cert" && value(o.server.tlsCert))
            continue;
        else if (arg == "--tls-key" && value(o.server.tlsKey))
            continue;
        else if (arg == "--smtp-url" && value(o.mail.url))
            continue;
        else if (arg == "--smtp-from" && value(o.mail.from))
            continue;
        else if (arg == "--smtp-user" && value(o.mail.user))
            continue;
        else if (arg == "--smtp-password-file" && value(v))
        {
            std::ifstream in(v);
            if (!in || !std::getline(in, o.mail.password))
            {
                error = "cannot read the SMTP password file";
                return std::nullopt;
            }
        }
        else if (arg == "--allow" && value(v))
            o.allow.push_back(lower(trim(v)));
        else
        {
            if (error.empty())
                error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    if (o.server.tlsCert.empty() != o.server.tlsKey.empty())
    {
        error = "--tls-cert and --tls-key go together";
        return std::nullopt;
    }
    while (!o.publicUrl.empty() && o.publicUrl.back() == '/')
        o.publicUrl.pop_back();
    return o;
}
} // namespace breloportal
