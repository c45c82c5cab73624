#include "portal/TokenStore.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

// The Secret Service stands in for the Keychain: one item in the default collection carrying
// exactly the attributes service and account. No schema is passed, so no schema attribute is added
// and any item with the pair is found, whoever wrote it.
namespace
{
struct AttributesRelease
{
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueRelease
{
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorRelease
{
    void operator()(GError* error) const { g_error_free(error); }
};

using Attributes = std::unique_ptr<GHashTable, AttributesRelease>;
using Value = std::unique_ptr<SecretValue, ValueRelease>;
using Error = std::unique_ptr<GError, ErrorRelease>;

// Only a session bus that already exists is used. Without one, GLib would autolaunch a private bus
// on the X display, leave its daemons running and block each call for the D-Bus time-out.
bool sessionBusExists()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != 0)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == 0)
        return false;
    struct stat socket = {};
    return stat((std::string(runtime) + "/bus").c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode);
}

GCancellable* cancellable(const TokenStoreCancel* cancel)
{
    return cancel != nullptr ? static_cast<GCancellable*>(cancel->native()) : nullptr;
}

Attributes itemAttributes()
{
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(TokenStore::service));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(TokenStore::account));
    return table;
}
} // namespace

// libsecret's calls take a GCancellable: cancelling it from another thread ends a call waiting on
// the Secret Service (an unlock prompt, a service that never answers) with G_IO_ERROR_CANCELLED.
TokenStoreCancel::TokenStoreCancel() : handle(g_cancellable_new()) {}

TokenStoreCancel::~TokenStoreCancel()
{
    g_object_unref(static_cast<GCancellable*>(handle));
}

void TokenStoreCancel::cancel()
{
    g_cancellable_cancel(static_cast<GCancellable*>(handle));
}

std::string TokenStore::load(const TokenStoreCancel* cancel)
{
    if (!sessionBusExists())
        return {};
    GError* raw = nullptr;
    const Value value(
        secret_service_lookup_sync(nullptr, nullptr, itemAttributes().get(), cancellable(cancel), &raw));
    const Error error(raw);
    if (error != nullptr || value == nullptr)
        return {};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr)
        return {};
    return std::string(bytes, length);
}

bool TokenStore::save(const std::string& key, const TokenStoreCancel* cancel)
{
    clear(cancel);
    if (!sessionBusExists())
        return false;
    const Value value(
        secret_value_new(key.data(), static_cast<gssize>(key.size()), "application/octet-stream"));
    GError* raw = nullptr;
    const gboolean stored =
        secret_service_store_sync(nullptr, nullptr, itemAttributes().get(), SECRET_COLLECTION_DEFAULT,
                                  "AM-Brelo! device key", value.get(), cancellable(cancel), &raw);
    const Error error(raw);
    return stored && error == nullptr;
}

void TokenStore::clear(const TokenStoreCancel* cancel)
{
    if (!sessionBusExists())
        return;
    GError* raw = nullptr;
    secret_service_clear_sync(nullptr, nullptr, itemAttributes().get(), cancellable(cancel), &raw);
    const Error error(raw);
}
