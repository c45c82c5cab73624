#pragma once

#include <filesystem>
#include <string>

namespace linktest
{

// A throw-away PKI made at run time with the openssl command: one test CA, a leaf for "localhost"
// and one for another name, both signed by it, and a second CA that signed nothing here.
struct TestCertificates
{
    std::filesystem::path dir;
    std::string caFile;         // trust store holding the test CA
    std::string otherCaFile;    // trust store holding only the unrelated CA
    std::string localhostChain; // leaf for DNS:localhost
    std::string localhostKey;
    std::string elsewhereChain; // leaf for DNS:elsewhere.test
    std::string elsewhereKey;

    // Leaves caFile empty when generation failed; the reason goes to stderr.
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
};

} // namespace linktest
