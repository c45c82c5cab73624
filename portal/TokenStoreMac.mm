#include "portal/TokenStore.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <type_traits>

// The Keychain: one generic-password item, accessible after the first unlock, no other attributes.
namespace
{
struct Releaser
{
    void operator()(CFTypeRef ref) const
    {
        if (ref != nullptr)
            CFRelease(ref);
    }
};
template <typename T> using Owned = std::unique_ptr<std::remove_pointer_t<T>, Releaser>;

Owned<CFStringRef> text(const char* value)
{
    return Owned<CFStringRef>(CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8));
}

// Item class, service and account: what identifies the one item.
Owned<CFMutableDictionaryRef> itemQuery()
{
    Owned<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const auto service = text(TokenStore::service);
    const auto account = text(TokenStore::account);
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, service.get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
    return query;
}
} // namespace

// Keychain calls cannot be cancelled; they do not wait on another process the way the Secret
// Service does.
TokenStoreCancel::TokenStoreCancel() : handle(nullptr) {}
TokenStoreCancel::~TokenStoreCancel() = default;
void TokenStoreCancel::cancel() {}

std::string TokenStore::load(const TokenStoreCancel*)
{
    const auto query = itemQuery();
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    const OSStatus status = SecItemCopyMatching(query.get(), &result);
    std::string key;
    if (status == errSecSuccess && result != nullptr && CFGetTypeID(result) == CFDataGetTypeID())
    {
        const auto data = static_cast<CFDataRef>(result);
        key.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                   static_cast<std::size_t>(CFDataGetLength(data)));
    }
    if (result != nullptr)
        CFRelease(result);
    return key;
}

bool TokenStore::save(const std::string& key, const TokenStoreCancel*)
{
    clear();
    const auto item = itemQuery();
    const Owned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(key.data()),
                                             static_cast<CFIndex>(key.size())));
    CFDictionarySetValue(item.get(), kSecValueData, data.get());
    CFDictionarySetValue(item.get(), kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlock);
    return SecItemAdd(item.get(), nullptr) == errSecSuccess;
}

void TokenStore::clear(const TokenStoreCancel*)
{
    const auto query = itemQuery();
    SecItemDelete(query.get());
}
