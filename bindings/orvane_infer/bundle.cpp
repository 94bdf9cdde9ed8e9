// orvane_infer.bundle: write, load, unpack and inspect model bundles.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../common/cli_main.h"
#include "../common/convert.h"
#include "../common/registry.h"
#include "common/argparse.h"
#include "orvane_infer/bundle/bundle.h"
#include "payload.h"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace orvane;
namespace pl = orvane::py::payload;
using py::truthy;

// No value becomes None, while an empty text stays a str, so Python callers can tell the two
// apart.
pyb::object optional_text(const std::optional<std::string>& s) {
  return s ? pyb::object(pyb::str(*s)) : pyb::none();
}

void bind_bundle(pyb::module_& m) {
  m.doc() = "The orvane model bundle: one file holding every trained head of a run.";
  m.attr("BUNDLE_NAME") = bundle::BUNDLE_NAME;
  m.attr("BUNDLE_FORMAT") = bundle::BUNDLE_FORMAT;
  // A tuple compares number by number in Python: (2, 10, 0) is above (2, 9, 1), whereas the text
  // "2.10.0" sorts below "2.9.1".
  m.attr("_MIN_SAFE_TORCH") =
      pyb::make_tuple(bundle::kMinSafeTorch[0], bundle::kMinSafeTorch[1], bundle::kMinSafeTorch[2]);
  pyb::list sidecars;
  for (const char* name : bundle::kSidecarNames) sidecars.append(name);
  m.attr("_SIDECAR_NAMES") = sidecars;

  // The name goes through from_python and not through a str argument, so values that are not text
  // reach the core's check as well. None comes back when the core yields no name.
  m.def(
      "_clean_bundle_name",
      [](const pyb::handle& name) { return optional_text(bundle::_clean_bundle_name(pl::from_python(name))); },
      "name"_a);
  m.def(
      "_relkey", [](const pyb::handle& path, const pyb::handle& root) {
        return bundle::_relkey(pl::path_text(path), pl::path_text(root));
      },
      "path"_a, "root"_a);
  // Takes the same arguments as _relkey, but may give None where _relkey always gives a text.
  m.def(
      "_inside_key",
      [](const pyb::handle& path, const pyb::handle& root) {
        return optional_text(bundle::_inside_key(pl::path_text(path), pl::path_text(root)));
      },
      "path"_a, "root"_a);
  m.def("_kind_for", &bundle::_kind_for, "relpath"_a);

  m.def(
      "write_bundle",
      [](const pyb::handle& save_dir, const pyb::handle& results, const pyb::handle& present_types,
         const pyb::handle& dataset_format, const pyb::handle& log_fn, const pyb::handle& sign_key,
         const pyb::handle& bundle_name, const pyb::handle& train_meta) -> pyb::object {
        // From here to the call of write_bundle each Python argument is turned into a C++ value,
        // since none of them may be touched once the GIL is released.
        const std::string dir = pl::path_text(save_dir);
        bundle::HeadResults heads;
        // None and an empty mapping both leave heads empty and go on to write_bundle, which
        // decides what that means.
        if (!results.is_none() && pyb::len(results) > 0) {
          for (auto kv : results.attr("items")()) {
            auto pair = kv.cast<pyb::tuple>();
            pyb::object path = pair[1];
            // A head whose path is None or otherwise false is kept with an empty path and not
            // dropped: {"bbox": None} gives the single entry ("bbox", "").
            heads.emplace_back(pyb::str(pair[0]).cast<std::string>(),
                               path.is_none() || !truthy(path) ? std::string() : pl::path_text(path));
          }
        }
        bundle::WriteOptions opt;
        if (!present_types.is_none()) {
          for (auto t : present_types) {
            // Other types are refused and not turned into text, so 1 raises TypeError instead of
            // becoming "1". The cast alone would not be enough, as it also accepts bytes.
            if (!PyUnicode_Check(t.ptr())) throw TypeError("present_types holds annotation type names (str)");
            opt.present_types.push_back(t.cast<std::string>());
          }
        }
        // str() is applied, so any object is taken by its text form; None leaves the option at its
        // default.
        if (!dataset_format.is_none()) opt.dataset_format = pyb::str(dataset_format).cast<std::string>();
        opt.log_fn = py::to_log_fn(pyb::reinterpret_borrow<pyb::object>(log_fn));
        // A key that is false in Python counts as no key, and opt.sign_key stays unset.
        if (!sign_key.is_none() && truthy(sign_key)) opt.sign_key = pl::key_arg(sign_key);
        opt.bundle_name = pl::from_python(bundle_name);
        // A false value such as {} or [] is passed over here, before the type check, and raises
        // nothing.
        if (!train_meta.is_none() && truthy(train_meta)) {
          Value meta = pl::from_python(train_meta);
          // The test looks at the converted value, so what counts as a mapping is whatever
          // from_python turns into a Dict.
          if (!meta.is<Dict>()) throw TypeError("train_meta must be a mapping");
          opt.train_meta = std::move(meta.as<Dict>());
        }
        // The whole write runs without the GIL, on the values gathered above. The result is an
        // optional path, and no value becomes None.
        auto path = py::without_gil([&] { return bundle::write_bundle(dir, heads, opt); });
        return optional_text(path);
      },
      "save_dir"_a, "results"_a, "present_types"_a = pyb::none(), "dataset_format"_a = pyb::none(),
      "log_fn"_a = pyb::none(), "sign_key"_a = pyb::none(), "bundle_name"_a = pyb::none(),
      "train_meta"_a = pyb::none(),
      "Pack every head's best checkpoint (and its class sidecars) into one bundle file inside save_dir, signed "
      "when sign_key is given. Returns the bundle path, or None when there was nothing to bundle.");

  m.def("_assert_safe_loader", &bundle::_assert_safe_loader);

  m.def(
      "load_bundle",
      [](const pyb::handle& bundle_path, const pyb::handle& verify_key, const pyb::handle& require_signature) {
        const std::string path = pl::path_text(bundle_path);
        auto key = pl::optional_key(verify_key);
        // Taken by its truth value, so 1 works as True and None as False.
        const bool require = truthy(require_signature);
        // The payload stays a C++ Dict until the GIL is held again; only then can to_python build
        // Python objects from it.
        Dict payload = py::without_gil([&] { return bundle::load_bundle(path, key, require); });
        return pl::to_python(payload);
      },
      "bundle_path"_a, "verify_key"_a = pyb::none(), "require_signature"_a = false,
      "Read a bundle (weights only), check its format and, when asked, verify its signature: against verify_key "
      "when given, else against its own signature when require_signature. Returns the payload dict.");

  m.def(
      "unpack_payload",
      [](const pyb::handle& payload, const pyb::object& into_dir) {
        // Both arguments are converted before the GIL is released, so a bad payload or folder
        // fails before any file is written.
        Dict p = pl::dict_from_python(payload);
        const std::string dir = pl::path_text(into_dir);
        py::without_gil([&] { bundle::unpack_payload(p, dir); });
        // The caller's own object goes back and not the converted text, so a pathlib.Path comes
        // back as the same Path.
        return into_dir;
      },
      "payload"_a, "into_dir"_a, "Write every embedded file under into_dir; returns into_dir.");

  m.def(
      "unpack_bundle",
      [](const pyb::handle& bundle_path, const pyb::object& into_dir, const pyb::handle& verify_key,
         const pyb::handle& require_signature) {
        const std::string path = pl::path_text(bundle_path);
        const std::string dir = pl::path_text(into_dir);
        // The key and the flag are read just as in load_bundle, so the same arguments ask for the
        // same check in both functions.
        auto key = pl::optional_key(verify_key);
        const bool require = truthy(require_signature);
        py::without_gil([&] { bundle::unpack_bundle(path, dir, key, require); });
        return into_dir;
      },
      "bundle_path"_a, "into_dir"_a, "verify_key"_a = pyb::none(), "require_signature"_a = false,
      "load_bundle, then write every embedded file under into_dir; returns into_dir.");

  m.def(
      "_safe_dest",
      [](const pyb::handle& into_dir, const pyb::handle& rel) {
        // The cast below would also accept bytes, so only a true str is let through. into_dir has
        // no such check because path_text converts it.
        if (!PyUnicode_Check(rel.ptr())) throw TypeError("bundle key must be str");
        return bundle::_safe_dest(pl::path_text(into_dir), rel.cast<std::string>());
      },
      "into_dir"_a, "rel"_a);

  m.def(
      "_cli",
      [](const pyb::handle& argv) {
        // sys.argv is used here for the program name only; the arguments come from
        // cli_arguments(argv), so passing argv does not change the name shown.
        pyb::list full(pyb::module_::import("sys").attr("argv"));
        const std::vector<std::string> args = py::cli_arguments(argv);
        std::string prog = "orvane-bundle";
        // sys.argv can be empty in an embedded interpreter, and the default name is then kept.
        // Otherwise "/usr/bin/orvane-bundle" is shown as "orvane-bundle".
        if (pyb::len(full) > 0) {
          prog = pyb::module_::import("os.path").attr("basename")(full[0]).cast<std::string>();
        }
        try {
          bundle::_cli(args, prog);
        } catch (const ArgparseExit& e) {
          // The exit request becomes a Python SystemExit with the same status, so status 2 raises
          // SystemExit(2), which a caller can catch. The error must be set before the throw,
          // because error_already_set picks up the pending Python error when it is constructed.
          PyErr_SetObject(PyExc_SystemExit, pyb::int_(e.status).ptr());
          throw pyb::error_already_set();
        }
      },
      "argv"_a = pyb::none(), "The bundle inspector: summary, --list, --unpack, --into.");
}

}  // namespace

ORVANE_PY_SUBMODULE("bundle", 40, bind_bundle)
