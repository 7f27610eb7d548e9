#pragma once
// Test certificates made with OpenSSL at test time: a CA, and leaf certificates for 127.0.0.1 /
// localhost with chosen validity, signed by that CA or self-signed.

#include <string>
#include <vector>

// TempDir, which tests using certificates write them into.
#include "support/TestEnv.h"

namespace ovtest {

struct CertificateFiles {
  std::string certPem;  // the leaf certificate
  std::string keyPem;   // its private key
};

struct CertificateOptions {
  // Validity relative to now, in seconds (negative is in the past).
  long notBeforeOffset = -3600;
  long notAfterOffset = 30L * 24 * 3600;
  // Subject alternative names: "IP:127.0.0.1", "DNS:localhost", ...
  std::vector<std::string> subjectAltNames = {"IP:127.0.0.1", "DNS:localhost"};
  std::string commonName = "localhost";
  bool selfSigned = false;  // true: not signed by the CA (an untrusted chain)
};

// A CA with its key in `dir` (created if missing). Throws std::runtime_error on failure.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(std::string dir, std::string name = "Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& caPem() const { return caPem_; }
  // Writes <dir>/<name>.crt and <name>.key.
  CertificateFiles issue(const std::string& name, const CertificateOptions& options = {});

 private:
  std::string dir_;
  std::string caPem_;
  void* caKey_ = nullptr;   // EVP_PKEY*
  void* caCert_ = nullptr;  // X509*
};

}  // namespace ovtest
