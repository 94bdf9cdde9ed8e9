// Ed25519 signing of model bundles: key files, the payload digest, signing
// and verification. Keys are raw RFC 8032 bytes (32-byte private secret,
// 32-byte public key); signatures are over the ASCII text of the digest.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/value.h"

namespace orvane::signing {

inline constexpr const char* SIG_ALG = "ed25519";

// A key argument: the key material itself, or the path of a key file whose
// whole content is the key material. Keys are never text-encoded.
struct KeyArg {
  enum class Kind { Bytes, Path };
  Kind kind = Kind::Bytes;
  std::string value;

  static KeyArg bytes(std::string material) { return {Kind::Bytes, std::move(material)}; }
  static KeyArg path(std::string file) { return {Kind::Path, std::move(file)}; }
  // The host's truth value: empty bytes and an empty path are false.
  bool truthy() const { return !value.empty(); }
};

// Raised as the cause of "bundle signature is invalid": the Ed25519 check
// itself failed.
class InvalidSignature : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "InvalidSignature"; }
};

// The key material of `key`: the bytes themselves, or the whole content of the
// file (no trimming, no length check). A file that cannot be read raises the
// operating system's error.
std::string _load_key_bytes(const KeyArg& key);

// ValueError, before anything is signed, when the key file to sign with is
// the public half of a key pair. Raw 32-byte keys look alike, so it is told
// by its neighbour and its name: beside a "<name>.pub" it must be that
// public key's private half (a copy of the public key, or a pair that does
// not match, is refused); without one, a name ending in ".pub" (as
// generate_keypair names the public key) is refused. A key given as bytes
// passes.
void refuse_public_key(const KeyArg& private_key);

// Makes sure the crypto library is usable (it is linked in, so this only
// checks that it answers).
void _require_crypto();

// Writes, flushes and fsyncs `data` to `path` (created or truncated).
void _write_bytes(const std::string& path, const std::string& data);
// chmod 0600; false when the operating system refused.
bool _restrict_to_owner(const std::string& path);
// The folder holding ".git" that encloses the file at `path`, if any.
std::optional<std::string> _inside_git_worktree(const std::string& path);

// Writes a fresh key pair: the private key (32 raw bytes, created with mode
// 0600) at `out_path` and the public key (32 raw bytes) at `out_path` + ".pub".
// Returns the two paths as given. Warns on standard error when the key cannot
// be restricted to its owner or lies inside a git repository. An existing
// key is never replaced: FileExistsError naming the file, before anything is
// written, when anything has either name. The pair is written whole or not at
// all: when the public key cannot be written, the private key this call
// made is removed again and the error passes on.
std::pair<std::string, std::string> generate_keypair(const std::string& out_path);

// SHA-256 over format, dataset_format, sorted present_types and, per sorted
// file key, the key and the raw SHA-256 of its bytes; 64 lowercase hex digits.
std::string payload_digest(const Dict& payload);

// A new signature block {alg, digest, sig, public_key}; the payload is not
// changed. refuse_public_key() first.
Dict sign_payload(const Dict& payload, const KeyArg& private_key);

// Verifies against the pinned public key; true or a RuntimeError.
bool verify_payload(const Dict& payload, const KeyArg& verify_key);

// Verifies against the block's own public key and returns that key (32 bytes).
std::string verify_self_signed(const Dict& payload);

// True when the payload has a non-empty "signature" entry. Verifies nothing.
bool is_signed(const Dict& payload);

}  // namespace orvane::signing
