/*
 * Wraps OpenSSL's random source, SHA-256 and HMAC, returning strings and throwing runtime_error
 * when a call fails, so callers never get a partial result.
 */
#include "service/core/Crypto.h"

#include "service/core/Text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace breloportal
{
std::string randomBytes(std::size_t n)
{
    std::string out(n, '\0');
    // Without the throw, a failure could pass the zero-filled buffer on as random bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no secure random source");
    return out;
}

std::string randomDigits(std::size_t n)
{
    std::string out;
    // Refused bytes can leave the result short, so further batches are drawn until it has n
    // digits.
    while (out.size() < n)
    {
        for (const char ch : randomBytes(n))
        {
            const auto c = static_cast<unsigned char>(ch);
            // The values 0 to 249 give each digit 25 times. Taking 250 to 255 as well would make 0
            // to 5 more likely.
            if (c < 250 && out.size() < n)
                out += static_cast<char>('0' + c % 10);
        }
    }
    return out;
}

std::string sha256Hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256 failed");
    return hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string hmacSha256Hex(std::string_view key, std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &len))
        throw std::runtime_error("hmac failed");
    return hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}
} // namespace breloportal
