/*
 * Works out which tensors a stored model description calls for, by name and shape, and holds them
 * against those a checkpoint stores, without building a network. check_model_record checks the
 * record's form, collects the stored shapes and has implied_weights walk the description under a
 * cap on the list's length; weights_misfit then compares the two lists. The walk goes front to
 * back, because each layer's output channels are appended to a vector from which later layers take
 * their input channels. Shapes gathers the keys on the way.
 */
#include "detector/implied_weights.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "detector/layer_parse.h"

namespace orvane::detector {

namespace {

using layers::ParsedLayer;

// Appends the keys of each module as the built one lists them: its own
// parameters, its buffers, then its children in registration order.
struct Shapes {
  WeightShapes out;
  size_t most = SIZE_MAX;
  // Past `most` tensors nothing more is listed: the caller knows enough.
  bool full() const { return out.size() > most; }
  // Does nothing once the list is full, so `out` ends at most + 1 entries. That one extra entry is
  // how a caller tells a cut list from one that holds exactly `most`.
  void add(const std::string& key, std::vector<int64_t> shape) {
    if (!full()) out.emplace_back(key, std::move(shape));
  }

  // Conv: a bias-free convolution and a batch norm.
  void conv(const std::string& p, int64_t c1, int64_t c2, int64_t k, int64_t g = 1) {
    // g < 1 is tested first because the remainders would divide by zero. For the grouped
    // convolutions in a C2f this is the first check of groups against channels, as c2f_args does
    // not compare them.
    if (g < 1 || c1 % g != 0 || c2 % g != 0) layers::bad(p + ": channels not divisible by groups");
    // The second size is the input channels per group: 32 to 64 channels with k = 3 and g = 32
    // gives [64, 1, 3, 3].
    add(p + "conv.weight", {c2, c1 / g, k, k});
    add(p + "bn.weight", {c2});
    add(p + "bn.bias", {c2});
    add(p + "bn.running_mean", {c2});
    add(p + "bn.running_var", {c2});
    // An empty shape stands for a scalar, the batch counter.
    add(p + "bn.num_batches_tracked", {});
  }
  // Only the second convolution is grouped. The hidden width is cut toward zero, not rounded; c2f
  // passes e = 1.0, which keeps it at c2.
  void bottleneck(const std::string& p, int64_t c1, int64_t c2, int64_t g, double e) {
    const auto c = static_cast<int64_t>(static_cast<double>(c2) * e);
    conv(p + "cv1.", c1, c, 3);
    conv(p + "cv2.", c, c2, 3, g);
  }
  // cv2 reads the two halves of cv1's output plus one output per bottleneck. With c2 = 64, e = 0.5
  // and n = 2, c is 32, cv1 gives 64 channels and cv2 takes (2 + 2) * 32 = 128.
  void c2f(const std::string& p, const layers::C2fArgs& a) {
    const auto c = static_cast<int64_t>(static_cast<double>(a.c2) * a.e);
    conv(p + "cv1.", a.c1, 2 * c, 1);
    conv(p + "cv2.", (2 + a.n) * c, a.c2, 1);
    for (int64_t i = 0; i < a.n; ++i) bottleneck(p + "m." + std::to_string(i) + ".", c, c, a.g, 1.0);
  }
  void sppf(const std::string& p, const layers::SppfArgs& a) {
    const int64_t c = a.c1 / 2;
    conv(p + "cv1.", a.c1, c, 1);
    conv(p + "cv2.", c * 4, a.c2, 1);
  }
  // Conv(c1, c, 3) -> Conv(c, c, 3) -> Conv2d(c, out, 1) with a bias.
  void branch(const std::string& p, int64_t c1, int64_t c, int64_t out_ch) {
    conv(p + "0.", c1, c, 3);
    conv(p + "1.", c, c, 3);
    add(p + "2.weight", {out_ch, c, 1, 1});
    add(p + "2.bias", {out_ch});
  }
  // Reads ch[0] unchecked, which holds because parse_layer refuses a layer without inputs. The
  // class branch's width c3 follows the class count up to 100 but is never below ch[0]: with ch[0]
  // = 64, 80 classes give 80 and 500 give 100; with ch[0] = 128 both give 128.
  void head(const std::string& p, int64_t nc, const layers::HeadArgs& a) {
    const int64_t c2 = std::max({int64_t{16}, a.ch[0] / 4, 4 * kRegMax});
    const int64_t c3 = std::max(a.ch[0], std::min(nc, int64_t{100}));
    for (size_t i = 0; i < a.ch.size(); ++i) branch(p + "cv2." + std::to_string(i) + ".", a.ch[i], c2, 4 * kRegMax);
    for (size_t i = 0; i < a.ch.size(); ++i) branch(p + "cv3." + std::to_string(i) + ".", a.ch[i], c3, nc);
    add(p + "dfl.conv.weight", {1, kRegMax, 1, 1});
    if (!a.segment) return;
    // Proto(ch[0], npr, nm): Conv 3x3, a 2x2 transposed convolution, Conv 3x3, Conv 1x1.
    conv(p + "proto.cv1.", a.ch[0], a.npr, 3);
    add(p + "proto.upsample.weight", {a.npr, a.npr, 2, 2});
    add(p + "proto.upsample.bias", {a.npr});
    conv(p + "proto.cv2.", a.npr, a.npr, 3);
    conv(p + "proto.cv3.", a.npr, a.nm, 1);
    const int64_t c4 = std::max(a.ch[0] / 4, a.nm);
    for (size_t i = 0; i < a.ch.size(); ++i) branch(p + "cv4." + std::to_string(i) + ".", a.ch[i], c4, a.nm);
  }
};

}  // namespace

WeightShapes implied_weights(const std::string& class_name, const Value& cfg_in, size_t most) {
  if (class_name != "DetectionModel" && class_name != "SegmentationModel")
    throw ValueError("unknown detector model class '" + class_name + "'");
  const Dict* cfg = cfg_in.get_if<Dict>();
  if (!cfg) layers::bad("expected a mapping");
  // No override and no logging: the class count the description itself holds decides the shapes.
  const int64_t nc = layers::resolve_class_count(*cfg, std::nullopt, false);
  const layers::Scaling sc = layers::read_scaling(*cfg, false);
  const int64_t in_ch = layers::input_channels(*cfg);
  const std::vector<const Value*> entries = layers::layer_entries(*cfg);
  Shapes s;
  s.most = most;
  std::vector<int64_t> ch;
  bool segment = false, has_head = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    // L keeps a pointer to `ch`, which at this point holds the outputs of layers 0 to i - 1. The
    // new output is therefore pushed only after the last use of L.
    const ParsedLayer L = layers::parse_layer(*entries[i], i, entries.size(), nc, in_ch, ch, sc);
    const std::string p = "model." + std::to_string(i) + ".";
    int64_t out_ch = 0;
    if (L.is_head()) {
      const layers::HeadArgs a = layers::head_args(L);
      s.head(p, nc, a);
      segment = a.segment;
      has_head = true;
      out_ch = nc + 4 * kRegMax;
    } else if (L.type == "Conv") {
      const layers::ConvArgs a = layers::conv_args(L);
      s.conv(p, a.c1, a.c2, a.k, a.g);
      out_ch = a.c2;
    } else if (L.type == "C2f") {
      const layers::C2fArgs a = layers::c2f_args(L);
      s.c2f(p, a);
      out_ch = a.c2;
    } else if (L.type == "SPPF") {
      const layers::SppfArgs a = layers::sppf_args(L);
      s.sppf(p, a);
      out_ch = a.c2;
    } else if (L.type == "nn.Upsample" || L.type == "Upsample") {
      // Upsample and Concat add no tensors, but their arguments are still checked and their
      // channel count is still needed by later layers.
      out_ch = layers::upsample_args(L).channels;
    } else if (L.type == "Concat") {
      out_ch = layers::concat_channels(L);
    } else {
      layers::bad(L.where + ": unknown module '" + L.type + "'");
    }
    ch.push_back(out_ch);
    // Leaves before the head and class checks below, so a list longer than `most` says nothing
    // about whether the rest of the description is valid.
    if (s.full()) return std::move(s.out);
  }
  if (!has_head) layers::bad("the last layer must be a Detect or Segment head");
  const std::string built = segment ? "SegmentationModel" : "DetectionModel";
  if (!segment && layers::ends_in_segment(cfg_in))
    throw ValueError("a SegmentationModel needs a description that ends in a Segment head");
  if (built != class_name) throw ValueError("the description builds a " + built + ", not a " + class_name);
  return std::move(s.out);
}

// Each failed check goes through not_record, which throws, so the pointers used after it are not
// null. Of the record, only the class, yaml and state_dict entries are read here.
void check_model_record(const Value& record, const std::string& origin) {
  auto not_record = [&](const std::string& what) {
    throw RuntimeError(origin + " does not hold a detector model record: " + what);
  };
  const Dict* rec = record.get_if<Dict>();
  if (!rec) not_record(std::string("expected a dict, found ") + record.type_name());
  const Value* cls = rec->find("class");
  const Value* yaml = rec->find("yaml");
  const Value* sdv = rec->find("state_dict");
  if (!cls || !cls->is<std::string>()) not_record("no 'class' name");
  if (!yaml || !yaml->is<Dict>()) not_record("no 'yaml' description");
  if (!sdv || !sdv->is<Dict>()) not_record("no 'state_dict'");
  WeightShapes implied, stored;
  for (const auto& [k, v] : sdv->as<Dict>().items) {
    if (!k.is<std::string>() || !v.is<TensorValue>()) not_record("a state_dict entry that is not a named tensor");
    stored.emplace_back(k.as<std::string>(), v.as<TensorValue>().shape);
  }
  // A description may imply millions of tensors in a few kB: listing them
  // stops well past what the file stores, which already decides the check.
  const size_t most = 2 * stored.size() + 4096;
  // A ValueError from the description becomes a RuntimeError that names the origin; other
  // exceptions pass through unchanged.
  try {
    implied = implied_weights(cls->as<std::string>(), *yaml, most);
  } catch (const ValueError& e) {
    throw RuntimeError(origin + ": the stored model cannot be built: " + e.what());
  }
  // Must come before the comparison, which needs a complete list. With 100 stored tensors the cap
  // is 2 * 100 + 4096 = 4296, and a longer list stops at 4297 entries.
  if (implied.size() > most)
    throw RuntimeError(origin + ": weights do not fit the model: its description implies more than " +
                       std::to_string(most) + " weight tensors, the checkpoint stores " +
                       std::to_string(stored.size()));
  if (auto misfit = weights_misfit(implied, stored)) throw RuntimeError(origin + ": " + *misfit);
}

std::string sizes_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The map points into `stored` instead of copying shapes; if a key occurs twice there, the last
// shape counts. A key present with another shape is reported as a mismatch, not as missing.
std::optional<std::string> weights_misfit(const WeightShapes& implied, const WeightShapes& stored) {
  std::unordered_map<std::string, const std::vector<int64_t>*> given;
  for (const auto& [k, shape] : stored) given[k] = &shape;
  std::unordered_set<std::string> own;
  std::vector<std::string> missing, unexpected, mismatched;
  for (const auto& [k, shape] : implied) {
    own.insert(k);
    const auto it = given.find(k);
    if (it == given.end()) {
      missing.push_back(k);
    } else if (*it->second != shape) {
      mismatched.push_back(k + " (expected " + sizes_text(shape) + ", got " + sizes_text(*it->second) + ")");
    }
  }
  for (const auto& [k, shape] : stored)
    if (!own.count(k)) unexpected.push_back(k);
  if (missing.empty() && unexpected.empty() && mismatched.empty()) return std::nullopt;
  // Names at most ten keys, so the message stays short: twelve keys give ten names and ", ... (12
  // in all)".
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 10; ++i) s += (i ? ", " : "") + v[i];
    if (v.size() > 10) s += ", ... (" + std::to_string(v.size()) + " in all)";
    return s;
  };
  std::string msg = "weights do not fit the model:";
  if (!missing.empty()) msg += " missing keys: " + join(missing) + ";";
  if (!unexpected.empty()) msg += " unexpected keys: " + join(unexpected) + ";";
  if (!mismatched.empty()) msg += " shape mismatch: " + join(mismatched) + ";";
  // Drops the last section's semicolon; the early return above ensures that there is at least one
  // section.
  msg.pop_back();
  return msg;
}

}  // namespace orvane::detector
