/*
 * Runs one operator command from the shell: splits the arguments into store options and command
 * words, settles the settings, opens the store and prints the answer. Help and use errors are
 * dealt with before the environment file or the store is touched. The file must be loaded before
 * parseOptions, since its settings reach the options through the process environment. Answers go
 * to out, failures and the log line of a change to err, so out stays parseable with --json.
 */
#include "service/admin/AdminMain.h"

#include "service/Options.h"
#include "service/admin/AdminCommand.h"
#include "service/admin/EnvFile.h"
#include "service/core/Log.h"
#include "service/store/Store.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace breloportal
{
namespace
{
constexpr const char* serviceEnvFile = "/etc/default/brelo-portal";

// The Unix user running the command; under sudo, also who asked for it.
std::string unixUser()
{
    const auto* pw = ::getpwuid(::getuid());
    std::string user = pw ? pw->pw_name : "uid " + std::to_string(::getuid());
    // SUDO_USER counts only when the real uid is 0, so it is ignored when an ordinary user sets
    // it; the result reads like "root (sudo by operator)".
    const char* sudoUser = std::getenv("SUDO_USER");
    if (::getuid() == 0 && sudoUser && *sudoUser)
        user += " (sudo by " + std::string(sudoUser) + ")";
    return user;
}

// Settings the environment does not already have come from the file; false with error when it is
// given and cannot be read, or is not an environment file.
bool loadEnvFile(const std::string& path, bool required, std::string& error)
{
    std::ifstream in(path);
    if (!in)
    {
        if (required)
            error = "cannot read " + path;
        return !required;
    }
    std::stringstream text;
    text << in.rdbuf();
    // A file that opens must also parse, even the default one that may be absent.
    const auto settings = parseEnvFile(text.str(), error);
    if (!settings)
    {
        error = path + ": " + error;
        return false;
    }
    for (const auto& [name, value] : *settings)
        ::setenv(name.c_str(), value.c_str(), 0);
    return true;
}

int complain(std::ostream& err, const std::string& line, int status)
{
    err << "brelo-portal admin: " << line << "\n";
    return status;
}
} // namespace

int adminMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    bool json = false, help = false;
    std::string envFile;
    std::vector<std::string> storeArgs{"brelo-portal"};
    std::vector<std::string> words;
    // Options are recognised after the command too. An unknown word starting with a dash is an
    // error only before the command; later it becomes an argument, so a computer name may begin
    // with one.
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (a == "--json")
            json = true;
        else if (a == "--help" || a == "-h")
            help = true;
        else if (a == "--env-file" || a == "--store" || a == "--db" || a == "--store-password-file")
        {
            if (i + 1 >= args.size())
                return complain(err, a + " needs a value", 2);
            if (a == "--env-file")
                envFile = args[++i];
            else
            {
                storeArgs.push_back(a);
                storeArgs.push_back(args[++i]);
            }
        }
        else if (a.starts_with("-") && words.empty())
            return complain(err, "unknown option " + a + " (brelo-portal admin --help lists them)", 2);
        else
            words.push_back(a);
    }
    // Tested before adminUseError, so "allow --help" works without an address.
    if (help)
    {
        out << adminUsage(words.empty() ? std::string() : words[0]);
        return 0;
    }
    if (const auto bad = adminUseError(words))
        return complain(err, *bad, 2);

    std::string error;
    if (!loadEnvFile(envFile.empty() ? serviceEnvFile : envFile, !envFile.empty(), error))
        return complain(err, error, 2);
    // argv points into the strings of storeArgs, which must not change or go away until
    // parseOptions returns. The closing nullptr follows the form of main's argv and is not
    // counted.
    std::vector<char*> argv;
    for (auto& s : storeArgs)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const auto options = parseOptions(static_cast<int>(storeArgs.size()), argv.data(), error);
    if (!options)
        return complain(err, error, 2);

    const AdminContext context{unixUser(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count(),
                               json};
    try
    {
        const auto store = openStore(options->store, options->dbBusyMs, options->storePassword);
        const auto answer = runAdminCommand(words, *store, context);
        out << answer.out;
        if (answer.status != 0)
            return complain(err, answer.line, answer.status);
        // Reads have no line, so only changes are logged.
        if (!answer.line.empty())
        {
            Log log(err, LogLevel::Info, std::getenv("JOURNAL_STREAM") != nullptr);
            log.info(answer.line);
        }
        return 0;
    }
    catch (const DatabaseError& e)
    {
        return complain(err, std::string("the store failed: ") + e.what(), 1);
    }
}
} // namespace breloportal
