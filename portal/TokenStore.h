#pragma once

#include <string>

// Ends a secure-store call in progress, from any thread: the call then returns as a failure. One
// object serves the calls of one job; a call started after cancel() fails at once.
class TokenStoreCancel
{
public:
    TokenStoreCancel();
    ~TokenStoreCancel();
    TokenStoreCancel(const TokenStoreCancel&) = delete;
    TokenStoreCancel& operator=(const TokenStoreCancel&) = delete;

    void cancel();
    void* native() const { return handle; } // the platform's cancellation object, or null

private:
    void* const handle;
};

// The device key in the system's secure credential store: one item per user, addressed by the
// service "org.ambrel.ambrelo" and the account "device-key". Every failure reads as no key.
class TokenStore
{
public:
    TokenStore() = delete;

    // The stored key's bytes, or empty when there is none or the store cannot be read.
    static std::string load(const TokenStoreCancel* cancel = nullptr);
    // Replaces the item; true exactly when the new one was stored. A failure leaves no item.
    static bool save(const std::string& key, const TokenStoreCancel* cancel = nullptr);
    static void clear(const TokenStoreCancel* cancel = nullptr);

    static constexpr const char* service = "org.ambrel.ambrelo";
    static constexpr const char* account = "device-key";
};
