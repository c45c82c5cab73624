// Where a code mail may be sent and what it carries: pure rules, no server.
#include "service/api/Mailer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>

using namespace breloportal;

namespace
{
sockaddr_in6 v6(const char* text)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

sockaddr_in v4(const char* text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}
} // namespace

TEST(MailConnection, PlainSmtpGoesToLoopbackAddressesOnly)
{
    const auto lo4 = v4("127.0.0.1"), lo4b = v4("127.1.2.3"), net4 = v4("192.0.2.10"),
               net4b = v4("128.0.0.1");
    const auto lo6 = v6("::1"), mapped = v6("::ffff:127.0.0.1"), net6 = v6("2001:db8::1"),
               mappedNet = v6("::ffff:192.0.2.10");
    const std::vector<const sockaddr*> local = {
        reinterpret_cast<const sockaddr*>(&lo4), reinterpret_cast<const sockaddr*>(&lo4b),
        reinterpret_cast<const sockaddr*>(&lo6), reinterpret_cast<const sockaddr*>(&mapped)};
    const std::vector<const sockaddr*> network = {
        reinterpret_cast<const sockaddr*>(&net4), reinterpret_cast<const sockaddr*>(&net4b),
        reinterpret_cast<const sockaddr*>(&net6), reinterpret_cast<const sockaddr*>(&mappedNet)};
    for (const auto* a : local)
        for (const auto t :
             {MailTransport::Tls, MailTransport::StartTlsRequired, MailTransport::StartTlsIfOffered})
            EXPECT_TRUE(mailConnectionAllowed(t, a));
    for (const auto* a : network)
    {
        // With TLS guaranteed any address will do; the plain fallback never leaves the machine.
        EXPECT_TRUE(mailConnectionAllowed(MailTransport::Tls, a));
        EXPECT_TRUE(mailConnectionAllowed(MailTransport::StartTlsRequired, a));
        EXPECT_FALSE(mailConnectionAllowed(MailTransport::StartTlsIfOffered, a));
    }
}

TEST(CodeMail, CarriesDateAndMessageIdAsRfc5322WritesThem)
{
    // 2027-01-01 03:20:07 UTC, a Friday; and a day with one digit in a leap year's February.
    EXPECT_EQ(mailDate(std::chrono::system_clock::from_time_t(1798773607)),
              "Fri, 01 Jan 2027 03:20:07 +0000");
    EXPECT_EQ(mailDate(std::chrono::system_clock::from_time_t(951782400)), "Tue, 29 Feb 2000 00:00:00 +0000");
    EXPECT_EQ(messageId("portal@mail.example.org", "abc123"), "<abc123@mail.example.org>");

    const auto mail = codeMail("portal@example.org", "studio@example.org", "12345678",
                               "Fri, 01 Jan 2027 03:20:07 +0000", "<abc123@example.org>");
    const auto headers = mail.substr(0, mail.find("\r\n\r\n") + 2);
    for (const char* line :
         {"From: AM-Brelo! <portal@example.org>\r\n", "To: <studio@example.org>\r\n",
          "Date: Fri, 01 Jan 2027 03:20:07 +0000\r\n", "Message-ID: <abc123@example.org>\r\n"})
        EXPECT_NE(headers.find(line), std::string::npos) << line << headers;
    // Every header line ends in CRLF, and the code sits in the body only.
    EXPECT_EQ(std::regex_search(headers, std::regex("[^\r]\n")), false) << headers;
    EXPECT_EQ(headers.find("12345678"), std::string::npos);
    EXPECT_NE(mail.find("Your sign-in code is 12345678\r\n"), std::string::npos);
}
