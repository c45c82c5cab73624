#pragma once
// Files only the service's own user may read (the database, its journals, backups, the code key),
// whatever the umask: created 0600, and tightened to 0600 when they already exist with more.
#include <string>

namespace breloportal
{
// Creates the file empty when it does not exist; makes an existing one 0600. Throws
// std::runtime_error naming the file when it can do neither (a missing folder, a file of another user).
void makePrivateFile(const std::string& path);
// Makes the file 0600 if it exists; nothing when it does not.
void tightenIfPresent(const std::string& path);

// The secret pending sign-in codes are kept under: read from the file, or made (random, 0600) when the
// file does not exist yet. Several processes starting at once agree on one key. Throws
// std::runtime_error naming the file when it cannot be read or made, or holds too short a key.
std::string loadOrCreateKey(const std::string& path);
} // namespace breloportal
