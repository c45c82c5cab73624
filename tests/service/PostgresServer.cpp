/*
 * Runs a throwaway PostgreSQL for a test program by calling a shell script, and hands out
 * databases on it through libpq. postgres() registers a single environment with GoogleTest, whose
 * SetUp makes a temporary folder and starts the server there, and whose TearDown stops it and
 * deletes the folder. Only a successful start fills serverUrl, so an empty one means no server
 * came up, and failure then holds the reason. freshDatabase throws in that state, so it has to run
 * after SetUp.
 */
#include "tests/service/PostgresServer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <libpq-fe.h>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef BRELO_SOURCE_DIR
#error "BRELO_SOURCE_DIR names the source tree (for tools/cluster/postgres.sh)"
#endif

namespace portaltest
{
namespace
{
// Runs the script; its stdout, and whether it exited 0.
bool script(const std::string& verb, const std::string& dir, std::string& out)
{
    const auto command =
        "bash '" + std::string(BRELO_SOURCE_DIR) + "/tools/cluster/postgres.sh' " + verb + " '" + dir + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    out.clear();
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    const int status = pclose(p);
    // The output is used as a connection URL, where a trailing newline would become part of the
    // database name.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

PostgresServer& postgres()
{
    // GoogleTest owns and deletes the registered environment, so nothing here frees it. The first
    // call must come before RUN_ALL_TESTS, or SetUp is not run.
    static PostgresServer* server = nullptr;
    if (!server)
        server = static_cast<PostgresServer*>(::testing::AddGlobalTestEnvironment(new PostgresServer));
    return *server;
}

void PostgresServer::SetUp()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/brelo-pg-test-XXXXXX";
    if (!mkdtemp(pattern))
    {
        failure = "mkdtemp failed";
        return;
    }
    dir = pattern;
    if (!start())
        failure = "tools/cluster/postgres.sh start " + dir + " failed (see its postgres.log)";
}

void PostgresServer::TearDown()
{
    // Empty only when no folder was made; after a failed start the folder exists and is still
    // cleaned up.
    if (dir.empty())
        return;
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool PostgresServer::start()
{
    std::string out;
    if (!script("start", dir, out) || out.rfind("postgresql://", 0) != 0)
        return false;
    serverUrl = out;
    // The server asks for its role's password (scram): this program and the portals it starts find
    // it in the password file that libpq reads.
    setenv("PGPASSFILE", (dir + "/pgpass").c_str(), 1);
    return true;
}

bool PostgresServer::stop()
{
    std::string out;
    return script("stop", dir, out);
}

std::string PostgresServer::freshDatabase()
{
    if (serverUrl.empty())
        throw std::runtime_error("no PostgreSQL: " + failure);
    // Process id and counter keep names apart, as in t4711_1 and then t4711_2.
    const auto name = "t" + std::to_string(getpid()) + "_" + std::to_string(++made);
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(serverUrl.c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
    // A database's name cannot be a parameter: it goes in quoted as an identifier.
    std::unique_ptr<char, decltype(&PQfreemem)> quoted(
        PQescapeIdentifier(conn.get(), name.data(), name.size()), &PQfreemem);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexec(conn.get(), ("CREATE DATABASE " + std::string(quoted.get())).c_str()), &PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error(std::string("create database: ") + PQerrorMessage(conn.get()));
    // Only the part after the last slash is swapped: a URL ending in :5432/brelo comes back ending
    // in :5432/t4711_1.
    return serverUrl.substr(0, serverUrl.rfind('/') + 1) + name;
}

std::string PostgresServer::deadUrl()
{
    // A port the kernel just handed out and nobody listens on.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return "postgresql://brelo@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/brelo";
}
} // namespace portaltest
