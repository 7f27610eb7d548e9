/*
 * Makes throwaway X.509 certificates for TLS tests. The constructor builds a self-signed P-256
 * authority, and issue() then signs certificates with that authority's key, or with their own key
 * when self-signed ones are asked for. Both paths fill the fields through makeCert, add
 * extensions, and sign last, because the signature covers what was set before it. The results are
 * PEM files in the authority's folder, while the authority's own key stays in memory until the
 * destructor frees it.
 */
#include "support/Certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace ovtest {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("cannot generate a test key");
  return key;
}

// Writes the certificate when one is given and the key otherwise, so callers pass null for the
// other. The key is stored unencrypted, since no cipher is passed.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// The context lets a value such as "hash" be computed from the subject's public key, so the key
// must be set on the certificate first. X509_add_ext stores a copy, which is why the local
// extension is freed.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The two times are offsets in seconds from now, so a negative notAfter gives an expired
// certificate. A null issuer makes the subject its own issuer. The caller must still sign the
// result, and owns it.
X509* makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, long notBefore, long notAfter, long serial) {
  X509* cert = X509_new();
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(std::string dir, std::string name) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  EVP_PKEY* key = newKey();
  X509* cert = makeCert(key, name, nullptr, -24L * 3600, 365L * 24 * 3600, 1);
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test CA");
  caKey_ = key;
  caCert_ = cert;
  caPem_ = dir_ + "/ca.crt";
  writePem(caPem_, cert, nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() {
  X509_free(static_cast<X509*>(caCert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(caKey_));
}

CertificateFiles TestCertificateAuthority::issue(const std::string& name, const CertificateOptions& options) {
  static long serial = 100;
  EVP_PKEY* key = newKey();
  auto* ca = static_cast<X509*>(caCert_);
  auto* caKey = static_cast<EVP_PKEY*>(caKey_);
  X509* issuer = options.selfSigned ? nullptr : ca;
  X509* cert = makeCert(key, options.commonName, issuer, options.notBeforeOffset, options.notAfterOffset, ++serial);
  std::string san;
  // Joins the entries with commas and none in front: "DNS:a" and "DNS:b" become "DNS:a,DNS:b".
  for (const auto& entry : options.subjectAltNames) san += (san.empty() ? "" : ",") + entry;
  if (!san.empty()) addExtension(cert, issuer ? issuer : cert, NID_subject_alt_name, san);
  addExtension(cert, issuer ? issuer : cert, NID_basic_constraints, "CA:FALSE");
  if (X509_sign(cert, options.selfSigned ? key : caKey, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  CertificateFiles files{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
  writePem(files.certPem, cert, nullptr);
  writePem(files.keyPem, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace ovtest
