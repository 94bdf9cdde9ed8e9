// OrvaneModel: loading a bundle or run folder, class names and tasks.
#include "orvane_infer/model/model.h"

#include <c10/util/Exception.h>
#include <torch/cuda.h>

#include <algorithm>
#include <unordered_set>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_mapping.h"
#include "common/value_sequence.h"
#include "common/value_texts.h"
#include "detector/yolo.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/bundle/head_weights.h"
#include "orvane_infer/model/model_detail.h"
#include "weights/weights_file.h"

namespace orvane::model {

// ---- Loading ---------------------------------------------------------------

c10::Device _resolve_device(const std::optional<std::string>& device) {
  if (device && !device->empty()) return postprocess::parse_device(*device);
  return torch::cuda::is_available() ? c10::Device(c10::kCUDA) : c10::Device(c10::kCPU);
}

namespace {

const Value& key_of(const Value& v, const char* key) {
  return mapping_item(v, key, "a checkpoint entry is a mapping, not ");
}

// Entries whose key is not a string or whose value is not a tensor are skipped without an error;
// the rest keep their order and are placed on `device`. Only a value that is no mapping at all
// throws.
models::StateDict to_state_dict(const Value& v, const c10::Device& device) {
  const Dict* d = v.get_if<Dict>();
  if (!d) throw TypeError(std::string("a state dict is a mapping, not '") + v.type_name() + "'");
  models::StateDict out;
  out.reserve(d->size());
  for (const auto& [k, t] : d->items) {
    if (!k.is<std::string>() || !t.is<TensorValue>()) continue;
    out.emplace_back(k.as<std::string>(), weights::to_torch(t.as<TensorValue>()).to(device));
  }
  return out;
}

std::vector<std::string> string_list(const Value& v, const char* what) {
  if (auto texts = texts_of_sequence(v)) return *texts;
  throw TypeError(std::string(what) + " must be a list, not '" + v.type_name() + "'");
}

// The thresholds a tag checkpoint stored: one number, or one per tag (a list
// or a tensor). Only the first `n_tags` entries are ever compared, so only
// those are converted.
std::optional<postprocess::TagThresholds> thresholds_of(const Value& v, size_t n_tags) {
  // None means the checkpoint stored no thresholds, which stays distinct from an empty list of
  // them.
  if (v.is_none()) return std::nullopt;
  std::vector<double> out;
  if (const auto* t = v.get_if<TensorValue>()) {
    // `flatten().contiguous()` puts the elements next to each other in memory, which reading
    // through `data_ptr` as a plain array requires. The count is capped on both sides: five stored
    // values with three tags yield three, two stored values yield two.
    at::Tensor x = weights::to_torch(*t).to(at::kDouble).flatten().contiguous();
    out.assign(x.data_ptr<double>(), x.data_ptr<double>() + std::min<int64_t>(x.numel(), n_tags));
    return postprocess::TagThresholds(std::move(out));
  }
  const std::vector<Value>* items = sequence_items(v);
  // A value that is no sequence is converted as one number and handed over as a scalar, not as a
  // list of length one.
  if (!items) return postprocess::TagThresholds(numbers::to_float(v));
  for (size_t i = 0; i < items->size() && i < n_tags; ++i) out.push_back(numbers::to_float((*items)[i]));
  return postprocess::TagThresholds(std::move(out));
}

}  // namespace

// The class list in the config sets the number of output channels, so it is read first, then
// checked against the stored weights, and only then is the network built and filled.
SegSubModel _load_seg(const std::string& path, const c10::Device& device) {
  const Value ckpt = weights::load(path);
  const Value& config = key_of(ckpt, "config");
  SegSubModel out;
  out.classes = string_list(key_of(config, "classes"), "classes");
  out.input_size = numbers::to_int(key_of(config, "input_size"));
  const Value& backbone = key_of(config, "backbone");
  const Value& sd = key_of(ckpt, "state_dict");
  // Runs before the network is constructed, so a class list it refuses costs no network
  // allocation.
  bundle::check_seg_rows(out.classes.size(), sd, path);
  out.network = models::HRNetSegModel(
      backbone.is<std::string>() ? backbone.as<std::string>() : pytext::str(backbone),
      static_cast<int64_t>(out.classes.size()), false);
  // The network moves first and `to_state_dict` puts the tensors on the same device, so both sides
  // of the weight copy live in one place.
  out.network->to(device);
  models::load_state_dict(*out.network, to_state_dict(sd, device), true, "HRNetSegModel");
  // Evaluation mode turns dropout off and makes batch normalisation use its stored statistics, so
  // a result does not depend on what else is in the batch.
  out.network->eval();
  return out;
}

namespace {

// The model folder of `source`: a folder in place, or a bundle file unpacked
// into a new temporary folder that `tmp` then owns.
std::string _materialize(const std::string& source, const std::optional<signing::KeyArg>& verify_key,
                         bool require_signature, std::unique_ptr<detail::TempFolder>& tmp) {
  if (paths::isdir(source)) {
    // Signature options on a folder are an error instead of being ignored; otherwise a caller who
    // asked for verification would get a model that was never verified.
    if (verify_key.has_value() || require_signature) {
      throw RuntimeError(
          "verify_key/require_signature only apply to a bundle file; an already-unpacked directory carries no "
          "signature.");
    }
    return source;
  }
  if (paths::isfile(source)) {
    // Ownership is set up before unpacking starts, so `tmp` already holds the folder if the
    // unpacking throws halfway.
    tmp = std::make_unique<detail::TempFolder>();
    try {
      return bundle::unpack_bundle(source, tmp->path, verify_key, require_signature);
    } catch (...) {
      tmp->remove();  // at once, before the error reaches the caller
      throw;
    }
  }
  throw FileNotFoundError("model source not found: " + source);
}

TagSubModel load_tag(const std::string& ckpt_path, const std::string& names_path, const c10::Device& device,
                     int64_t tag_input_size);

// Every sub-model present under `root`, in slot order.
std::vector<std::pair<std::string, SubModel>> _load_all(const std::string& root, const c10::Device& device,
                                                        int64_t tag_input_size) {
  auto at = [&](const char* rel) { return paths::join(root, rel); };
  std::vector<std::pair<std::string, SubModel>> out;
  // Before each head: reading and placing a head's weights takes a while.
  check_interrupt();
  if (paths::exists(at(kBboxRel))) out.emplace_back("bbox", std::make_shared<detector::YOLO>(at(kBboxRel)));
  check_interrupt();
  // The segmentation checkpoint wins: when both polygon files exist the YOLO one is not loaded, so
  // a model holds either "polygon_seg" or "polygon", never both.
  if (paths::exists(at(kPolygonSegRel))) {
    out.emplace_back("polygon_seg", _load_seg(at(kPolygonSegRel), device));
  } else if (paths::exists(at(kPolygonYoloRel))) {
    out.emplace_back("polygon", std::make_shared<detector::YOLO>(at(kPolygonYoloRel)));
  }
  check_interrupt();
  if (paths::exists(at(kKeypointSegRel))) out.emplace_back("keypoint_seg", _load_seg(at(kKeypointSegRel), device));
  check_interrupt();
  if (paths::exists(at(kPolylineSegRel))) out.emplace_back("polyline_seg", _load_seg(at(kPolylineSegRel), device));
  check_interrupt();
  // The tag names come from the sidecar only: without both files no tag head.
  if (paths::exists(at(kTagRel)) && paths::exists(at(kTagNamesRel))) {
    out.emplace_back("tag", load_tag(at(kTagRel), at(kTagNamesRel), device, tag_input_size));
  }
  if (out.empty()) {
    throw RuntimeError("No orvane sub-models found under " + root +
                       ". Expected a bundle produced by training (orvane_model.pt) or its unpacked folder.");
  }
  return out;
}

TagSubModel load_tag(const std::string& ckpt_path, const std::string& names_path, const c10::Device& device,
                     int64_t tag_input_size) {
  TagSubModel tag;
  const std::string names_text = files::read_file(names_path);
  const Value ckpt = weights::load(ckpt_path);
  const Dict* d = ckpt.get_if<Dict>();
  if (!d) throw TypeError("tag checkpoint " + ckpt_path + " is not a mapping");
  // The weights sit either under "model_state_dict" or directly at the top level of the
  // checkpoint; each later use picks between the two with the same expression.
  const Value* msd = d->find("model_state_dict");
  // The names are counted against the stored rows before they are parsed:
  // a list far longer than the classifier is refused at the cost of reading it.
  bundle::check_tag_names_text(names_text, msd ? *msd : ckpt, names_path, ckpt_path);
  const Value names = json::loads(names_text);
  const List* list = names.get_if<List>();
  if (!list) throw TypeError("tag names file " + names_path + " holds no list");
  // An entry that is not a string is turned into its text, so a JSON number 7 becomes the tag name
  // "7". Position matters, since name i belongs to logit i.
  for (const Value& n : list->items) tag.names.push_back(n.is<std::string>() ? n.as<std::string>() : pytext::str(n));
  // Repeats the row check with the parsed count, the number that actually sizes the classifier
  // below.
  bundle::check_tag_rows(tag.names.size(), msd ? *msd : ckpt, names_path, ckpt_path);
  tag.network = models::TagClassifier(static_cast<int64_t>(tag.names.size()), false);
  tag.network->to(device);
  models::load_state_dict(*tag.network, to_state_dict(msd ? *msd : ckpt, device), true, "TagClassifier");
  tag.network->eval();
  const Value* size = d->find("input_size");
  tag.input_size = tag_input_size;
  // The checkpoint's own size wins over the caller's, but a missing, None or zero entry keeps
  // `tag_input_size`: a stored 0 with the default options gives 640.
  if (size && !size->is_none() && size->truthy()) tag.input_size = numbers::to_int(*size);
  if (const Value* th = d->find("thresholds")) tag.thresholds = thresholds_of(*th, tag.names.size());
  return tag;
}

}  // namespace

// The steps depend on each other: loading needs the device and the root, and the colour map needs
// the loaded heads, because `class_names()` reads `models`. If a step throws, the members built so
// far are destroyed, including the owner of the temporary folder.
OrvaneModel::OrvaneModel(const std::string& source, const ModelOptions& o)
    : Knobs(o), verify_key(o.verify_key), require_signature(o.require_signature) {
  device = _resolve_device(o.device);
  // Absolute now: a later change of working folder does not move them.
  files.source = paths::abspath(source);
  // Only a key given as a path names a file to record; for other kinds `files.verify_key` stays
  // empty.
  if (verify_key && verify_key->kind == signing::KeyArg::Kind::Path && verify_key->truthy()) {
    files.verify_key = paths::abspath(verify_key->value);
  }
  root = _materialize(source, verify_key, require_signature, tmp_cleanup_);
  models = _load_all(root, device, tag_input_size);
  color_map = draw::color_map_for(class_names());
}

// Defined here because model.h only declares `TempFolder`, and deleting it through the
// `unique_ptr` needs the complete type.
OrvaneModel::~OrvaneModel() = default;

std::string OrvaneModel::temp_folder() const { return tmp_cleanup_ ? tmp_cleanup_->path : std::string(); }

// ---- Class names and tasks ---------------------------------------------------

const SubModel* OrvaneModel::find(const std::string& slot) const {
  // A linear scan is enough for at most five slots. The returned pointer refers into `models`, so
  // it is valid only while that vector is left unchanged.
  for (const auto& [k, v] : models) {
    if (k == slot) return &v;
  }
  return nullptr;
}

std::vector<std::string> OrvaneModel::_yolo_names(const std::string& key) const {
  const SubModel* m = find(key);
  // A slot that is absent and a slot that holds another kind of head give the same KeyError.
  if (!m || !std::holds_alternative<DetectorModel>(*m)) throw KeyError(key);
  std::vector<std::string> out;
  for (const auto& [id, name] : std::get<DetectorModel>(*m)->names()) out.push_back(name);  // ascending ids
  return out;
}

// Merges the labels of all heads, each kept at its first appearance: bbox names cat, dog and tag
// names dog, red give cat, dog, red. The slot order below therefore fixes the order of the result,
// which also feeds the colour map.
std::vector<std::string> OrvaneModel::class_names() const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::vector<std::string>& labels) {
    for (const std::string& l : labels) {
      if (seen.insert(l).second) out.push_back(l);
    }
  };
  for (const char* slot : {"bbox", "polygon"}) {
    // The lookup comes first because `_yolo_names` throws for an absent slot.
    if (find(slot)) add(_yolo_names(slot));
  }
  for (const char* slot : {"polygon_seg", "keypoint_seg", "polyline_seg"}) {
    // `std::get` relies on `_load_all` storing a `SegSubModel` under these three names; another
    // type there would throw `std::bad_variant_access`.
    if (const SubModel* m = find(slot)) add(std::get<SegSubModel>(*m).classes);
  }
  if (const SubModel* m = find("tag")) add(std::get<TagSubModel>(*m).names);
  return out;
}

std::vector<std::string> OrvaneModel::tasks() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : models) out.push_back(k);
  // Sorts the copied slot names, leaving `models` in load order: bbox, polygon_seg, keypoint_seg
  // is returned as bbox, keypoint_seg, polygon_seg.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvane::model
