/*
 * Checks the URLs given for mail delivery and for the public address. Both parsers strip the
 * scheme, let splitAuthority cut the remainder into host, port and rest, and pass a port that was
 * given to portNumber. parseSmtpUrl returns the parts and explains a refusal through why;
 * publicUrlProblem returns only the complaint, empty when there is none.
 */
#include "service/core/ServiceUrls.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <charconv>

namespace breloportal
{
namespace
{
struct Authority
{
    std::string host;
    std::string port; // digits, or empty
    std::string rest; // from the first '/' on
};

// Splits what follows "scheme://"; nullopt when the host is missing or holds characters no host has.
std::optional<Authority> splitAuthority(const std::string& s)
{
    Authority a;
    std::size_t i = 0;
    // An IPv6 host must be in brackets, since its colons would otherwise read as the start of a
    // port. The brackets stay in host: "[::1]:25/" gives host "[::1]", port "25" and rest "/".
    if (!s.empty() && s[0] == '[')
    {
        const auto close = s.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        a.host = s.substr(0, close + 1);
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(a.host.substr(1, a.host.size() - 2), ec);
        if (ec)
            return std::nullopt;
        i = close + 1;
    }
    else
    {
        // The cast matters because isalnum is undefined for negative char values. The scan stops
        // at the first other character, and the checks further down decide whether that one may
        // follow a host.
        while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '.'))
            ++i;
        a.host = s.substr(0, i);
        if (a.host.empty() || a.host.front() == '.' || a.host.front() == '-')
            return std::nullopt;
    }
    if (i < s.size() && s[i] == ':')
    {
        const auto start = ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            ++i;
        a.port = s.substr(start, i - start);
        // A colon without digits is refused instead of being taken as no port.
        if (a.port.empty())
            return std::nullopt;
    }
    if (i < s.size() && s[i] != '/')
        return std::nullopt;
    a.rest = s.substr(i);
    return a;
}

bool portNumber(const std::string& digits, unsigned short& port)
{
    unsigned value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports digits too large for unsigned as an error, so a very long port fails here
    // instead of wrapping round. port is left untouched on failure.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || value < 1 || value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}
} // namespace

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost")
        return true;
    // make_address takes no brackets, so "[::1]" is tried as "::1". Names other than localhost are
    // not resolved and count as not loopback.
    const auto bare = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(bare, ec);
    return !ec && address.is_loopback();
}

std::optional<SmtpUrl> parseSmtpUrl(const std::string& url, std::string& why)
{
    // Set in advance as the answer for the plain failures below; the more specific ones replace
    // it, and success clears it.
    why = "needs smtps://HOST[:PORT] or smtp://HOST[:PORT]";
    SmtpUrl out;
    std::string after;
    if (url.starts_with("smtps://"))
    {
        after = url.substr(8);
        out.port = 465;
        out.transport = MailTransport::Tls;
    }
    else if (url.starts_with("smtp://"))
    {
        after = url.substr(7);
        out.port = 587;
        out.transport = MailTransport::StartTlsRequired;
    }
    else
        return std::nullopt;
    if (after.find('@') != std::string::npos)
    {
        // A password in the URL would sit in the process list and the environment file.
        why = "takes no user: give --smtp-user and --smtp-password-file";
        return std::nullopt;
    }
    const auto a = splitAuthority(after);
    if (!a || (!a->rest.empty() && a->rest != "/"))
        return std::nullopt;
    // Without a port in the URL the default of the scheme stays, 465 or 587.
    if (!a->port.empty() && !portNumber(a->port, out.port))
    {
        why = "needs a port from 1 to 65535";
        return std::nullopt;
    }
    out.host = a->host;
    if (out.transport == MailTransport::StartTlsRequired && isLoopbackHost(out.host))
        out.transport = MailTransport::StartTlsIfOffered;
    why.clear();
    return out;
}

std::string publicUrlProblem(const std::string& url)
{
    const std::string needs = "needs http://HOST[:PORT] or https://HOST[:PORT], as listeners open it";
    std::string after;
    if (url.starts_with("https://"))
        after = url.substr(8);
    else if (url.starts_with("http://"))
        after = url.substr(7);
    else
        return needs;
    // Refuses user info, queries, fragments, blanks and control characters anywhere, including in
    // the rest that splitAuthority returns unchecked.
    for (const char c : after)
        if (c == '@' || c == '?' || c == '#' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return needs;
    const auto a = splitAuthority(after);
    unsigned short port = 0;
    if (!a || (!a->port.empty() && !portNumber(a->port, port)))
        return needs;
    return {};
}
} // namespace breloportal
