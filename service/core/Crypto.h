#pragma once
// The secure random source and hashing the service needs, from OpenSSL.
#include <cstddef>
#include <string>
#include <string_view>

namespace breloportal
{
std::string randomBytes(std::size_t n);
// Uniform decimal digits (rejection sampling keeps every digit equally likely).
std::string randomDigits(std::size_t n);
// Lower-case hex of SHA-256 of the text.
std::string sha256Hex(std::string_view text);
// Lower-case hex of HMAC-SHA-256 of the text under the key.
std::string hmacSha256Hex(std::string_view key, std::string_view text);
} // namespace breloportal
