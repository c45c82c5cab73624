#pragma once
// A throwaway PostgreSQL for a test program (tools/cluster/postgres.sh in a temporary folder), started
// once as a GoogleTest environment and stopped at the end, with a fresh database for each test.
#include <gtest/gtest.h>

#include <string>

namespace portaltest
{
class PostgresServer : public ::testing::Environment
{
public:
    void SetUp() override;
    void TearDown() override;

    // Empty when the server did not start; why() then says what failed.
    const std::string& url() const { return serverUrl; }
    const std::string& why() const { return failure; }
    // A new, empty database on the server; its URL.
    std::string freshDatabase();
    // Stops and starts the server again (the same port and data); true when each step worked.
    bool stop();
    bool start();
    // The role's password, in a file of its own (0600) as --store-password-file takes it.
    std::string passwordFile() const { return dir + "/password"; }
    // The URL of a PostgreSQL that does not answer: a free loopback port.
    static std::string deadUrl();

private:
    std::string dir;
    std::string serverUrl;
    std::string failure;
    int made = 0;
};

// The program's server; main() of the test program registers it.
PostgresServer& postgres();
} // namespace portaltest
