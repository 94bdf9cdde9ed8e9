// Key files and key generation.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_infer/signing/crypto.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::signing {

std::string _load_key_bytes(const KeyArg& key) {
  if (key.kind == KeyArg::Kind::Bytes) return key.value;
  // A key may come through a pipe (`--sign-key <(...)`); a key is 32 bytes,
  // so a stream that holds more than this is no key.
  return files::read_small_file(key.value, size_t{1} << 20);
}

namespace {

// The bytes of a regular file that holds exactly one raw key; nullopt for
// anything else, a file it may not read included (a pipe is never read
// here: it would be read up).
std::optional<std::string> raw_key_file(const std::string& path) {
  try {
    if (!paths::isfile(path)) return std::nullopt;
    bool whole = false;
    std::optional<std::string> head = files::read_file_head(path, 64, &whole);
    if (!head || !whole || head->size() != 32) return std::nullopt;
    return head;
  } catch (const OSError&) {
    return std::nullopt;
  }
}

}  // namespace

void refuse_public_key(const KeyArg& key) {
  if (key.kind != KeyArg::Kind::Path || key.value.empty()) return;
  const std::string& path = key.value;
  const std::string refusing = "refusing to sign with " + pytext::repr_str(path) + ": ";
  // The key as named and, through a link, the file it leads to.
  std::vector<std::string> names = {path};
  try {
    const std::string real = paths::realpath(path);
    if (real != paths::abspath(path)) names.push_back(real);
  } catch (const OSError&) {
  }
  // Beside its own public key, a key is judged by that key.
  for (const std::string& name : names) {
    const std::string pub_path = name + ".pub";
    const std::optional<std::string> pub = raw_key_file(pub_path);
    const std::optional<std::string> secret = pub ? raw_key_file(path) : std::nullopt;
    if (!pub || !secret) continue;
    if (crypto::public_from_private(*secret) == *pub) return;  // the private half of the pair
    if (*secret == *pub) {
      throw ValueError(refusing + "it holds the same bytes as the public key " + pytext::repr_str(pub_path) +
                       " beside it, so it is a public key; sign with the private key of the pair");
    }
    throw ValueError(refusing + "the public key " + pytext::repr_str(pub_path) +
                     " beside it is not its public half, so a bundle signed with it would not verify with that "
                     "key; sign with the private key of " + pytext::repr_str(pub_path) +
                     ", or move the stale public key away");
  }
  // Otherwise by its name, as orvane keys generate names a public key.
  constexpr std::string_view kPub = ".pub";
  for (const std::string& name : names) {
    if (name.size() <= kPub.size() || name.compare(name.size() - kPub.size(), kPub.size(), kPub) != 0) continue;
    const std::string private_path = name.substr(0, name.size() - kPub.size());
    const std::string which = name == path ? "its name ends in .pub" : "it leads to " + pytext::repr_str(name);
    std::string message = refusing + which + ", as orvane keys generate names a public key; sign with the private key";
    const std::optional<std::string> named = raw_key_file(path);
    const std::optional<std::string> half = raw_key_file(private_path);
    if (named && half && crypto::public_from_private(*half) == *named) {
      message += " " + pytext::repr_str(private_path);
    }
    throw ValueError(message);
  }
}

void _require_crypto() {
  // OpenSSL is linked in; a library that cannot hash is as good as missing.
  try {
    crypto::sha256("");
  } catch (const std::exception& e) {
    throw ImportError("Bundle signing requires the 'cryptography' package.\n  pip install cryptography",
                      std::current_exception());
  }
}

void _write_bytes(const std::string& path, const std::string& data) {
  files::write_file(path, data, /*sync=*/true);
}

bool _restrict_to_owner(const std::string& path) {
  paths::check_no_nul(path);
  return ::chmod(path.c_str(), 0600) == 0;
}

std::optional<std::string> _inside_git_worktree(const std::string& path) {
  std::string d;
  try {
    d = paths::dirname(paths::abspath(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<std::string> prev;
  while (!d.empty() && (!prev || d != *prev)) {
    std::string probe = d == "/" ? "/.git" : d + "/.git";
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0) return d;
    prev = d;
    d = paths::dirname(d);
  }
  return std::nullopt;
}

namespace {

// Rewrites the private key this call created through a temporary file of
// mode 0600 in its folder and a rename: the secret is never readable by
// others, not even for a moment. Unlike the other outputs it sets its own
// mode and replaces the path itself: a key is never written through a link.
void rewrite_private_key(const std::string& path, const std::string& secret) {
  files::replace_atomically(path, secret, {.mode = 0600});
}

// FileExistsError when anything (a dangling link included) has that name.
void refuse_existing(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // absent, or the write will say why not
  throw FileExistsError("refusing to replace the existing key file " + pytext::repr_str(path) +
                        ": a key pair is never written over an existing file. Choose another path, or move the "
                        "old key pair away first.");
}

}  // namespace

std::pair<std::string, std::string> generate_keypair(const std::string& out_path) {
  _require_crypto();
  const std::string pub_path = out_path + ".pub";
  paths::check_no_nul(out_path);
  // Both names are looked at before anything is made.
  refuse_existing(out_path);
  refuse_existing(pub_path);
  crypto::KeyPair kp = crypto::generate();
  files::make_dirs(paths::dirname(paths::abspath(out_path)));

  // Created, never replaced: a file that appeared since the look above is
  // FileExistsError too. Owner-only from the start.
  files::write_new_file(out_path, kp.private_key, 0600, /*sync=*/true);
  // A pair is written whole or not at all: when the rest fails, the private
  // key this call made goes with it, and only that file (not one that took
  // its name since).
  struct stat made {};
  bool known = ::lstat(out_path.c_str(), &made) == 0;
  bool is_protected = false;
  try {
    is_protected = _restrict_to_owner(out_path);
    bool intact = false;
    try {
      intact = files::read_file(out_path) == kp.private_key;
    } catch (const std::exception&) {
      intact = false;
    }
    if (!intact) {
      rewrite_private_key(out_path, kp.private_key);
      known = ::lstat(out_path.c_str(), &made) == 0;
    }
    std::fill(kp.private_key.begin(), kp.private_key.end(), '\0');
    files::write_new_file(pub_path, kp.public_key);
  } catch (...) {
    std::fill(kp.private_key.begin(), kp.private_key.end(), '\0');
    struct stat now {};
    if (known && ::lstat(out_path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
      ::unlink(out_path.c_str());
    }
    throw;
  }

  // The pair stands: what the user should know about the private key.
  if (!is_protected) {
    print_err("WARNING: could not restrict permissions on the private key " + pytext::repr_str(out_path) +
              ". Protect it manually — anyone who can read it can forge signed bundles.");
  }
  if (auto repo = _inside_git_worktree(out_path)) {
    print_err("WARNING: the private key " + pytext::repr_str(out_path) + " is inside a git repository (" + *repo +
              "). Never commit it - .gitignore it. Anyone who can read it can forge signed bundles.");
  }
  return {out_path, pub_path};
}

}  // namespace orvane::signing
