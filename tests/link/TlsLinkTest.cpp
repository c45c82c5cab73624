/*
 * Runs a BreloLink against local TLS servers and checks that its key and greeting reach a server
 * whose certificate is trusted and names the host, and are withheld otherwise. The tests share one
 * set of certificates and choose what the client trusts through SSL_CERT_FILE, which is set before
 * the link starts. A scripted WsTestServer then gives its port to pointLinkAt, the link is
 * started, and the server's connection log shows what arrived. Link and server run alongside the
 * test, so outcomes are awaited with a time limit before the log is read.
 */
#include "tests/link/LinkTestSupport.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace
{

using namespace std::chrono_literals;
using linktest::eventually;
using linktest::linkIn;
using linktest::Step;
using linktest::TestCertificates;
using linktest::WsTestServer;
using Log = std::vector<linktest::ConnectionLog>;

// One PKI for the whole executable; ctest runs each test in its own process anyway.
const TestCertificates& pki()
{
    // Built on the first call and kept until the process exits, so the paths handed out by
    // reference stay valid for every server and link.
    static const TestCertificates certificates;
    return certificates;
}

TEST(SecureIngestLink, ConnectsToAServerTheTrustStoreVouchesFor)
{
    ASSERT_FALSE(pki().caFile.empty());
    ::setenv("SSL_CERT_FILE", pki().caFile.c_str(), 1);
    WsTestServer server([](int) { return std::vector<Step>{Step::accept()}; },
                        {.certificateChainFile = pki().localhostChain, .keyFile = pki().localhostKey});
    linktest::pointLinkAt("https", "localhost", server.port());
    BreloLink link;
    link.start("room", "secret-key", "hello over tls");
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 10s)) << link.state.load();
    // The link can report Connected before the server has logged the greeting. Waiting for the
    // first message also makes the log[0].messages[0] access below valid.
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return !l.empty() && !l[0].messages.empty(); }, 5s));
    link.stop();
    const auto log = server.connections();
    EXPECT_EQ(log[0].messages[0].data, "hello over tls");
    EXPECT_EQ(log[0].authorization, "Bearer secret-key");
}

struct Refusal
{
    const char* name;
    bool elsewhereCertificate; // the server presents a certificate for another name
    bool otherTrustStore;      // the client trusts only an unrelated CA
};

// GoogleTest finds this by argument-dependent lookup and uses it when a failure prints the
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class RefusedServer : public testing::TestWithParam<Refusal>
{
};

TEST_P(RefusedServer, IsNeverGreetedAndIsRetried)
{
    ASSERT_FALSE(pki().caFile.empty());
    const auto& param = GetParam();
    ::setenv("SSL_CERT_FILE", (param.otherTrustStore ? pki().otherCaFile : pki().caFile).c_str(), 1);
    linktest::ServerOptions options;
    // Chain and key are switched by the same flag because a server can only complete TLS with the
    // private key that belongs to its certificate.
    options.certificateChainFile = param.elsewhereCertificate ? pki().elsewhereChain : pki().localhostChain;
    options.keyFile = param.elsewhereCertificate ? pki().elsewhereKey : pki().localhostKey;
    WsTestServer server([](int) { return std::vector<Step>{Step::accept()}; }, options);
    linktest::pointLinkAt("https", "localhost", server.port());
    BreloLink link;
    link.start("room", "secret-key", "hello over tls");
    // Two connections prove that the first refusal was retried. Waiting until the second has ended
    // means its record is complete before the loop below judges it.
    ASSERT_TRUE(server.waitUntil([](const Log& l) { return l.size() >= 2 && l[1].ended; }, 10s));
    // A certificate failure is treated as temporary: the link still says Connecting after two
    // refusals instead of settling in a final state.
    EXPECT_TRUE(linkIn(link, LinkState::Connecting));
    link.stop();
    for (const auto& c : server.connections())
    {
        EXPECT_TRUE(c.handshakeFailed);
        EXPECT_TRUE(c.authorization.empty()); // the key never went to an unverified server
        EXPECT_TRUE(c.messages.empty());
    }
}

// Each case breaks one check and keeps the other intact. UntrustedIssuer serves the localhost
// certificate to a client that trusts another CA; WrongHostName trusts the right CA but is shown a
// certificate for another name. The lambda turns the names into test name suffixes, so they must
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(SecureIngestLink, RefusedServer,
                         testing::Values(Refusal{"UntrustedIssuer", false, true},
                                         Refusal{"WrongHostName", true, false}),
                         [](const testing::TestParamInfo<Refusal>& tested)
                         { return std::string(tested.param.name); });

TEST(SecureIngestLink, RedirectsMayGainTlsOnTheSameHostButNeverDropIt)
{
    ASSERT_FALSE(pki().caFile.empty());
    ::setenv("SSL_CERT_FILE", pki().caFile.c_str(), 1);
    const linktest::ServerOptions tls{.certificateChainFile = pki().localhostChain,
                                      .keyFile = pki().localhostKey};
    {
        // The target server starts first because its port goes into the redirect address. The
        // redirecting server's lambda holds that string by reference, so the string must be
        // declared before the server and outlive it.
        WsTestServer secure([](int) { return std::vector<Step>{Step::accept()}; }, tls);
        const auto to = "https://localhost:" + std::to_string(secure.port()) + "/ingest?room=room";
        WsTestServer plain([&](int) { return std::vector<Step>{Step::redirect(301, to)}; });
        linktest::pointLinkAt("http", "localhost", plain.port());
        BreloLink link;
        link.start("room", "secret-key", "hello over tls");
        ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 10s)) << link.state.load();
        ASSERT_TRUE(secure.waitUntil([](const Log& l) { return !l.empty() && !l[0].messages.empty(); }, 5s));
        const auto log = secure.connections();
        // The key has to survive the change of scheme and port: it is checked at the redirect
        // target, not at the plain server that sent the link there.
        EXPECT_EQ(log[0].authorization, "Bearer secret-key");
        EXPECT_EQ(log[0].messages[0].data, "hello over tls");
    }
    {
        // The plain server would accept a connection if one came, so its empty log at the end
        // shows that the link stayed away, not that nobody was listening.
        WsTestServer plain([](int) { return std::vector<Step>{Step::accept()}; });
        const auto to = "http://localhost:" + std::to_string(plain.port()) + "/ingest?room=room";
        WsTestServer secure([&](int) { return std::vector<Step>{Step::redirect(302, to)}; }, tls);
        linktest::pointLinkAt("https", "localhost", secure.port());
        BreloLink link;
        link.start("room", "secret-key", "hello over tls");
        // Refused and retried after the backoff, never followed.
        ASSERT_TRUE(secure.waitUntil([](const Log& l) { return l.size() >= 2; }, 10s));
        EXPECT_FALSE(isFinal(linkStateFrom(link.state.load()))) << link.state.load();
        EXPECT_TRUE(plain.connections().empty()) << "the key went out without TLS";
    }
}

TEST(SecureIngestLink, TrustsTheUsersPortalCaBesidesTheDefaultStore)
{
    ASSERT_FALSE(pki().caFile.empty());
    // The default store knows only an unrelated CA; the user's file beside portal.url has the right one.
    ::setenv("SSL_CERT_FILE", pki().otherCaFile.c_str(), 1);
    // The copied CA is found through XDG_CONFIG_HOME, so the file and the variable must both be in
    // place before the link starts. Since SSL_CERT_FILE names the unrelated CA, a successful
    // connection can only come from portal.ca.
    const auto config = pki().dir / "config";
    std::filesystem::create_directories(config / "am-brelo");
    std::filesystem::copy_file(pki().caFile, config / "am-brelo" / "portal.ca",
                               std::filesystem::copy_options::overwrite_existing);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    WsTestServer server([](int) { return std::vector<Step>{Step::accept()}; },
                        {.certificateChainFile = pki().localhostChain, .keyFile = pki().localhostKey});
    linktest::pointLinkAt("https", "localhost", server.port());
    BreloLink link;
    link.start("room", "secret-key", "hello over tls");
    ASSERT_TRUE(eventually([&] { return linkIn(link, LinkState::Connected); }, 10s)) << link.state.load();
    link.stop();
    EXPECT_EQ(server.connections()[0].authorization, "Bearer secret-key");
    ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
