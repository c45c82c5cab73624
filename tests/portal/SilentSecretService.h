#pragma once
// A private D-Bus session whose Secret Service takes every call and never answers, as a keyring
// waiting on an unlock prompt nobody sees. It points this process's DBUS_SESSION_BUS_ADDRESS at
// itself, so it must be made before anything in the process has used the session bus.
#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

extern char** environ;

class SilentSecretService
{
public:
    SilentSecretService()
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Bounded by timeout, so a test that ends abruptly does not leave the bus running for long.
        char* argv[] = {const_cast<char*>("timeout"),           const_cast<char*>("300"),
                        const_cast<char*>("dbus-daemon"),       const_cast<char*>("--session"),
                        const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                        const_cast<char*>("--print-address=1"), nullptr};
        const int spawned = posix_spawnp(&daemon, "timeout", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0)
        {
            daemon = 0;
            close(out[0]);
            return;
        }
        std::string address;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            address += c;
        close(out[0]);
        if (address.empty())
            return;
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr)
        {
            g_clear_error(&error);
            return;
        }
        g_dbus_connection_add_filter(connection, swallow, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr)
        {
            g_clear_error(&error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        owned = result == 1; // the primary owner
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    ~SilentSecretService()
    {
        if (connection != nullptr)
        {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (daemon != 0)
        {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    bool running() const { return owned; }

    // Until a call for the service has arrived (and been swallowed).
    bool waitForCall(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [this] { return calls > 0; });
    }

private:
    static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self)
    {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        auto& service = *static_cast<SilentSecretService*>(self);
        {
            std::lock_guard lock(service.mutex);
            ++service.calls;
        }
        service.arrived.notify_all();
        g_object_unref(message);
        return nullptr;
    }

    pid_t daemon = 0;
    GDBusConnection* connection = nullptr;
    bool owned = false;
    std::mutex mutex;
    std::condition_variable arrived;
    int calls = 0; // guarded by mutex (written on GDBus's worker thread)
};
