// Settings, the checkpoint loader and one image's chains.
#include <ATen/core/grad_mode.h>
#include <torch/cuda.h>

#include <algorithm>

#include <opencv2/core.hpp>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_texts.h"
#include "common/value_mapping.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/config/knob_limits.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "orvane_infer/bundle/head_weights.h"

namespace orvane::test_polyline_seg {

namespace {

// The host's str() of a knob that should hold text.
std::string text_knob(const char* name) {
  const Value v = config::get(name);
  return v.is<std::string>() ? v.as<std::string>() : pytext::str(v);
}

// A value that yields no list of texts becomes a TypeError naming the kind that was found, so a
// malformed checkpoint fails here and not while the network is built.
std::vector<std::string> class_names(const Value& v) {
  if (auto texts = texts_of_sequence(v)) return *texts;
  throw TypeError(std::string("'classes' of the checkpoint config must be a list, not '") + v.type_name() + "'");
}

}  // namespace

// The remainder keeps the index inside the first twelve colours, so class 12 shares the colour of
// class 0.
draw::Color palette_color(size_t class_index) { return draw::kPalette[class_index % kPaletteSize]; }

Settings settings_from_config() {
  Settings s;
  s.model_path = paths::join(text_knob("POLYLINE_SAVE_DIR"), "best_seg.pt");
  s.images_dir = text_knob("IMG_DIR");
  s.output_dir = paths::join(text_knob("SAVE_DIR"), "polyline_seg_test");
  // The knob is read once, so that the number used for comparing and the text shown in the banner
  // come from the same value.
  const Value thresh = config::get_typed("POLY_SEG_THRESH");
  s.score_thresh = numbers::to_float(thresh);  // the knob's kind: an int or a float
  s.score_thresh_text = pytext::str(thresh);
  s.device = text_knob("DEVICE");
  return s;
}

// The local static is filled at the first call; if reading the configuration throws, nothing is
// stored and the next call tries again. The reference is mutable, so a value assigned by the host
// is seen by later calls of _infer_image.
Settings& settings() {
  static Settings s = settings_from_config();
  return s;
}

// The comparison is exact: "CUDA" or "cuda:0" selects the CPU, as does "cuda" without a usable
// GPU, and neither case raises an error.
c10::Device choose_device(const std::string& configured) {
  if (configured == "cuda" && torch::cuda::is_available()) return c10::Device(c10::kCUDA);
  return c10::Device(c10::kCPU);
}

LoadedModel load_seg_model(const std::string& model_path, const c10::Device& device) {
  if (!paths::exists(model_path)) throw FileNotFoundError("Model not found: " + model_path);
  // The pointers found below lead into this value, so it has to stay alive until the weights have
  // been loaded from it.
  const Value ckpt = training_utils::read_checkpoint(model_path);
  const Dict& top = ckpt.as<Dict>();
  const Value* cfg_value = top.find("config");
  const Value* sd = top.find("state_dict");
  if (!cfg_value || !sd) {
    throw RuntimeError("Checkpoint at " + model_path +
                       " is missing 'config' or 'state_dict' keys — was it saved by train_polyline_seg?");
  }
  const Dict* cfg = cfg_value->get_if<Dict>();
  if (!cfg) {
    throw TypeError(std::string("'config' of the checkpoint must be a mapping, not '") + cfg_value->type_name() + "'");
  }
  const Value& backbone_value = mapping_item(*cfg, "backbone");
  const std::string backbone =
      backbone_value.is<std::string>() ? backbone_value.as<std::string>() : pytext::str(backbone_value);
  LoadedModel out;
  out.classes = class_names(mapping_item(*cfg, "classes"));
  out.input_size = numbers::to_int(mapping_item(*cfg, "input_size"));
  // This key alone is optional, hence find() in place of mapping_item(), which raises for a
  // missing key. The thickness is only printed by print_model; the tracing does not use it.
  const Value* thick = cfg->find("mask_thickness");
  out.mask_thick = thick ? numbers::to_int(*thick) : config::get_int("POLY_SEG_MASK_THICKNESS");

  // The class list must fit the stored classifier before a network is built for it.
  bundle::check_seg_rows(out.classes.size(), *sd, model_path);
  // No pretrained weights: the checkpoint supplies every one.
  out.model = models::HRNetSegModel(backbone, static_cast<int64_t>(out.classes.size()), false);
  out.model->to(device);
  models::load_state_dict(*out.model, training_utils::to_state_dict(*sd), true, "HRNetSegModel");
  // Evaluation mode makes batch normalisation use its stored statistics and switches dropout off.
  // In training mode the result for an image would depend on its own batch, and each forward pass
  // would alter those statistics.
  out.model->eval();
  return out;
}

PerClassChains chains_from_probs(const postprocess::ProbabilityMap& probs, const std::vector<std::string>& classes,
                                 double thresh) {
  // The host compares 32-bit maps with its threshold in 32 bits.
  const float t = static_cast<float>(thresh);
  PerClassChains out;
  for (size_t c = 0; c < classes.size(); ++c) {
    // Channel c belongs to classes[c], so the map needs at least as many channels as there are
    // names, in the same order.
    const cv::Mat p = probs.channel(static_cast<int>(c));
    cv::Mat mask(p.rows, p.cols, CV_8U);
    for (int y = 0; y < p.rows; ++y) {
      const float* src = p.ptr<float>(y);
      uint8_t* dst = mask.ptr<uint8_t>(y);
      // The comparison is strict, so at a threshold of 0.5 a pixel of exactly 0.5 stays
      // background; so does a NaN. The 32-bit threshold matters for values such as 0.1: the
      // nearest float lies slightly above the double, so a pixel holding that float would pass a
      // 64-bit comparison but does not pass this one.
      for (int x = 0; x < p.cols; ++x) dst[x] = src[x] > t ? 255 : 0;
    }
    std::vector<postprocess::PixelChain> chains;
    if (cv::countNonZero(mask) > 0) {
      for (const auto& chain : postprocess::trace_polylines(postprocess::polyline_skeleton(mask))) {
        chains.push_back(postprocess::simplify_chain(chain));
      }
    }
    // A mapping keyed by name: a repeated name keeps its first place.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == classes[c]; });
    // For {"a", "b", "a"} the result has two entries, "a" then "b", and "a" holds the chains of
    // channel 2. class_color also picks the last index of a repeated name, so chains and colour
    // belong to the same channel.
    if (it == out.end()) out.emplace_back(classes[c], std::move(chains));
    else it->second = std::move(chains);
  }
  return out;
}

PerClassChains _infer_image(models::HRNetSegModel& model, const cv::Mat& bgr, int64_t input_size,
                            const std::vector<std::string>& classes, const c10::Device& device) {
  // Passing the image's own rows and columns brings the map to image size, so the traced chains
  // are already in image pixels and _draw_annotations can use them without scaling.
  const postprocess::ProbabilityMap probs = postprocess::seg_probs(
      [&](const at::Tensor& x) { return model->forward(x); }, bgr, input_size, device, bgr.rows, bgr.cols);
  return chains_from_probs(probs, classes, settings().score_thresh);
}

}  // namespace orvane::test_polyline_seg
