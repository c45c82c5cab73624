#pragma once
// `brelo-portal admin ...`: options, the environment file, the store, and the one line on failure.
#include <ostream>
#include <string>
#include <vector>

namespace breloportal
{
// args: what follows "admin". Returns the exit status (0 done, 1 not found or no store, 2 bad use).
int adminMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
} // namespace breloportal
