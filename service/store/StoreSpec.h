#pragma once
// What --store names, and how it may be shown in a log.
#include <string>

namespace breloportal
{
// A postgresql:// or postgres:// URL; anything else names a SQLite file.
bool isPostgresSpec(const std::string& spec);
// The spec with any password replaced by "***" (in the URL's user part and a password= parameter),
// whatever characters the password holds.
std::string maskedSpec(const std::string& spec);
} // namespace breloportal
