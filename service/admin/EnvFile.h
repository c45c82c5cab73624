#pragma once
// The service's environment file (systemd's EnvironmentFile, /etc/default/brelo-portal): NAME=value
// lines, "#" comments, values maybe in quotes. Pure.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace breloportal
{
// The settings in the text, in order; nullopt with the line number in error for a line that is none.
std::optional<std::vector<std::pair<std::string, std::string>>> parseEnvFile(const std::string& text,
                                                                             std::string& error);
} // namespace breloportal
