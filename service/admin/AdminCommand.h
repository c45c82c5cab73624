#pragma once
// The operator's commands on the store: each reads or changes it and answers as a table or JSON.
// A change is stored with an admin action (the audit trail), which the running processes apply to
// their live connections (AdminWatch).
#include "service/store/Store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace breloportal
{
struct AdminContext
{
    std::string user; // the Unix user running the command
    std::int64_t nowMs = 0;
    bool json = false;
};

struct AdminAnswer
{
    int status = 0;   // 0 done, 1 not found, 2 bad use
    std::string out;  // the answer
    std::string line; // one line for the log (a change) or for stderr (a failure)
};

// The command's usage; with an empty name, every command's.
std::string adminUsage(const std::string& command = "");
// Why the words are not a command with the right arguments (the one line to print), or nullopt.
std::optional<std::string> adminUseError(const std::vector<std::string>& words);
// Runs the command (words[0]) with its arguments; adminUseError must have passed.
AdminAnswer runAdminCommand(const std::vector<std::string>& words, Store& store, const AdminContext& context);
} // namespace breloportal
