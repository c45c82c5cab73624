// What the operator's mail server and public origin may be, and how the mail connection is protected.
#include "service/core/ServiceUrls.h"

#include <gtest/gtest.h>

using namespace breloportal;

TEST(SmtpUrl, SchemesHostsAndPortsDecideTheTransport)
{
    struct Case
    {
        const char* url;
        bool ok;
        const char* host;
        unsigned short port;
        MailTransport transport;
    };
    using T = MailTransport;
    const Case cases[] = {
        {"smtps://mail.example.org", true, "mail.example.org", 465, T::Tls},
        {"smtps://mail.example.org:2465/", true, "mail.example.org", 2465, T::Tls},
        {"smtp://mail.example.org:587", true, "mail.example.org", 587, T::StartTlsRequired},
        {"smtp://mail.example.org", true, "mail.example.org", 587, T::StartTlsRequired},
        {"smtp://192.0.2.10:25", true, "192.0.2.10", 25, T::StartTlsRequired},
        // A name that merely starts like loopback is another machine.
        {"smtp://127.0.0.1.example.org:25", true, "127.0.0.1.example.org", 25, T::StartTlsRequired},
        {"smtp://localhost.example.org:25", true, "localhost.example.org", 25, T::StartTlsRequired},
        {"smtp://[2001:db8::1]:25", true, "[2001:db8::1]", 25, T::StartTlsRequired},
        {"smtp://127.0.0.1:25", true, "127.0.0.1", 25, T::StartTlsIfOffered},
        {"smtp://127.8.9.10:2525", true, "127.8.9.10", 2525, T::StartTlsIfOffered},
        {"smtp://localhost", true, "localhost", 587, T::StartTlsIfOffered},
        {"smtp://[::1]:25", true, "[::1]", 25, T::StartTlsIfOffered},
        // smtps stays TLS on loopback too.
        {"smtps://127.0.0.1:465", true, "127.0.0.1", 465, T::Tls},
        {"http://mail.example.org", false, "", 0, T::Tls},
        {"smtps:/mail.example.org", false, "", 0, T::Tls},
        {"mail.example.org:465", false, "", 0, T::Tls},
        {"SMTPS://mail.example.org", false, "", 0, T::Tls},
        {"smtps://", false, "", 0, T::Tls},
        {"smtps://:465", false, "", 0, T::Tls},
        {"smtps://mail.example.org:", false, "", 0, T::Tls},
        {"smtps://mail.example.org:0", false, "", 0, T::Tls},
        {"smtps://mail.example.org:65536", false, "", 0, T::Tls},
        {"smtps://mail.example.org:46x", false, "", 0, T::Tls},
        {"smtps://mail.example.org/path", false, "", 0, T::Tls},
        {"smtps://mail example.org", false, "", 0, T::Tls},
        {"smtps://[::1", false, "", 0, T::Tls},
        {"smtps://[not-an-address]", false, "", 0, T::Tls},
        {"smtps://user:secret@mail.example.org", false, "", 0, T::Tls},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        std::string why;
        const auto parsed = parseSmtpUrl(c.url, why);
        ASSERT_EQ(parsed.has_value(), c.ok) << why;
        if (!c.ok)
        {
            EXPECT_TRUE(why.starts_with("needs") || why.starts_with("takes no user")) << why;
            continue;
        }
        EXPECT_EQ(why, "");
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->transport, c.transport);
    }
}

TEST(PublicUrl, OnlyAnOriginListenersCanOpen)
{
    for (const char* good :
         {"https://portal.example.org", "https://portal.example.org/", "http://127.0.0.1:8080",
          "https://[2001:db8::1]:8443", "https://example.org/radio"})
        EXPECT_EQ(publicUrlProblem(good), "") << good;
    for (const char* bad : {"portal.example.org", "https:/portal.example.org", "ftp://portal.example.org",
                            "https://", "https://:8080", "https://portal.example.org:99999",
                            "https://portal.example.org:x", "https://user@portal.example.org",
                            "https://portal.example.org/?a=1", "https://portal.example.org/#top",
                            "https://portal.example.org/a b", "https://portal.example.org\n"})
        EXPECT_NE(publicUrlProblem(bad), "") << bad;
}
