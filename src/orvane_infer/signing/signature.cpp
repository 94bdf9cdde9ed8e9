// Payload digest, signing and verification.
#include <algorithm>
#include <vector>

#include "common/pytext.h"
#include "common/value_sequence.h"
#include "orvane_infer/signing/crypto.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::signing {

namespace {

// The host's str() of a value: text unchanged, None as "None".
std::string text_form(const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (v.is_none()) return "None";
  return pytext::str(v);
}

// Splits UTF-8 text into its characters, as iterating a host text does.
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// The entries of `present_types` as text, in iteration order.
std::vector<std::string> type_entries(const Value& v) {
  std::vector<std::string> out;
  if (const auto* items = sequence_items(v)) {
    for (const auto& item : *items) out.push_back(text_form(item));
  } else if (const auto* d = v.get_if<Dict>()) {
    for (const auto& kv : d->items) out.push_back(text_form(kv.first));
  } else if (const auto* s = v.get_if<std::string>()) {
    out = characters(*s);
  } else if (const auto* b = v.get_if<Bytes>()) {
    for (unsigned char c : b->data) out.push_back(std::to_string(c));
  } else {
    throw TypeError(std::string("'") + v.type_name() + "' object is not iterable");
  }
  return out;
}

const Value* entry(const Dict& d, std::string_view key) { return d.find(key); }

// The block's byte-string field: absent, None or empty give no bytes; false
// when the value is of another kind (it then never matches or verifies).
bool field_bytes(const Dict* block, std::string_view key, std::string& out) {
  out.clear();
  const Value* v = block ? block->find(key) : nullptr;
  if (!v || v->is_none()) return true;
  if (const auto* b = v->get_if<Bytes>()) {
    out = b->data;
    return true;
  }
  return false;
}

const Dict* signature_block(const Dict& payload) {
  const Value* sig = entry(payload, "signature");
  return sig ? sig->get_if<Dict>() : nullptr;
}

void check_alg(const Dict* block) {
  const Value* alg = block ? block->find("alg") : nullptr;
  const auto* text = alg ? alg->get_if<std::string>() : nullptr;
  if (!text || *text != SIG_ALG) {
    throw RuntimeError("unsupported signature algorithm: " + (alg ? pytext::repr(*alg) : std::string("None")));
  }
}

void check_digest(const Dict& payload, const Dict* block) {
  const Value* stored = block ? block->find("digest") : nullptr;
  const auto* text = stored ? stored->get_if<std::string>() : nullptr;
  if (!text || *text != payload_digest(payload)) {
    throw RuntimeError("bundle contents do not match its signed digest — tampered");
  }
}

void check_signature(const std::string& public_key, const Dict* block) {
  std::string sig;
  bool ok = field_bytes(block, "sig", sig);
  const Value* d = block->find("digest");
  const std::string& digest = d->as<std::string>();
  if (!ok || !crypto::verify(public_key, digest, sig)) {
    throw RuntimeError("bundle signature is invalid — tampered or forged",
                       std::make_exception_ptr(InvalidSignature("Ed25519 signature does not verify")));
  }
}

// The digest concatenates its fields with no separators, so "cvat" +
// [bbox, tag] and "cvatbbox" + [tag] digest alike. A signer only ever writes
// known formats and types; anything else under a valid signature has been
// shifted across a field boundary. The format is judged as the dataset
// loader reads it (blanks around it and letter case do not matter, so
// " COCO " signs and verifies); types carry no blanks, so blanks at the
// format's edges cannot come from a shifted type.
void check_signed_metadata(const Dict& payload) {
  static const char* formats[] = {"cvat", "coco", "yolo", "voc", "labelme"};
  static const char* types[] = {"bbox", "polygon", "keypoint", "polyline", "tag"};
  auto known = [](const Value& v, const auto& table, bool allow_empty, bool loose) {
    if (v.is_none()) return allow_empty;
    const auto* s = v.get_if<std::string>();
    if (!s) return false;
    const std::string word = loose ? pytext::lower(pytext::strip(*s)) : *s;
    if (word.empty()) return allow_empty;
    return std::find_if(std::begin(table), std::end(table), [&](const char* t) { return word == t; }) !=
           std::end(table);
  };
  bool ok = true;
  if (const Value* df = entry(payload, "dataset_format")) ok = known(*df, formats, true, true);
  if (const Value* pt = entry(payload, "present_types"); ok && pt && pt->truthy()) {
    const std::vector<Value>* items = sequence_items(*pt);
    if (!items) {
      ok = false;
    } else {
      for (const auto& item : *items) ok = ok && known(item, types, false, false);
    }
  }
  if (!ok) {
    throw RuntimeError(
        "bundle carries an unknown dataset_format or annotation type under its signature — tampered");
  }
}

}  // namespace

std::string payload_digest(const Dict& payload) {
  crypto::Sha256 outer;
  if (const Value* f = entry(payload, "format")) outer.update(text_form(*f));
  if (const Value* df = entry(payload, "dataset_format")) outer.update(text_form(*df));
  if (const Value* pt = entry(payload, "present_types"); pt && pt->truthy()) {
    std::vector<std::string> types = type_entries(*pt);
    std::sort(types.begin(), types.end());
    for (const auto& t : types) outer.update(t);
  }
  if (const Value* files = entry(payload, "files"); files && !files->is_none()) {
    const auto* d = files->get_if<Dict>();
    if (!d) throw TypeError(std::string("bundle files must be a dict, not '") + files->type_name() + "'");
    std::vector<std::pair<std::string, const Value*>> sorted;
    sorted.reserve(d->items.size());
    for (const auto& kv : d->items) sorted.emplace_back(text_form(kv.first), &kv.second);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : sorted) {
      const auto* bytes = value->get_if<Bytes>();
      if (!bytes) {
        throw TypeError(std::string("bundle file ") + pytext::repr_str(key) +
                        " must hold bytes, not '" + value->type_name() + "'");
      }
      outer.update(key);
      outer.update(crypto::sha256(bytes->data));
    }
  }
  return outer.hex();
}

bool is_signed(const Dict& payload) {
  const Value* sig = entry(payload, "signature");
  return sig && sig->truthy();
}

Dict sign_payload(const Dict& payload, const KeyArg& private_key) {
  _require_crypto();
  refuse_public_key(private_key);
  std::string secret = _load_key_bytes(private_key);
  std::string public_key = crypto::public_from_private(secret);
  std::string digest = payload_digest(payload);
  std::string sig = crypto::sign(secret, digest);
  std::fill(secret.begin(), secret.end(), '\0');
  Dict block;
  block.set("alg", SIG_ALG);
  block.set("digest", digest);
  block.set("sig", Bytes{sig});
  block.set("public_key", Bytes{public_key});
  return block;
}

bool verify_payload(const Dict& payload, const KeyArg& verify_key) {
  _require_crypto();
  if (!is_signed(payload)) {
    throw RuntimeError("bundle is not signed, but a verification key was supplied — refusing to load");
  }
  const Dict* block = signature_block(payload);
  check_alg(block);
  std::string expected = _load_key_bytes(verify_key);
  std::string embedded;
  const bool has_key = field_bytes(block, "public_key", embedded);
  if (!has_key || embedded != expected) {
    // The private half of the signer's pair pinned in place of its public key:
    // the same signer, so say which key to pin.
    if (has_key && expected.size() == 32 && embedded.size() == 32 &&
        crypto::public_from_private(expected) == embedded) {
      throw RuntimeError("the key you pinned is the private key of the bundle's signer, not its public key: pin the "
                         "public key (the .pub of the pair) — refusing to load");
    }
    throw RuntimeError("bundle was signed by a different key than the one you pinned — refusing to load");
  }
  check_digest(payload, block);
  check_signature(expected, block);
  check_signed_metadata(payload);
  return true;
}

std::string verify_self_signed(const Dict& payload) {
  _require_crypto();
  if (!is_signed(payload)) throw RuntimeError("bundle is not signed");
  const Dict* block = signature_block(payload);
  check_alg(block);
  std::string embedded;
  if (!field_bytes(block, "public_key", embedded) || embedded.size() != 32) {
    throw RuntimeError("bundle signature carries no valid ed25519 public key");
  }
  check_digest(payload, block);
  check_signature(embedded, block);
  check_signed_metadata(payload);
  return embedded;
}

}  // namespace orvane::signing
