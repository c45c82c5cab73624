/*
 * Reads an environment file's text line by line into name and value pairs. The first line that is
 * neither blank, a comment nor a setting ends the parse, and the settings read so far are dropped.
 * A name given twice appears twice in the result, so the caller decides which one counts.
 */
#include "service/admin/EnvFile.h"

#include "service/core/Text.h"

#include <sstream>

namespace breloportal
{
std::optional<std::vector<std::pair<std::string, std::string>>> parseEnvFile(const std::string& text,
                                                                             std::string& error)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string raw;
    // Blank and comment lines are counted too, so the number in the error matches the file.
    for (int number = 1; std::getline(in, raw); ++number)
    {
        const auto line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const auto eq = line.find('=');
        // Without "=" the name stays empty and the line is refused below, before eq + 1 could wrap
        // to 0.
        auto name = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
        if (name.starts_with("export "))
            name = trim(name.substr(7));
        const bool named =
            !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                    "0123456789_") == std::string::npos;
        if (!named)
        {
            error = "line " + std::to_string(number) + " is not NAME=value";
            return std::nullopt;
        }
        auto value = trim(line.substr(eq + 1));
        // Only one matching outer pair of quotes is removed, and escapes are not interpreted. The
        // size check keeps a lone quote from serving as both ends. The line export A = "x=y" gives
        // A and x=y.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}
} // namespace breloportal
