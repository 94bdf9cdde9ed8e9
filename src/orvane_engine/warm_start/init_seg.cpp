// Warm start of the segmentation heads (keypoint, polygon, polyline) and of
// the tag head: the base bundle's checkpoint carried into a network built for
// this run's classes, or a fresh network with the reason recorded.
#include <ATen/ATen.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_mapping.h"
#include "common/value_sequence.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_engine/warm_start/warm_start_detail.h"
#include "orvane_infer/bundle/head_weights.h"
#include "orvane_infer/model/layout.h"
#include "weights/weights_file.h"

namespace orvane::warm_start {

namespace {

// ckpt.get(key): None when absent (or when ckpt is no mapping).
Value get(const Value& mapping, const char* key) {
  const Dict* d = mapping.get_if<Dict>();
  if (!d) return Value();
  const Value* v = d->find(key);
  return v ? *v : Value();
}

// list(value) of class names.
std::vector<std::string> names_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& x : require_sequence(v, "class names must be a list, not ")) {
    if (!x.is<std::string>()) throw TypeError(std::string("class names must be texts, found ") + x.type_name());
    out.push_back(x.as<std::string>());
  }
  return out;
}

// float(x) rounded to 4 places, or None for a missing metric.
Value metric(const Value& v) {
  if (v.is_none()) return Value();
  // A one-element tensor converts as the host's float() takes it.
  const double x = v.is<TensorValue>() ? weights::to_torch(v.as<TensorValue>()).item<double>() : numbers::to_float(v);
  return Value(pytext::round(x, 4));
}

Dict base_summary(const Value& ckpt, const char* metric_key, const char* name) {
  Dict d;
  d.set(Value("epoch"), get(ckpt, "epoch"));
  d.set(Value(name), metric(get(ckpt, metric_key)));
  return d;
}

// The names of the sidecar `path`, counted against the stored classifier
// `weights` (of the checkpoint `ckpt_path`) before they are parsed.
std::vector<std::string> sidecar_names(const std::string& path, const Value& weights, const std::string& ckpt_path) {
  const std::string text = files::read_file(path);
  bundle::check_tag_names_text(text, weights, path, ckpt_path);
  return names_of(json::loads(text));
}

// What one family member needs to know: how to build, where to look, how to
// read the base classes and weights and what to record.
template <typename Net>
struct Family {
  std::string head;
  std::string rel;
  std::optional<std::string> alt_rel;
  std::string alt_reason;
  std::function<Net(int64_t, bool)> make;
  // Base classes and weights from the checkpoint; may raise Incompatible.
  // The list is checked against the weights that carry it before any
  // network is built for it.
  std::function<std::pair<std::vector<std::string>, OldState>(const Value& ckpt, const std::string& path)> read;
  std::string architecture;
  const char* metric_key;
  const char* metric_name;
};

template <typename Net>
Net init_family(const Family<Net>& fam, const std::vector<std::string>& classes, bool pretrained,
                const std::string& save_dir, const LogFn& log_fn) {
  const auto nc = static_cast<int64_t>(classes.size());
  const auto path = _locate(fam.head, fam.rel, save_dir, log_fn, fam.alt_rel, fam.alt_reason);
  if (!path) return fam.make(nc, pretrained);

  Builder build = [&fam](int64_t n) -> std::shared_ptr<torch::nn::Module> { return fam.make(n, false).ptr(); };
  Value ckpt;
  std::vector<std::string> old_classes;
  Net net{nullptr};
  TensorCounts counts;
  try {
    ckpt = weights::load(*path);
    auto [base_classes, old_state] = fam.read(ckpt, *path);
    old_classes = std::move(base_classes);
    net = fam.make(nc, false);
    counts = transfer(*net, old_state, old_classes, classes, build);
  } catch (const Incompatible& e) {
    _scratch(fam.head, save_dir, log_fn, e.what());
    return fam.make(nc, pretrained);
  } catch (const std::exception& e) {
    _scratch(fam.head, save_dir, log_fn, unusable_reason(e));
    return fam.make(nc, pretrained);
  }
  _started(fam.head, save_dir, log_fn, _rel(*path), fam.architecture, old_classes, classes, counts,
           base_summary(ckpt, fam.metric_key, fam.metric_name));
  return net;
}

}  // namespace

models::HRNetSegModel init_seg(const std::string& head, const std::string& backbone,
                               const std::vector<std::string>& classes, bool pretrained,
                               const std::string& save_dir, const LogFn& log_fn) {
  const auto rel = rel_of(kSegRel, head);
  if (!rel) throw KeyError(head);
  Family<models::HRNetSegModel> fam;
  fam.head = head;
  fam.rel = *rel;
  fam.alt_rel = rel_of(kYoloRel, head);
  fam.alt_reason = kSegAltReason;
  fam.make = [&backbone, &log_fn](int64_t n, bool pre) { return models::HRNetSegModel(backbone, n, pre, log_fn); };
  fam.read = [&](const Value& ckpt, const std::string& path) {
    const Value& cfg = mapping_item(ckpt, "config");
    std::vector<std::string> base_classes = names_of(mapping_item(cfg, "classes"));
    bundle::check_seg_rows(base_classes.size(), mapping_item(ckpt, "state_dict"), path);
    const Value stored = get(cfg, "backbone");
    if (!(stored.is<std::string>() && stored.as<std::string>() == backbone))
      throw Incompatible("the base bundle's " + head + " model is " + pytext::str(stored) +
                         " but this run is configured for " + backbone);
    return std::make_pair(std::move(base_classes), old_state_of(mapping_item(ckpt, "state_dict")));
  };
  fam.architecture = backbone;
  fam.metric_key = "best_miou";
  fam.metric_name = "mIoU";
  return init_family(fam, classes, pretrained, save_dir, log_fn);
}

models::TagClassifier init_tag(const std::vector<std::string>& tag_names, bool pretrained,
                               const std::string& save_dir, const LogFn& log_fn) {
  Family<models::TagClassifier> fam;
  fam.head = "tag";
  fam.rel = model::kTagRel;
  fam.make = [&log_fn](int64_t n, bool pre) { return models::TagClassifier(n, pre, log_fn); };
  fam.read = [](const Value& ckpt, const std::string& path) {
    const Value stored = get(ckpt, "tag_names");
    const std::string sidecar = paths::join(base_dir(), model::kTagNamesRel);
    const Value weights = get(ckpt, "model_state_dict");
    std::vector<std::string> base_names =
        stored.truthy() ? names_of(stored) : sidecar_names(sidecar, weights.is_none() ? ckpt : weights, path);
    bundle::check_tag_rows(base_names.size(), weights.is_none() ? ckpt : weights,
                           stored.truthy() ? path + " (tag_names)" : sidecar, path);
    return std::make_pair(std::move(base_names), old_state_of(weights.is_none() ? ckpt : weights));
  };
  fam.architecture = "efficientnet_b0";
  fam.metric_key = "val_f1";
  fam.metric_name = "f1";
  return init_family(fam, tag_names, pretrained, save_dir, log_fn);
}

}  // namespace orvane::warm_start
