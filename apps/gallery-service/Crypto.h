// Secrets of the gallery service: random identifiers and salted password hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gallery {

// `bytes` random bytes from the system's generator, as lower-case hex. Throws std::runtime_error
// when the generator fails (never observed; the service then refuses the request).
std::string randomHex(std::size_t bytes);

inline constexpr int kDefaultIterations = 100000;

// A stored password: PBKDF2-HMAC-SHA256 with a per-account random salt.
struct PasswordHash {
  std::string salt;  // hex
  std::string hash;  // hex
  int iterations = 0;
};

PasswordHash hashPassword(std::string_view password, int iterations = kDefaultIterations);
// Constant-time comparison of the derived key with the stored one.
bool verifyPassword(std::string_view password, const PasswordHash& stored);

std::string base64Encode(std::string_view bytes);

}  // namespace gallery
