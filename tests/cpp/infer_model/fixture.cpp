/*
 * Builds small networks from a RunSpec, saves them as checkpoints where the run layout expects
 * them, and packs the result into a bundle. write_run_folder seeds the generator and calls one
 * writer per enabled head; each writer builds its network, overwrites the weights if asked, and
 * saves. write_bundle_of builds no networks: it derives the head paths from the same flags, so it
 * has to run after write_run_folder with the same root and spec.
 */
#include "fixture.h"

#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "common/value.h"
#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/model.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/model/layout.h"
#include "orvane_infer/models/models.h"
#include "weights/weights_file.h"

namespace fs = std::filesystem;
using namespace orvane;

namespace infer_fixture {

namespace {

// Keeps the entries in the order models::state_dict yields them and marks the dictionary as
// ordered. contiguous() copies a tensor only if its memory is not already in dense row order.
Dict state_dict_value(const torch::nn::Module& m) {
  Dict sd;
  sd.ordered_dict = true;
  for (const auto& [k, t] : models::state_dict(m)) sd.set(Value(k), Value(weights::from_torch(t.contiguous())));
  return sd;
}

// Touches parameters only; buffers such as normalisation statistics keep their values. The guard
// is needed because autograd rejects in-place writes to leaf tensors that require gradients.
void zero_all(torch::nn::Module& m) {
  at::NoGradGuard ng;
  for (auto& p : m.parameters()) p.zero_();
}

List text_list(const std::vector<std::string>& xs) {
  List l;
  for (const auto& x : xs) l.items.emplace_back(x);
  return l;
}

void write_seg(const fs::path& path, const std::vector<std::string>& classes, int64_t input_size, bool fixed,
               const std::vector<float>& logits) {
  models::HRNetSegModel net("hrnet_w18", static_cast<int64_t>(classes.size()), false);
  if (fixed) {
    zero_all(*net);
    at::NoGradGuard ng;
    // With every weight zero, the classifier's output for a class is its bias alone, so {5, -5}
    // gives 5 for the first class and -5 for the second at each pixel. at() throws if there are
    // fewer logits than classes.
    for (size_t c = 0; c < classes.size(); ++c) net->classifier->bias[static_cast<int64_t>(c)].fill_(logits.at(c));
  }
  Dict config;
  config.set("backbone", "hrnet_w18");
  config.set("classes", text_list(classes));
  config.set("input_size", Value(input_size));
  Dict ckpt;
  ckpt.set("config", Value(std::move(config)));
  ckpt.set("state_dict", Value(state_dict_value(*net)));
  ckpt.set("num_classes", Value(static_cast<int64_t>(classes.size())));
  ckpt.set("best_miou", Value(0.5));
  ckpt.set("epoch", Value(int64_t{1}));
  fs::create_directories(path.parent_path());
  weights::save(Value(std::move(ckpt)), path.string());
}

void write_tag(const fs::path& dir, const RunSpec& spec) {
  models::TagClassifier net(static_cast<int64_t>(spec.tag_names.size()), false);
  if (spec.fixed) {
    zero_all(*net);
    at::NoGradGuard ng;
    // The last layer whose bias has one entry per tag carries the logits.
    at::Tensor bias;
    // Each match replaces the one before, so the last one in state-dict order wins. The later fill
    // relies on these tensors sharing memory with the network; copies would leave its bias at
    // zero.
    for (auto& [k, t] : models::state_dict(*net)) {
      if (k.rfind("head.", 0) == 0 && k.size() > 5 && k.substr(k.size() - 5) == ".bias" &&
          t.dim() == 1 && t.size(0) == static_cast<int64_t>(spec.tag_names.size())) {
        bias = t;
      }
    }
    for (size_t i = 0; i < spec.tag_names.size(); ++i) bias[static_cast<int64_t>(i)].fill_(spec.tag_logits.at(i));
  }
  Dict ckpt;
  ckpt.set("model_state_dict", Value(state_dict_value(*net)));
  ckpt.set("input_size", Value(spec.tag_input));
  // The key is left out entirely when no thresholds are given, so checkpoints both with and
  // without it can be made.
  if (spec.tag_thresholds) {
    List th;
    for (double t : *spec.tag_thresholds) th.items.emplace_back(t);
    ckpt.set("thresholds", Value(std::move(th)));
  }
  fs::create_directories(dir);
  weights::save(Value(std::move(ckpt)), (dir / "best.pt").string());
  // The names form a JSON array in the same order as the logits and thresholds, since position is
  // what links a name to its output.
  std::ofstream f(dir / model::TAG_NAMES_NAME, std::ios::binary);
  f << "[";
  for (size_t i = 0; i < spec.tag_names.size(); ++i) f << (i ? ", " : "") << "\"" << spec.tag_names[i] << "\"";
  f << "]";
}

void write_detector(const fs::path& path, const std::vector<std::string>& names, bool segment, const RunSpec& spec) {
  auto m = detector::build_model(detector::load_description(segment ? "yolov8n-seg.yaml" : "yolov8n.yaml"),
                                 static_cast<int64_t>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) m->names[static_cast<int64_t>(i)] = names[i];
  if (spec.fixed) {
    zero_all(*m);
    at::NoGradGuard ng;
    for (auto& [k, t] : detector::state_dict(*m)) {
      // These are the final biases of the class branch. With zero weights each class logit is -20,
      // a sigmoid score of about 0.000000002, so no detection passes a usual threshold.
      if (k.find(".cv3.") != std::string::npos && k.size() > 7 && k.substr(k.size() - 7) == ".2.bias") t.fill_(-20.0);
    }
  }
  // Runs after the fixed weights are set, so NaN wins where both apply.
  if (!spec.detector_nan.empty()) {
    at::NoGradGuard ng;
    for (auto& [k, t] : detector::state_dict(*m)) {
      // Integer entries, such as batch counters, cannot hold NaN.
      if (!t.is_floating_point()) continue;
      for (const auto& part : spec.detector_nan) {
        // An empty text is found at position 0 of every key, which is how it selects all entries.
        if (k.find(part) != std::string::npos) t.fill_(std::numeric_limits<float>::quiet_NaN());
      }
    }
  }
  Dict args;
  args.set("imgsz", Value(int64_t{64}));
  args.set("task", segment ? "segment" : "detect");
  detector::CheckpointParts parts;
  parts.epoch = 1;
  // A bare pointer: m keeps ownership and has to stay alive until the checkpoint has been made.
  parts.model = m.get();
  parts.train_args = args;
  parts.half = false;
  fs::create_directories(path.parent_path());
  detector::save_checkpoint(detector::make_checkpoint(parts), path.string());
}

}  // namespace

void write_run_folder(const std::string& root_text, const RunSpec& spec) {
  const fs::path root(root_text);
  fs::create_directories(root);
  // Seeding once, before any network is built, makes random weights repeatable for a given spec.
  // The heads draw from one stream in turn, so switching off an earlier head can change the
  // weights of later ones.
  at::manual_seed(static_cast<int64_t>(spec.seed));
  if (spec.bbox) write_detector(root / model::kBboxRel, spec.bbox_names, false, spec);
  // polygon_seg takes precedence and is on by default, so setting polygon_yolo alone has no
  // effect. write_bundle_of repeats the same choice; if the two differed, the bundle would name a
  // file that was not written.
  if (spec.polygon_seg) {
    write_seg(root / model::kPolygonSegRel, spec.polygon_classes, spec.seg_input, spec.fixed, spec.polygon_logits);
  } else if (spec.polygon_yolo) {
    write_detector(root / model::kPolygonYoloRel, spec.polygon_classes, true, spec);
  }
  if (spec.keypoint) {
    write_seg(root / model::kKeypointSegRel, spec.keypoint_classes, spec.seg_input, spec.fixed, spec.keypoint_logits);
  }
  if (spec.polyline) {
    write_seg(root / model::kPolylineSegRel, spec.polyline_classes, spec.seg_input, spec.fixed, spec.polyline_logits);
  }
  if (spec.tag) write_tag(root / model::TAG_DIR, spec);
}

std::string write_bundle_of(const std::string& root_text, const RunSpec& spec, const std::string& name,
                            const std::string& sign_key) {
  const fs::path root(root_text);
  bundle::HeadResults heads;
  std::vector<std::string> present;
  // Fills both lists together, so the declared types match the heads that are packed.
  auto add = [&](const char* type, const char* rel) {
    heads.emplace_back(type, (root / rel).string());
    present.push_back(type);
  };
  if (spec.bbox) add("bbox", model::kBboxRel);
  if (spec.polygon_seg) add("polygon", model::kPolygonSegRel);
  else if (spec.polygon_yolo) add("polygon", model::kPolygonYoloRel);
  if (spec.keypoint) add("keypoint", model::kKeypointSegRel);
  if (spec.polyline) add("polyline", model::kPolylineSegRel);
  if (spec.tag) add("tag", model::kTagRel);
  bundle::WriteOptions o;
  o.present_types = present;
  o.log_fn = [](const std::string&) {};
  o.bundle_name = Value(name);
  if (!sign_key.empty()) o.sign_key = signing::KeyArg::path(sign_key);
  return *bundle::write_bundle(root_text, heads, o);
}

}  // namespace infer_fixture
