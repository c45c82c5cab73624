/*
 * Checks TokenStore against a working keyring, with no session bus, and against a Secret Service
 * that never answers. The fixture tests begin and end with a cleared store, write through
 * TokenStore or secret-tool, and look at the keyring directly through libsecret, so that what
 * TokenStore returns is compared with what is really stored. The cases around a missing bus start
 * a probe program in a child process with an environment of its own and compare its output. The
 * cancel case holds a load open on one thread and ends it from another.
 */
#include "portal/TokenStore.h"
#include "tests/portal/SilentSecretService.h"
#include "tests/portal/TestSupport.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

namespace
{
// One item of the keyring as another reader of the Secret Service sees it.
struct StoredItem
{
    std::string path;
    std::map<std::string, std::string> attributes;
    std::string secret;
};

// Every item, in any collection, carrying our service and account (extra attributes allowed).
std::vector<StoredItem> storedItems()
{
    // The table has no free functions: keys and values are borrowed constants, and the casts only
    // satisfy the gpointer parameters.
    GHashTable* wanted = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(wanted, const_cast<char*>("service"), const_cast<char*>(TokenStore::service));
    g_hash_table_insert(wanted, const_cast<char*>("account"), const_cast<char*>(TokenStore::account));
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL only one match would come back and duplicates would go unseen;
    // without SECRET_SEARCH_LOAD_SECRETS the items would arrive with no secret to read.
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    // The null schema makes the search match on attributes alone, so items written under another
    // schema name are found too.
    GList* found = secret_service_search_sync(nullptr, nullptr, wanted, flags, nullptr, &error);
    g_hash_table_unref(wanted);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After an error the list is empty, but the test is already marked as failed.
    EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
    if (error != nullptr)
        g_error_free(error);
    std::vector<StoredItem> items;
    for (GList* at = found; at != nullptr; at = at->next)
    {
        auto* item = static_cast<SecretItem*>(at->data);
        StoredItem stored;
        stored.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        GHashTable* attributes = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer name = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &name, &value))
            stored.attributes[static_cast<const char*>(name)] = static_cast<const char*>(value);
        g_hash_table_unref(attributes);
        if (SecretValue* secret = secret_item_get_secret(item))
        {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            // The length is passed on so that zero bytes inside a secret survive; assigning from
            // the pointer alone would stop at the first one.
            stored.secret.assign(bytes, length);
            secret_value_unref(secret);
        }
        items.push_back(std::move(stored));
    }
    g_list_free_full(found, g_object_unref);
    return items;
}

// Looks up the collection behind the "default" alias and returns its object path, or an empty
// string when the service or the collection cannot be had.
std::string defaultCollectionPath()
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    SecretCollection* collection =
        service == nullptr ? nullptr
                           : secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, nullptr, &error);
    // One error variable serves both calls, since the second runs only if the first succeeded and
    // left it null.
    if (error != nullptr)
        g_error_free(error);
    if (service != nullptr)
        g_object_unref(service);
    if (collection == nullptr)
        return {};
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
    return path;
}

// Another program writing an item with our pair (and possibly more attributes) through secret-tool.
void storeWithSecretTool(const std::string& secret, const std::string& extraAttributes = "")
{
    // printf '%s' adds no newline, which would otherwise become part of the secret. The secret
    // stands in single quotes, so it must not contain one itself.
    const std::string command =
        "printf '%s' '" + secret +
        "' | secret-tool store --label=elsewhere service org.ambrel.ambrelo account device-key " +
        extraAttributes;
    // The status of a pipeline is that of its last command, so this checks secret-tool and not
    // printf.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class TokenStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs a D-Bus session with a keyring (run through tests/with-session.sh)";
        // An earlier run that was cut short may have left an item behind, and the tests count
        // items exactly.
        TokenStore::clear();
        ASSERT_TRUE(storedItems().empty());
    }
    // GoogleTest calls this even after SetUp has skipped or failed, so clear also runs here when
    // there is no session bus.
    void TearDown() override { TokenStore::clear(); }
};
} // namespace

TEST_F(TokenStoreTest, SavedBytesComeBackExactly)
{
    // Keys with a zero byte need an explicit length: "before", the zero and "after" make 6 + 1 + 5
    // = 12 bytes. The store is not cleared between the cases, so each save after the first also
    // has to replace the previous key.
    const std::vector<std::pair<const char*, std::string>> keys = {
        {"plain", "dk_3f9a2c7e1b"},
        {"non-ASCII UTF-8", "cl\xc3\xa9-\xe2\x9c\x93-\xe9\x8d\xb5"},
        {"not UTF-8 at all", std::string("\xff\xfe\x80 raw", 7)},
        {"embedded zero byte", std::string("before\0after", 12)},
        {"long", std::string(4096, 'k')},
    };
    for (const auto& [what, key] : keys)
    {
        SCOPED_TRACE(what);
        ASSERT_TRUE(TokenStore::save(key));
        EXPECT_EQ(TokenStore::load(), key);
        const auto items = storedItems();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items.front().secret, key);
    }
}

TEST_F(TokenStoreTest, TheItemCarriesOnlyServiceAndAccountInTheDefaultCollection)
{
    ASSERT_TRUE(TokenStore::save("k"));
    const auto items = storedItems();
    ASSERT_EQ(items.size(), 1u);
    // gnome-keyring may tag an item with its own "xdg:schema"; beyond that only the pair is set.
    auto attributes = items.front().attributes;
    // rfind with position 0 can match only at the start of the name, so it is a prefix test.
    std::erase_if(attributes, [](const auto& attribute) { return attribute.first.rfind("xdg:", 0) == 0; });
    const std::map<std::string, std::string> expected = {{"service", "org.ambrel.ambrelo"},
                                                         {"account", "device-key"}};
    EXPECT_EQ(attributes, expected);
    const auto collection = defaultCollectionPath();
    ASSERT_FALSE(collection.empty());
    // The added slash keeps a longer sibling name from matching: an item under /a/login2/ does not
    // lie in /a/login.
    EXPECT_EQ(items.front().path.rfind(collection + "/", 0), 0u)
        << items.front().path << " not in " << collection;
}

TEST_F(TokenStoreTest, ASecondSaveLeavesOneItemWithTheSecondKey)
{
    ASSERT_TRUE(TokenStore::save("first-key"));
    ASSERT_TRUE(TokenStore::save("second-key"));
    EXPECT_EQ(TokenStore::load(), "second-key");
    const auto items = storedItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().secret, "second-key");
}

TEST_F(TokenStoreTest, ClearRemovesTheKeyAndIsHarmlessWhenThereIsNone)
{
    EXPECT_EQ(TokenStore::load(), "");
    TokenStore::clear();
    EXPECT_EQ(TokenStore::load(), "");
    ASSERT_TRUE(TokenStore::save("k"));
    TokenStore::clear();
    EXPECT_EQ(TokenStore::load(), "");
    EXPECT_TRUE(storedItems().empty());
    ASSERT_TRUE(TokenStore::save("again")) << "the store works after a clear";
    EXPECT_EQ(TokenStore::load(), "again");
}

TEST_F(TokenStoreTest, ItemsOfOtherWritersWithThePairAreReadAndReplaced)
{
    storeWithSecretTool("written-elsewhere");
    EXPECT_EQ(TokenStore::load(), "written-elsewhere");
    // The additional attribute makes this a second item beside the first instead of an overwrite,
    // so save has to remove an item that carries more than the pair.
    storeWithSecretTool("stray", "extra 1");
    ASSERT_EQ(storedItems().size(), 2u);
    ASSERT_TRUE(TokenStore::save("ours"));
    const auto items = storedItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().secret, "ours");
    storeWithSecretTool("stray", "extra 2");
    TokenStore::clear();
    EXPECT_TRUE(storedItems().empty());
}

namespace
{
struct ChildResult
{
    bool finished = false;
    // Stays -1 unless the child finished in time and exited normally, so a failed spawn or a death
    // by signal cannot pass for exit code 0.
    int exitCode = -1;
    std::string output;
};

// Runs a program with the given environment, collecting its output; a child still running after the
// limit is killed and reported as unfinished.
ChildResult runChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     std::chrono::milliseconds limit)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char*> argv;
    // The pointers borrow from the caller's strings, which stay alive until the spawn has
    // returned.
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn does not search PATH, so the first argument must be a path to the program.
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or read would never report the end of the output
    // after the child exits.
    close(pipeEnds[1]);
    ChildResult result;
    if (spawned != 0)
    {
        close(pipeEnds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[256];
    for (;;)
    {
        // Each wait gets only what is left of the limit, so a child that keeps printing cannot
        // extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd readable{pipeEnds[0], POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            break;
        const auto got = read(pipeEnds[0], chunk, sizeof chunk);
        if (got <= 0)
        {
            result.finished = true;
            break;
        }
        result.output.append(chunk, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    // The kill must come before waitpid, which would otherwise block for as long as the child
    // runs.
    if (!result.finished)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (result.finished && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

// This process's environment with the session bus address replaced (or removed when empty); the X
// display stays, as in a host started outside a desktop session.
std::vector<std::string> environmentWithBus(const std::string& address)
{
    std::vector<std::string> kept;
    for (char** at = environ; *at != nullptr; ++at)
    {
        const std::string entry = *at;
        const auto name = entry.substr(0, entry.find('='));
        // XDG_RUNTIME_DIR goes too, because D-Bus clients fall back to the socket named bus in
        // that directory when no address is set.
        if (name != "DBUS_SESSION_BUS_ADDRESS" && name != "XDG_RUNTIME_DIR")
            kept.push_back(entry);
    }
    if (!address.empty())
        kept.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    return kept;
}
} // namespace

TEST(TokenStoreWithoutKeyring, ReadsAsNoKeyAndRefusesToSaveWithoutHanging)
{
    for (const std::string address : {"", "unix:path=/nonexistent/brelo-bus"})
    {
        SCOPED_TRACE(address.empty() ? "no session bus address" : address);
        // A separate process is needed because GLib shares one session bus connection within a
        // process, so changing the address here could come too late.
        const auto result = runChild({BRELO_KEYRING_PROBE, "probe-key"}, environmentWithBus(address), 60s);
        ASSERT_TRUE(result.finished) << "the key store blocked without a session bus";
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, "save=0 load=0\n");
    }
}

TEST(TokenStoreWithoutKeyring, TheProbeReallyUsesTheKeyringWhenThereIsOne)
{
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "needs a D-Bus session with a keyring (run through tests/with-session.sh)";
    std::vector<std::string> environment;
    for (char** at = environ; *at != nullptr; ++at)
        environment.emplace_back(*at);
    const auto result = runChild({BRELO_KEYRING_PROBE, "probe-key"}, environment, 60s);
    ASSERT_TRUE(result.finished);
    // This is the counterpart to the refusals above: with this process's environment unchanged the
    // same probe succeeds, so "save=0 load=0" is not simply what it prints every time. The 9
    // matches the length of "probe-key".
    EXPECT_EQ(result.output, "save=1 load=9\n");
    // There is no fixture here to remove the item that the probe saved.
    TokenStore::clear();
}

// A Secret Service that never answers holds a call only until it is cancelled, from another thread;
// a call made after the cancel fails at once.
TEST(TokenStoreCancel, EndsACallTheServiceNeverAnswers)
{
    SilentSecretService service;
    ASSERT_TRUE(service.running());
    // Declared before the future, so it is destroyed after it: the thread behind the future uses
    // this object by address.
    TokenStoreCancel cancel;
    auto pending = std::async(std::launch::async, [&] { return TokenStore::load(&cancel); });
    ASSERT_TRUE(service.waitForCall(30s));
    // The service has already swallowed a call, so a load still pending here is really waiting for
    // the answer, and the cancel below has something to end.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the call did not wait for the service";
    cancel.cancel();
    EXPECT_EQ(finishesWithin(5s, [&] { return pending.get(); }), "");
    // The same cancel object is used again, without a reset, to show that it stays in force for
    // later calls.
    EXPECT_FALSE(finishesWithin(5s, [&] { return TokenStore::save("dk-after", &cancel); }));
    finishesWithin(5s,
                   [&]
                   {
                       TokenStore::clear(&cancel);
                       return 0;
                   });
}
