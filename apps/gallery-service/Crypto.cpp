/*
 * Hashes and checks passwords, and makes random hex strings and Base64 text, on top of OpenSSL.
 * Hashing draws a salt, derives a key and keeps both as hex beside the iteration count; checking
 * decodes that record and repeats the derivation with the same inputs. A failing generator or
 * derivation throws, while a malformed stored record just fails the check.
 */
#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace gallery {
namespace {

std::string toHex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// Rejects an odd length or a non-hex character; empty input gives an empty vector. Either case is
// accepted: "4F" and "4f" both give 4 * 16 + 15 = 79.
std::optional<std::vector<unsigned char>> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]);
    int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

constexpr std::size_t kKeyBytes = 32;

std::vector<unsigned char> derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations) {
  std::vector<unsigned char> key(kKeyBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return key;
}

}  // namespace

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return toHex(buf.data(), buf.size());
}

// The iteration count is stored with the result, so hashes made with another count still verify.
PasswordHash hashPassword(std::string_view password, int iterations) {
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("random generator failed");
  }
  auto key = derive(password, salt, iterations);
  return PasswordHash{toHex(salt.data(), salt.size()), toHex(key.data(), key.size()), iterations};
}

bool verifyPassword(std::string_view password, const PasswordHash& stored) {
  auto salt = fromHex(stored.salt);
  auto expected = fromHex(stored.hash);
  // The length check must come before the comparison, which reads kKeyBytes from both buffers.
  if (!salt || !expected || expected->size() != kKeyBytes || stored.iterations <= 0) return false;
  auto key = derive(password, *salt, stored.iterations);
  return CRYPTO_memcmp(key.data(), expected->data(), kKeyBytes) == 0;
}

std::string base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups, so
  // 8 characters. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace gallery
