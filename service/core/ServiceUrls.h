#pragma once
// The URLs an operator gives the service: the mail server's and the public origin of listening links.
// Checked at start, so a typo stops the service instead of quietly turning mail or links off.
#include <optional>
#include <string>

namespace breloportal
{
// How the mail connection is protected.
enum class MailTransport
{
    Tls,              // smtps://: TLS from the first byte
    StartTlsRequired, // smtp:// to another machine: the password and codes never cross a network in clear
    StartTlsIfOffered // smtp:// to a loopback address: a local relay may speak plain SMTP
};

struct SmtpUrl
{
    std::string host; // as written, brackets of an IPv6 address included
    unsigned short port = 0;
    MailTransport transport = MailTransport::Tls;
};

// smtps://HOST[:PORT][/] or smtp://HOST[:PORT][/]; nullopt with why set to what the value needs.
std::optional<SmtpUrl> parseSmtpUrl(const std::string& url, std::string& why);
// localhost or a literal loopback address (127.0.0.0/8, [::1]).
bool isLoopbackHost(const std::string& host);
// http(s)://HOST[:PORT][/PATH] without a query, fragment or user; empty when fine, else what it needs.
std::string publicUrlProblem(const std::string& url);
} // namespace breloportal
