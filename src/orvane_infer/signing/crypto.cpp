/*
 * Wraps OpenSSL's EVP interface for SHA-256 and Ed25519 over raw byte strings. The Ed25519
 * functions hold their key handle only for the length of a call, while Sha256 carries a digest
 * context from construction through update() to hex(). Unusable key bytes raise ValueError and
 * failed library operations RuntimeError, but a signature that does not match is an ordinary
 * false.
 */
#include "orvane_infer/signing/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "common/errors.h"

namespace orvane::signing::crypto {

namespace {

// Reports the oldest queued error and drops the rest, so that a later failure on this thread does
// not show a stale reason. With an empty queue the text is just `what`.
std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Pkey private_key_of(const std::string& raw) {
  if (raw.size() != 32) {
    throw ValueError("An Ed25519 private key is 32 raw bytes long, got " + std::to_string(raw.size()));
  }
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(raw), raw.size()));
  if (!k) throw ValueError(openssl_error("invalid Ed25519 private key"));
  return k;
}

// High nibble first: byte 0xaf gives 175 >> 4 = 10, 'a', then 175 & 15 = 15, 'f'.
std::string hex_of(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError(openssl_error("SHA-256 failed"));
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw RuntimeError(openssl_error("SHA-256 failed"));
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw RuntimeError(openssl_error("SHA-256 failed"));
  }
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalizing ends the context, and nothing here initializes it again: call hex() once, after the
  // last update().
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) {
    throw RuntimeError(openssl_error("SHA-256 failed"));
  }
  return hex_of(md, len);
}

KeyPair generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw RuntimeError(openssl_error("Ed25519 key generation failed"));
  }
  // Ownership is taken before the string allocations below, which may throw and would otherwise
  // leak the key.
  Pkey k(raw);
  KeyPair out;
  out.private_key.resize(32);
  out.public_key.resize(32);
  // Each length goes in as the buffer's capacity and comes back as the bytes written, hence the
  // check against 32 afterwards.
  size_t n1 = 32, n2 = 32;
  if (EVP_PKEY_get_raw_private_key(k.get(), reinterpret_cast<unsigned char*>(out.private_key.data()), &n1) != 1 ||
      EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &n2) != 1 ||
      n1 != 32 || n2 != 32) {
    throw RuntimeError(openssl_error("Ed25519 key encoding failed"));
  }
  return out;
}

std::string public_from_private(const std::string& private_key) {
  Pkey k = private_key_of(private_key);
  std::string out(32, '\0');
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32) {
    throw RuntimeError(openssl_error("Ed25519 key encoding failed"));
  }
  return out;
}

std::string sign(const std::string& private_key, std::string_view message) {
  Pkey k = private_key_of(private_key);
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t n = sig.size();
  // No digest is named because Ed25519 does its own hashing; it takes the whole message in one
  // call, not in updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, u8(message), message.size()) != 1 ||
      n != 64) {
    throw RuntimeError(openssl_error("Ed25519 signing failed"));
  }
  return sig;
}

bool verify(const std::string& public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32) {
    throw ValueError("An Ed25519 public key is 32 raw bytes long, got " + std::to_string(public_key.size()));
  }
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key), public_key.size()));
  if (!k) throw ValueError(openssl_error("invalid Ed25519 public key"));
  // Tested after the key is decoded, so a bad key throws whatever the signature's length.
  if (signature.size() != 64) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) {
    throw RuntimeError(openssl_error("Ed25519 verification failed to start"));
  }
  int rc = EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message), message.size());
  // A failed check can leave entries in the error queue; they are cleared so that a later
  // openssl_error() does not report them. Both 0 and negative results count as not verified.
  ERR_clear_error();
  return rc == 1;
}

}  // namespace orvane::signing::crypto
