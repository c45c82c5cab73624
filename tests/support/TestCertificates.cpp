/*
 * Builds a temporary certificate set by running openssl commands in a randomly named folder. The
 * constructor writes one configuration, makes the authorities, then signs the leaves, and
 * publishes the file paths only if every command succeeded. The destructor deletes the folder, so
 * the paths are valid only during the object's life.
 */
#include "tests/support/TestCertificates.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

namespace linktest
{

namespace
{
const char* const config = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Link Test CA
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf_localhost]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost
[leaf_elsewhere]
basicConstraints = CA:FALSE
subjectAltName = DNS:elsewhere.test
)";

bool run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0)
        return true;
    std::cerr << "failed: " << command << "\n";
    return false;
}
} // namespace

TestCertificates::TestCertificates()
{
    auto& pki = *this;
    pki.dir =
        std::filesystem::temp_directory_path() / ("brelo-link-pki-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(pki.dir);
    const std::string d = pki.dir.string() + "/";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(d + "openssl.cnf") << config;
    const std::string cnf = " -config " + d + "openssl.cnf";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    auto makeCa = [&](const std::string& name)
    {
        // Both authorities take their subject from [dn], so they share a name and differ by key.
        return run("openssl req -x509" + cnf + " -extensions ca" + ec + " -days 2 -keyout " + d + name +
                   ".key -out " + d + name + ".pem");
    };
    auto makeLeaf = [&](const std::string& name, const std::string& section)
    {
        // The request carries the key and subject; the host name clients check comes from the
        // extension section applied at signing.
        return run("openssl req -new" + cnf + ec + " -subj /CN=" + name + " -keyout " + d + name +
                   ".key -out " + d + name + ".csr") &&
               run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -CAcreateserial -days 2 -extfile " + d + "openssl.cnf -extensions " + section +
                   " -out " + d + name + ".pem");
    };
    // The order matters: signing a leaf reads ca.pem and ca.key. The first failure skips the rest
    // and leaves all paths empty.
    if (makeCa("ca") && makeCa("other-ca") && makeLeaf("localhost", "leaf_localhost") &&
        makeLeaf("elsewhere", "leaf_elsewhere"))
    {
        pki.caFile = d + "ca.pem";
        pki.otherCaFile = d + "other-ca.pem";
        pki.localhostChain = d + "localhost.pem";
        pki.localhostKey = d + "localhost.key";
        pki.elsewhereChain = d + "elsewhere.pem";
        pki.elsewhereKey = d + "elsewhere.key";
    }
}

TestCertificates::~TestCertificates()
{
    std::error_code ignored;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
}

} // namespace linktest
