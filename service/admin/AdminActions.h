#pragma once
// The changes an operator makes, by the word the audit trail stores for each.
#include <optional>
#include <string_view>

namespace breloportal
{
enum class AdminActionKind
{
    Allow,
    Deny,
    Revoke,
    End
};

std::string_view adminActionWord(AdminActionKind kind);
std::optional<AdminActionKind> adminActionKind(std::string_view word);
} // namespace breloportal
