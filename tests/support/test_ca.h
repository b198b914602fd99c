#pragma once

#include <filesystem>

namespace talvor::test {

// A certificate authority made up for one test run, and a server
// certificate it issued for 127.0.0.1 and localhost. All files are PEM.
struct TestCertificates {
  std::filesystem::path ca_file;    // the authority's certificate: what a client trusts
  std::filesystem::path cert_file;  // the server's certificate
  std::filesystem::path key_file;   // the server's private key
};

// Generates fresh keys and certificates into `dir` (which must exist).
// Aborts the test with a fatal failure if OpenSSL refuses.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace talvor::test
