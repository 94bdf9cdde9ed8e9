// orvane_infer.signing: Ed25519 key files, payload digest, signing and
// verification.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../common/convert.h"
#include "../common/registry.h"
#include "orvane_infer/signing/signing.h"
#include "payload.h"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace orvane;
namespace pl = orvane::py::payload;

// Fills the submodule with thin wrappers around the core signing functions. Each wrapper that
// takes arguments turns them into C++ values first, calls the core, and builds the Python result
// last. Where the core call runs inside without_gil, that order is required, because Python
// objects must not be touched while the lock is released.
void bind_signing(pyb::module_& m) {
  m.doc() = "Ed25519 signing of orvane model bundles.";
  m.attr("SIG_ALG") = signing::SIG_ALG;

  m.def(
      "generate_keypair",
      [](const pyb::object& out_path) {
        // The check comes before the cast because pybind11's std::string cast also accepts bytes,
        // which would otherwise pass as a path. A pathlib.Path is refused here too.
        if (!PyUnicode_Check(out_path.ptr())) {
          throw TypeError("out_path must be a str, not '" +
                          pyb::str(out_path.get_type().attr("__name__")).cast<std::string>() + "'");
        }
        std::string path = out_path.cast<std::string>();
        // The lambda captures only the C++ path and yields a C++ pair; the Python tuple is made
        // once the lock is held again.
        auto pair = py::without_gil([&] { return signing::generate_keypair(path); });
        return pyb::make_tuple(pair.first, pair.second);
      },
      "out_path"_a,
      "Write a fresh Ed25519 key pair: the private key (32 raw bytes, mode 0600) at out_path and the public key "
      "at out_path + '.pub'. Returns (private path, public path).");

  m.def(
      "payload_digest", [](const pyb::handle& payload) { return signing::payload_digest(pl::dict_from_python(payload)); },
      "payload"_a, "The payload digest: 64 lowercase hexadecimal characters.");

  m.def(
      "sign_payload",
      [](const pyb::handle& payload, const pyb::handle& private_key) {
        Dict p = pl::dict_from_python(payload);
        signing::KeyArg key = pl::key_arg(private_key);
        // Signing reads the converted p, and only the new block goes back, so the caller has to
        // attach it to the payload.
        Dict block = py::without_gil([&] { return signing::sign_payload(p, key); });
        return pl::to_python(block);
      },
      "payload"_a, "private_key"_a,
      "A new signature block for the payload; store it under payload['signature'].");

  m.def(
      "verify_payload",
      [](const pyb::handle& payload, const pyb::handle& verify_key) {
        Dict p = pl::dict_from_python(payload);
        signing::KeyArg key = pl::key_arg(verify_key);
        return py::without_gil([&] { return signing::verify_payload(p, key); });
      },
      "payload"_a, "verify_key"_a, "Verify against a pinned public key (raw bytes or key file path); True or raises.");

  m.def(
      "verify_self_signed",
      [](const pyb::handle& payload) {
        Dict p = pl::dict_from_python(payload);
        // The key comes from the payload itself, so success shows that payload and key agree, not
        // who signed. Returning the key lets the caller compare it with one it expects.
        std::string key = py::without_gil([&] { return signing::verify_self_signed(p); });
        // Wrapped as bytes because pybind11 turns a plain std::string into str by decoding UTF-8,
        // which raw key bytes generally fail.
        return pyb::bytes(key);
      },
      "payload"_a, "Verify against the embedded public key; returns that key's 32 bytes or raises.");

  m.def(
      "is_signed", [](const pyb::handle& payload) { return signing::is_signed(pl::dict_from_python(payload)); },
      "payload"_a, "True when the payload carries a non-empty signature block (nothing is verified).");

  m.def(
      "_load_key_bytes", [](const pyb::handle& key) { return pyb::bytes(signing::_load_key_bytes(pl::key_arg(key))); },
      "key"_a);
  m.def(
      "_write_bytes",
      [](const pyb::handle& p, const pyb::handle& data) {
        std::string path = pl::path_text(p);
        // Checked before the file is opened, so a wrong type leaves no empty file.
        if (!py::is_bytes_like(data)) {
          throw TypeError("a bytes-like object is required, not '" +
                          pyb::str(pyb::type::of(data).attr("__name__")).cast<std::string>() + "'");
        }
        // An owned copy, so the write can run without the lock even if another thread changes a
        // bytearray meanwhile.
        std::string bytes = py::bytes_of(data);
        py::without_gil([&] { signing::_write_bytes(path, bytes); });
      },
      "path"_a, "data"_a);
  m.def("_require_crypto", [] { signing::_require_crypto(); });
  m.def("_restrict_to_owner", [](const pyb::handle& p) { return signing::_restrict_to_owner(pl::path_text(p)); },
        "path"_a);
  m.def(
      "_inside_git_worktree",
      [](const pyb::handle& p) -> pyb::object {
        auto repo = signing::_inside_git_worktree(pl::path_text(p));
        // An empty result becomes None; the explicit object type gives both branches one common
        // type.
        return repo ? pyb::object(pyb::str(*repo)) : pyb::none();
      },
      "path"_a);
}

}  // namespace

ORVANE_PY_SUBMODULE("signing", 40, bind_signing)
