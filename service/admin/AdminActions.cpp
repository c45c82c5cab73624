/*
 * Translates between admin actions and their words through one table, so both directions agree.
 */
#include "service/admin/AdminActions.h"

#include <array>
#include <utility>

namespace breloportal
{
namespace
{
// The size 4 must grow with the enum: a kind without a row gives an empty word.
constexpr std::array<std::pair<AdminActionKind, std::string_view>, 4> words = {{
    {AdminActionKind::Allow, "allow"},
    {AdminActionKind::Deny, "deny"},
    {AdminActionKind::Revoke, "revoke"},
    {AdminActionKind::End, "end"},
}};
} // namespace

std::string_view adminActionWord(AdminActionKind kind)
{
    for (const auto& [k, w] : words)
        if (k == kind)
            return w;
    return {};
}

std::optional<AdminActionKind> adminActionKind(std::string_view word)
{
    for (const auto& [k, w] : words)
        if (w == word)
            return k;
    return std::nullopt;
}
} // namespace breloportal
