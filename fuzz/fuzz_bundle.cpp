// Feeds arbitrary bytes to the bundle reader: loading (format check), the
// signature checks (against a fixed public key, and against the bundle's own
// key), the checks every head gets before a network is built for it (its
// weight file read, its class list and description against the weights it
// holds) and unpacking into a fresh folder inside a fresh parent folder.
//
// After every unpack, finished or refused half way, the harness checks that
// nothing left that folder: the parent holds the folder alone, and the folder
// holds only plain folders and files with one link each, all inside it. A
// breach stops the run with what it found.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "detector/implied_weights.h"
#include "fuzz_files.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/bundle/head_weights.h"
#include "orvane_infer/model/layout.h"
#include "orvane_infer/signing/signing.h"
#include "tensor_bound.h"
#include "weights/weights_file.h"

namespace {

namespace fs = std::filesystem;

// The public half of the key that signed corpus/bundle/signed.pt (the
// private half is derived from a fixed text in fuzz/make_corpus.py).
const unsigned char kPublicKey[32] = {0xad, 0xc9, 0xbf, 0xa6, 0xbb, 0x3e, 0x29, 0x7d, 0xf1, 0x3f, 0xe5,
                                      0x13, 0x66, 0x05, 0xf2, 0x81, 0x79, 0x93, 0xca, 0x3d, 0xf3, 0xd4,
                                      0xca, 0x1a, 0x12, 0xfe, 0xb2, 0x68, 0xee, 0x05, 0x76, 0x24};

void breach(const std::string& what) { orvane::fuzz::harness_failure("unpacking left its folder: " + what); }

// Only `name` in `folder` (or nothing, when `optional`).
void holds_only(const fs::path& folder, const std::string& name, bool optional) {
  std::error_code ec;
  bool seen = false;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename() != name) breach(e.path().string() + " exists");
    seen = true;
  }
  if (ec) breach("cannot list " + folder.string() + ": " + ec.message());
  if (!seen && !optional) breach(folder.string() + " lost " + name);
}

// Every entry under `out`: a plain folder, or a plain file with one link
// whose resolved path lies inside `out`.
void stays_inside(const fs::path& out) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(out, ec))) return;
  const std::string root = fs::canonical(out, ec).string() + "/";
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) breach("cannot stat " + p.string());
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) breach(p.string() + " is neither a folder nor a plain file");
    if (st.st_nlink != 1) breach(p.string() + " has " + std::to_string(st.st_nlink) + " links");
    std::error_code e;
    const std::string real = fs::canonical(p, e).string();
    if (e || real.compare(0, root.size(), root) != 0) breach(p.string() + " resolves to " + real);
  }
  if (ec) breach("cannot walk " + out.string() + ": " + ec.message());
}

// The embedded file `key`, or null.
const std::string* embedded(const orvane::Dict& files, const char* key) {
  const orvane::Value* v = files.find(key);
  const auto* b = v ? v->get_if<orvane::Bytes>() : nullptr;
  return b ? &b->data : nullptr;
}

const orvane::Value* item(const orvane::Value& v, const char* key) {
  const auto* d = v.get_if<orvane::Dict>();
  return d ? d->find(key) : nullptr;
}

// What loading a model does with each head before it builds anything.
void check_heads(const orvane::Dict& payload) {
  using namespace orvane;
  const Value* fv = payload.find("files");
  const Dict* files = fv ? fv->get_if<Dict>() : nullptr;
  if (!files) return;
  for (const char* key : {model::kBboxRel, model::kPolygonYoloRel}) {
    const std::string* data = embedded(*files, key);
    if (!data) continue;
    try {
      const Value ckpt = weights::load_bytes(*data);
      fuzz::check_tensor_bytes(ckpt, data->size());
      const Value* ema = item(ckpt, "ema");
      const Value* record = ema && ema->truthy() ? ema : item(ckpt, "model");
      if (record) detector::check_model_record(*record, key);
    } catch (const Error&) {
    }
  }
  for (const char* key : {model::kPolygonSegRel, model::kKeypointSegRel, model::kPolylineSegRel}) {
    const std::string* data = embedded(*files, key);
    if (!data) continue;
    try {
      const Value ckpt = weights::load_bytes(*data);
      fuzz::check_tensor_bytes(ckpt, data->size());
      const Value* config = item(ckpt, "config");
      const Value* classes = config ? item(*config, "classes") : nullptr;
      const List* list = classes ? classes->get_if<List>() : nullptr;
      const Value* sd = item(ckpt, "state_dict");
      if (list && sd) bundle::check_seg_rows(list->items.size(), *sd, key);
    } catch (const Error&) {
    }
  }
  const std::string* tag = embedded(*files, model::kTagRel);
  const std::string* names = embedded(*files, model::kTagNamesRel);
  if (!tag || !names) return;
  try {
    const Value ckpt = weights::load_bytes(*tag);
    fuzz::check_tensor_bytes(ckpt, tag->size());
    const Value* msd = item(ckpt, "model_state_dict");
    bundle::check_tag_names_text(*names, msd ? *msd : ckpt, model::kTagNamesRel, model::kTagRel);
    const Value list = json::loads(*names);
    const List* l = list.get_if<List>();
    if (!l) return;
    bundle::check_tag_rows(l->items.size(), msd ? *msd : ckpt, model::kTagNamesRel, model::kTagRel);
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::optional<Dict> payload;
  try {
    payload = bundle::load_bundle_bytes(fuzz::bytes_of(data, size), "fuzz.pt");
    fuzz::check_tensor_bytes(Value(*payload), size);
  } catch (const Error&) {
    return 0;
  }
  const auto key = signing::KeyArg::bytes(std::string(reinterpret_cast<const char*>(kPublicKey), sizeof kPublicKey));
  try {
    signing::verify_payload(*payload, key);
  } catch (const Error&) {
  }
  try {
    signing::verify_self_signed(*payload);
  } catch (const Error&) {
  }

  check_heads(*payload);

  const fs::path parent = fuzz::scratch_path("unpack/parent");
  fs::create_directories(parent);
  try {
    bundle::unpack_payload(*payload, (parent / "out").string());
  } catch (const Error&) {
  }
  holds_only(fuzz::scratch_dir(), "unpack", false);
  holds_only(fuzz::scratch_path("unpack"), "parent", false);
  holds_only(parent, "out", true);
  stays_inside(parent / "out");
  fuzz::clear_scratch();
  return 0;
}
