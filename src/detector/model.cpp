/*
 * Builds a detector network from its description and runs it. Construction settles the class count
 * and scaling, makes one module per entry while noting where its inputs come from, sends a blank
 * image through to measure the strides, and then initialises the head's biases. The forward pass
 * replays the noted list, holding on to the outputs that later layers read, and hands over to the
 * head at the end. The free functions pick the model class from the description, check and load
 * weights, make a copy by rebuilding and reloading, and print a summary table.
 */
#include "detector/model.h"

#include <ATen/ATen.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "common/errors.h"
#include "common/pytext.h"
#include "common/value_sequence.h"
#include "detector/description.h"
#include "detector/layer_parse.h"
#include "detector/logger.h"
#include "weights/state_dict.h"

namespace orvane::detector {

namespace {

int64_t count_params(const torch::nn::Module& m) {
  int64_t n = 0;
  for (const auto& p : m.parameters()) n += p.numel();
  return n;
}

using layers::bad;
using layers::ParsedLayer;

// A built layer: its module, how it runs (not for the head) and its output
// channels.
struct BuiltLayer {
  std::shared_ptr<torch::nn::Module> module;
  std::function<at::Tensor(const std::vector<at::Tensor>&)> run;
  int64_t out_channels = 0;
};

// The closure shares ownership of the module that goes into the model list, so weights loaded into
// that module take effect here. Replacing an entry of the list would not change what run calls.
template <typename M>
BuiltLayer single_input_layer(std::shared_ptr<M> m, int64_t c2) {
  return {m, [m](const std::vector<at::Tensor>& x) { return m->forward(x[0]); }, c2};
}

BuiltLayer build_conv(const ParsedLayer& L) {
  const layers::ConvArgs a = layers::conv_args(L);
  return single_input_layer(std::make_shared<ConvImpl>(a.c1, a.c2, a.k, a.s, a.p, a.g, a.d, a.act), a.c2);
}

BuiltLayer build_c2f(const ParsedLayer& L) {
  const layers::C2fArgs a = layers::c2f_args(L);
  return single_input_layer(std::make_shared<C2fImpl>(a.c1, a.c2, a.n, a.shortcut, a.g, a.e), a.c2);
}

BuiltLayer build_sppf(const ParsedLayer& L) {
  const layers::SppfArgs a = layers::sppf_args(L);
  return single_input_layer(std::make_shared<SPPFImpl>(a.c1, a.c2, a.k), a.c2);
}

BuiltLayer build_upsample(const ParsedLayer& L) {
  const layers::UpsampleArgs a = layers::upsample_args(L);
  return single_input_layer(std::make_shared<UpsampleImpl>(a.scale, a.mode), a.channels);
}

BuiltLayer build_concat(const ParsedLayer& L) {
  const int64_t c2 = layers::concat_channels(L);
  auto m = std::make_shared<ConcatImpl>(1);
  return {m, [m](const std::vector<at::Tensor>& x) { return m->forward(x); }, c2};
}

std::shared_ptr<DetectImpl> build_head(const ParsedLayer& L, int64_t nc) {
  const layers::HeadArgs a = layers::head_args(L);
  if (!a.segment) return std::make_shared<DetectImpl>(nc, a.ch);
  return std::make_shared<SegmentImpl>(nc, a.nm, a.npr, a.ch);
}

BuiltLayer build_body_layer(const ParsedLayer& L) {
  if (L.type == "Conv") return build_conv(L);
  if (L.type == "C2f") return build_c2f(L);
  if (L.type == "SPPF") return build_sppf(L);
  if (L.type == "nn.Upsample" || L.type == "Upsample") return build_upsample(L);
  if (L.type == "Concat") return build_concat(L);
  // No return follows, so this relies on bad not coming back.
  bad(L.where + ": unknown module '" + L.type + "'");
}

}  // namespace

DetectionModelImpl::DetectionModelImpl(const Value& cfg_in, std::optional<int64_t> nc_override, bool verbose) {
  const Dict* cfg = cfg_in.get_if<Dict>();
  if (!cfg) bad("expected a mapping");
  yaml_ = cfg_in;
  const int64_t nc = layers::resolve_class_count(*cfg, nc_override, verbose);
  yaml_.as<Dict>().set(Value("nc"), Value(nc));
  const layers::Scaling scaling = layers::read_scaling(*cfg, verbose);
  const int64_t in_ch = layers::input_channels(*cfg);
  add_layers(layers::layer_entries(*cfg), nc, scaling.depth, scaling.width, scaling.max_channels, in_ch);
  if (!head_) bad("the last layer must be a Detect or Segment head");
  class_name_ = segment_ ? "SegmentationModel" : "DetectionModel";
  for (int64_t i = 0; i < nc; ++i) names[i] = std::to_string(i);
  measure_strides(in_ch);
  // Comes after measure_strides, when head_->stride is filled.
  head_->bias_init();
}

void DetectionModelImpl::add_layers(const std::vector<const Value*>& entries, int64_t nc, double depth, double width,
                                    double max_channels, int64_t in_ch) {
  const layers::Scaling sc{depth, width, max_channels};
  // This name and the list positions become the parameter prefix, as in model.0., so renaming or
  // reordering breaks the match with saved weights.
  model = register_module("model", torch::nn::ModuleList());
  std::vector<int64_t> ch;  // output channels of each layer
  keep_.assign(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    // A negative entry in from_abs stands for the output just before (the image, for layer 0), an
    // entry j >= 0 for layer j. ch holds the channels of the layers before i at this point.
    const ParsedLayer L = layers::parse_layer(*entries[i], i, entries.size(), nc, in_ch, ch, sc);
    // Outputs read by a later layer other than the next one are kept.
    for (int64_t j : L.from_abs)
      if (j >= 0) keep_[static_cast<size_t>(j)] = true;
    BuiltLayer built;
    if (L.is_head()) {
      head_ = build_head(L, nc);
      segment_ = L.type == "Segment";
      built.module = head_;
      built.out_channels = head_->no;
    } else {
      built = build_body_layer(L);
    }
    model->push_back(built.module);
    // Entry i here, in keep_ and in ch belongs to layer i. For the head, run stays empty, as
    // forward calls head_ directly.
    run_layers_.push_back(Layer{L.from_abs, std::move(built.run)});
    ch.push_back(built.out_channels);
    LayerInfo info;
    info.index = static_cast<int64_t>(i);
    info.from = L.from;
    info.repeats = L.repeats;
    info.type = L.type;
    info.out_channels = built.out_channels;
    info.params = count_params(*built.module);
    layers_.push_back(std::move(info));
  }
}

// Strides from one small forward pass; eval mode so batch statistics stay
// as initialised.
void DetectionModelImpl::measure_strides(int64_t in_ch) {
  at::NoGradGuard no_grad;
  const int64_t s = 256;
  eval();
  HeadOutput out;
  try {
    out = forward(at::zeros({1, in_ch, s, s}), false);
  } catch (const c10::Error& e) {
    // A libtorch failure in the trial pass, such as shapes that do not fit together, is passed on
    // through bad with the image size added.
    bad(std::string("the network cannot run on a ") + std::to_string(s) + "x" + std::to_string(s) +
        " image: " + e.what_without_backtrace());
  }
  // Switches to training mode whatever came before, so a freshly built model has to be put in eval
  // mode before inference.
  train();
  head_->stride.clear();
  // Feature heights of 32, 16 and 8 for the 256-pixel input give strides 8, 16 and 32.
  for (const auto& f : out.feats) head_->stride.push_back(static_cast<double>(s) / static_cast<double>(f.size(-2)));
}

HeadOutput DetectionModelImpl::forward(const at::Tensor& input, bool decode) {
  const size_t count = run_layers_.size();
  // Local to the call, so passes share no outputs; slots of layers not marked in keep_ stay
  // undefined tensors.
  std::vector<at::Tensor> saved(count);
  at::Tensor x = input;
  auto gather = [&](const std::vector<int64_t>& from) {
    std::vector<at::Tensor> in;
    in.reserve(from.size());
    for (int64_t f : from) in.push_back(f < 0 ? x : saved[static_cast<size_t>(f)]);
    return in;
  };
  // Stops before the last layer, the head: its run is empty and calling it would throw.
  for (size_t i = 0; i + 1 < count; ++i) {
    x = run_layers_[i].run(gather(run_layers_[i].from));
    if (keep_[i]) saved[i] = x;
  }
  return head_->forward(gather(run_layers_.back().from), decode);
}

double DetectionModelImpl::max_stride() const {
  double m = 0;
  for (double s : head_->stride) m = std::max(m, s);
  return m;
}

int64_t DetectionModelImpl::parameter_count() const { return count_params(*this); }

int64_t DetectionModelImpl::trainable_parameter_count() const {
  int64_t n = 0;
  for (const auto& p : parameters())
    if (p.requires_grad()) n += p.numel();
  return n;
}

void DetectionModelImpl::fuse() {
  // modules() returns a list made up front, so fuse may change a ConvImpl's children during the
  // loop. With include_self the call would need this object to be owned by a shared_ptr.
  for (const auto& m : modules(/*include_self=*/false))
    if (auto c = std::dynamic_pointer_cast<ConvImpl>(m)) c->fuse();
}

SegmentationModelImpl::SegmentationModelImpl(const Value& cfg, std::optional<int64_t> nc, bool verbose)
    : DetectionModelImpl(cfg, nc, verbose) {
  // The base constructor has built the whole network by now; segment_ tells which head it ended
  // with.
  if (!segment_) throw ValueError("a SegmentationModel needs a description that ends in a Segment head");
}

std::shared_ptr<DetectionModelImpl> build_model(const Value& cfg, std::optional<int64_t> nc, bool verbose) {
  // The class follows the head: the last entry of the head list.
  if (layers::ends_in_segment(cfg)) return std::make_shared<SegmentationModelImpl>(cfg, nc, verbose);
  return std::make_shared<DetectionModelImpl>(cfg, nc, verbose);
}

std::shared_ptr<DetectionModelImpl> build_model(const std::string& class_name, const Value& cfg,
                                                std::optional<int64_t> nc, bool verbose) {
  if (class_name != "DetectionModel" && class_name != "SegmentationModel")
    throw ValueError("unknown detector model class '" + class_name + "'");
  // The description alone decides what is built; class_name is compared afterwards, and a
  // disagreement raises an error.
  auto m = build_model(cfg, nc, verbose);
  if (m->class_name() != class_name)
    throw ValueError("the description builds a " + m->class_name() + ", not a " + class_name);
  return m;
}

void load_state_dict(torch::nn::Module& module, const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  const weights::StateDictComparison c = weights::compare_state_dicts(state_dict(module), tensors);
  // Checked before copying, so weights that do not fit leave the module untouched.
  if (!c.exact()) {
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (size_t i = 0; i < v.size() && i < 10; ++i) s += (i ? ", " : "") + v[i];
      if (v.size() > 10) s += ", ... (" + std::to_string(v.size()) + " in all)";
      return s;
    };
    std::vector<std::string> mismatched;
    for (const auto& m : c.mismatched)
      mismatched.push_back(m.key + " (expected " + c10::str(m.own.sizes()) + ", got " + c10::str(m.given.sizes()) + ")");
    std::string msg = "weights do not fit the model:";
    if (!c.missing_keys.empty()) msg += " missing keys: " + join(c.missing_keys) + ";";
    if (!c.unexpected_keys.empty()) msg += " unexpected keys: " + join(c.unexpected_keys) + ";";
    if (!mismatched.empty()) msg += " shape mismatch: " + join(mismatched) + ";";
    msg.pop_back();
    throw ValueError(msg);
  }
  weights::copy_matching(c);
}

std::shared_ptr<DetectionModelImpl> copy_model(const DetectionModelImpl& src) {
  auto m = build_model(src.class_name(), src.yaml(), src.nc());
  std::vector<std::pair<std::string, at::Tensor>> sd;
  // Floating tensors become float32, so a half-precision source can be copied; integer ones, such
  // as batch-norm counters, keep their type.
  for (auto& [k, t] : state_dict(src)) sd.emplace_back(k, t.detach().to(at::kCPU, t.is_floating_point() ? at::kFloat : t.scalar_type()));
  load_state_dict(*m, sd);
  // The rebuilt model carries class indices as names until this line. Its mode is the training
  // mode set by the constructor, not that of src.
  m->names = src.names;
  return m;
}

std::string params_text(int64_t count) {
  char buf[64];
  // A count of 3151904 gives "3.2M params".
  std::snprintf(buf, sizeof buf, "%.1fM params", static_cast<double>(count) / 1e6);
  return buf;
}

std::string model_summary(const DetectionModelImpl& m) {
  std::ostringstream out;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%4s %12s %3s %10s  %-12s %s", "", "from", "n", "params", "module", "out");
  out << buf << "\n";
  for (const auto& l : m.layers()) {
    std::string from;
    // The list comes from L.from, not from the resolved indices in from_abs that forward uses.
    if (l.from.size() == 1) {
      from = std::to_string(l.from[0]);
    } else {
      from = "[";
      for (size_t k = 0; k < l.from.size(); ++k) from += (k ? ", " : "") + std::to_string(l.from[k]);
      from += "]";
    }
    // snprintf cuts a row at 159 characters, so a long source list shortens the row rather than
    // overrunning buf.
    std::snprintf(buf, sizeof buf, "%4lld %12s %3lld %10lld  %-12s %lld", static_cast<long long>(l.index), from.c_str(),
                  static_cast<long long>(l.repeats), static_cast<long long>(l.params), l.type.c_str(),
                  static_cast<long long>(l.out_channels));
    out << buf << "\n";
  }
  out << m.class_name() << " summary: " << m.layers().size() << " layers, " << m.parameter_count() << " parameters, "
      << m.trainable_parameter_count() << " gradients";
  return out.str();
}

}  // namespace orvane::detector
