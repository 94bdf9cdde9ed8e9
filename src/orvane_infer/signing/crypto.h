// The OpenSSL side of signing: SHA-256 and raw Ed25519 (RFC 8032, pure).
#pragma once

#include <string>
#include <string_view>

namespace orvane::signing::crypto {

// Raw 32-byte SHA-256 of `data`.
std::string sha256(std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex();  // finishes; lowercase hex of the 32 bytes

 private:
  void* ctx_;
};

struct KeyPair {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};

KeyPair generate();
// The raw public key of a raw private key; ValueError unless 32 bytes.
std::string public_from_private(const std::string& private_key);
// The 64-byte signature of `message`; ValueError unless the key is 32 bytes.
std::string sign(const std::string& private_key, std::string_view message);
// Throws ValueError when the public key cannot be decoded (not 32 bytes).
// Returns false for any signature that does not verify (any length but 64).
bool verify(const std::string& public_key, std::string_view message, std::string_view signature);

}  // namespace orvane::signing::crypto
