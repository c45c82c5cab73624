#pragma once

#include <string>

// The device key in the system's secure credential store: one item per user, addressed by the
// service "org.ambrel.ambrelo" and the account "device-key". Every failure reads as no key.
class TokenStore
{
public:
    TokenStore() = delete;

    // The stored key's bytes, or empty when there is none or the store cannot be read.
    static std::string load();
    // Replaces the item; true exactly when the new one was stored. A failure leaves no item.
    static bool save(const std::string& key);
    static void clear();

    static constexpr const char* service = "org.ambrel.ambrelo";
    static constexpr const char* account = "device-key";
};
