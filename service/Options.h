#pragma once
// Command-line and environment settings of brelo-portal.
#include "service/Mailer.h"
#include "service/Server.h"

#include <optional>
#include <string>
#include <vector>

namespace breloportal
{
struct PortalOptions
{
    ServerOptions server;
    std::string db = "brelo-portal.db";
    std::string publicUrl;
    std::string pageDir;
    bool dev = false;
    std::vector<std::string> allow;
    MailConfig mail;
};

// Parses argv (and the BRELO_SMTP_* environment); on a usage error returns nullopt and sets error.
std::optional<PortalOptions> parseOptions(int argc, char** argv, std::string& error);
std::string usageText();
} // namespace breloportal
