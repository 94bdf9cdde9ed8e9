#include "detector/model.h"

#include <ATen/ATen.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "common/errors.h"
#include "common/pytext.h"
#include "common/value_sequence.h"
#include "detector/description.h"
#include "detector/logger.h"
#include "weights/state_dict.h"

namespace orvane::detector {

namespace {

// Limits that keep a description from a file within what a model of this
// family can be; a damaged or hostile description fails with ValueError
// instead of allocating without bound.
constexpr int64_t kMaxClasses = 100000;
constexpr int64_t kMaxChannels = 16384;
constexpr int64_t kMaxLayers = 512;
constexpr int64_t kMaxRepeats = 64;
constexpr int64_t kMaxKernel = 15;
constexpr int64_t kMaxStride = 8;

[[noreturn]] void bad(const std::string& what) { throw ValueError("invalid model description: " + what); }

const Value* get(const Dict& d, std::string_view key) { return d.find(key); }

double as_number(const Value& v, const std::string& what) {
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto d = v.get_if<double>()) return *d;
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  bad(what + " must be a number, got " + pytext::repr(v));
}

int64_t as_int(const Value& v, const std::string& what, int64_t lo, int64_t hi) {
  int64_t x;
  if (auto i = v.get_if<int64_t>()) {
    x = *i;
  } else if (auto b = v.get_if<bool>()) {
    x = *b ? 1 : 0;
  } else {
    bad(what + " must be an integer, got " + pytext::repr(v));
  }
  if (x < lo || x > hi)
    bad(what + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi) + ", got " +
        std::to_string(x));
  return x;
}

bool as_bool(const Value& v, const std::string& what) {
  if (auto b = v.get_if<bool>()) return *b;
  if (auto i = v.get_if<int64_t>()) return *i != 0;
  bad(what + " must be True or False, got " + pytext::repr(v));
}

const std::vector<Value>& as_list(const Value& v, const std::string& what) {
  if (const auto* items = sequence_items(v)) return *items;
  bad(what + " must be a list");
}

int64_t make_divisible(double x, int64_t divisor) {
  return static_cast<int64_t>(std::ceil(x / static_cast<double>(divisor))) * divisor;
}

int64_t count_params(const torch::nn::Module& m) {
  int64_t n = 0;
  for (const auto& p : m.parameters()) n += p.numel();
  return n;
}

// ---- building from a description ----

// The class count: the description's, or the override (said at INFO when
// it differs and `verbose`).
int64_t resolve_class_count(const Dict& cfg, std::optional<int64_t> nc_override, bool verbose) {
  int64_t nc = 0;
  if (const Value* v = get(cfg, "nc"); v && !v->is_none())
    nc = as_int(*v, "nc", std::numeric_limits<int64_t>::min(), kMaxClasses);
  if (nc_override) {
    if (verbose && *nc_override != nc)
      log_info("Classes: " + std::to_string(*nc_override) + " (the description's nc=" + std::to_string(nc) +
               " is replaced)");
    nc = *nc_override;
  }
  if (nc < 1) throw ValueError("a detection model needs at least one class (nc=" + std::to_string(nc) + ")");
  if (nc > kMaxClasses) bad("nc must be at most " + std::to_string(kMaxClasses));
  return nc;
}

struct Scaling {
  double depth = 1.0, width = 1.0, max_channels = static_cast<double>(kMaxChannels);
};

// Depth and width multiples and the channel cap: from the `scales` row the
// description (or its file name) selects, the first row when none is
// selected, or the older depth_multiple/width_multiple keys.
Scaling read_scaling(const Dict& cfg, bool verbose) {
  Scaling sc;
  if (const Value* sv = get(cfg, "scales"); sv && !sv->is_none()) {
    const Dict* scales = sv->get_if<Dict>();
    if (!scales || scales->size() == 0) bad("scales must be a non-empty mapping");
    std::string scale;
    if (const Value* s = get(cfg, "scale"); s && s->is<std::string>()) {
      scale = s->as<std::string>();
    } else if (const Value* f = get(cfg, "yaml_file"); f && f->is<std::string>()) {
      if (auto g = guess_scale(f->as<std::string>())) scale = std::string(1, *g);
    }
    if (scale.empty() || !scales->find(std::string_view(scale))) {
      const Value& first = scales->items.front().first;
      if (!first.is<std::string>()) bad("scale names must be text");
      if (verbose) log_warning("the description's scale is not given or unknown: using '" + first.as<std::string>() + "'");
      scale = first.as<std::string>();
    }
    const auto& row = as_list(*scales->find(std::string_view(scale)), "scales." + scale);
    if (row.size() != 3) bad("scales." + scale + " must be [depth, width, max_channels]");
    sc.depth = as_number(row[0], "depth multiple");
    sc.width = as_number(row[1], "width multiple");
    sc.max_channels = as_number(row[2], "max channels");
  } else {
    if (const Value* v = get(cfg, "depth_multiple")) sc.depth = as_number(*v, "depth_multiple");
    if (const Value* v = get(cfg, "width_multiple")) sc.width = as_number(*v, "width_multiple");
  }
  if (!(sc.depth > 0 && sc.depth <= 10) || !(sc.width > 0 && sc.width <= 10) ||
      !(sc.max_channels >= 8 && sc.max_channels <= kMaxChannels))
    bad("scale multiples out of range");
  return sc;
}

// The backbone's entries followed by the head's.
std::vector<const Value*> layer_entries(const Dict& cfg) {
  std::vector<const Value*> entries;
  for (const char* part : {"backbone", "head"}) {
    const Value* v = get(cfg, part);
    if (!v) bad(std::string("missing '") + part + "'");
    for (const auto& e : as_list(*v, part)) entries.push_back(&e);
  }
  if (entries.empty() || static_cast<int64_t>(entries.size()) > kMaxLayers) bad("layer count out of range");
  return entries;
}

// One description entry [from, repeats, module, args], checked, with the
// channel counts of the layers before it.
struct LayerSpec {
  size_t index = 0;
  std::string where;
  std::vector<int64_t> from;      // as written
  std::vector<int64_t> from_abs;  // -1, or absolute layer indices
  int64_t repeats = 1;            // after depth scaling
  std::string type;
  std::vector<Value> args;  // "nc" replaced by the class count
  int64_t in_ch = 3;
  const std::vector<int64_t>* ch = nullptr;  // output channels of the layers before
  Scaling scaling;

  const Value* arg(size_t k) const { return k < args.size() && !args[k].is_none() ? &args[k] : nullptr; }
  // Channels of input `f` (-1: the previous layer, the image for layer 0).
  int64_t channels_of(int64_t f) const {
    if (f == -1) return index == 0 ? in_ch : ch->back();
    const int64_t j = f < 0 ? static_cast<int64_t>(index) + f : f;
    if (j < 0 || j >= static_cast<int64_t>(index))
      bad(where + " takes input from layer " + std::to_string(f) + ", which does not precede it");
    return (*ch)[static_cast<size_t>(j)];
  }
  int64_t scaled(int64_t c) const {
    return make_divisible(std::min(static_cast<double>(c), scaling.max_channels) * scaling.width, 8);
  }
  int64_t single_input(const char* name) const {
    if (from.size() != 1) bad(where + ": " + name + " takes one input");
    return channels_of(from[0]);
  }
  int64_t out_channels() const {
    return scaled(as_int(arg(0) ? *arg(0) : Value(), where + " channels", 1, kMaxChannels));
  }
};

LayerSpec parse_layer(const Value& entry, size_t i, int64_t nc, int64_t in_ch, const std::vector<int64_t>& ch,
                      const Scaling& sc) {
  LayerSpec L;
  L.index = i;
  L.where = "layer " + std::to_string(i);
  L.in_ch = in_ch;
  L.ch = &ch;
  L.scaling = sc;
  const auto& e = as_list(entry, L.where);
  if (e.size() != 4) bad(L.where + " must be [from, repeats, module, args]");
  if (e[0].is<int64_t>()) {
    L.from.push_back(e[0].as<int64_t>());
  } else {
    for (const auto& f : as_list(e[0], L.where + " from"))
      L.from.push_back(as_int(f, L.where + " from", -kMaxLayers, kMaxLayers));
  }
  if (L.from.empty()) bad(L.where + " has no input");
  for (int64_t f : L.from) {
    L.channels_of(f);  // validates
    L.from_abs.push_back(f == -1 ? -1 : (f < 0 ? static_cast<int64_t>(i) + f : f));
  }
  if (L.from.size() > 1 && i == 0) bad(L.where + " cannot concatenate the input");
  const int64_t n_raw = as_int(e[1], L.where + " repeats", 1, kMaxRepeats);
  L.repeats = n_raw > 1
                  ? std::max<int64_t>(static_cast<int64_t>(std::nearbyint(static_cast<double>(n_raw) * sc.depth)), 1)
                  : n_raw;
  if (!e[2].is<std::string>()) bad(L.where + " module must be a name");
  L.type = e[2].as<std::string>();
  L.args = as_list(e[3], L.where + " args");
  for (auto& a : L.args)
    if (a.is<std::string>() && a.as<std::string>() == "nc") a = Value(nc);
  return L;
}

// A built layer: its module, how it runs (not for the head) and its output
// channels.
struct BuiltLayer {
  std::shared_ptr<torch::nn::Module> module;
  std::function<at::Tensor(const std::vector<at::Tensor>&)> run;
  int64_t out_channels = 0;
};

template <typename M>
BuiltLayer single_input_layer(std::shared_ptr<M> m, int64_t c2) {
  return {m, [m](const std::vector<at::Tensor>& x) { return m->forward(x[0]); }, c2};
}

BuiltLayer build_conv(const LayerSpec& L) {
  const int64_t c1 = L.single_input("Conv");
  const int64_t c2 = L.out_channels();
  const int64_t k = L.arg(1) ? as_int(*L.arg(1), L.where + " kernel", 1, kMaxKernel) : 1;
  const int64_t s = L.arg(2) ? as_int(*L.arg(2), L.where + " stride", 1, kMaxStride) : 1;
  const int64_t p = L.arg(3) ? as_int(*L.arg(3), L.where + " padding", 0, kMaxKernel) : -1;
  const int64_t g = L.arg(4) ? as_int(*L.arg(4), L.where + " groups", 1, kMaxChannels) : 1;
  const int64_t d = L.arg(5) ? as_int(*L.arg(5), L.where + " dilation", 1, kMaxKernel) : 1;
  const bool act = L.arg(6) ? as_bool(*L.arg(6), L.where + " act") : true;
  if (c1 % g != 0 || c2 % g != 0) bad(L.where + ": channels not divisible by groups");
  return single_input_layer(std::make_shared<ConvImpl>(c1, c2, k, s, p, g, d, act), c2);
}

BuiltLayer build_c2f(const LayerSpec& L) {
  const int64_t c1 = L.single_input("C2f");
  const int64_t c2 = L.out_channels();
  const bool shortcut = L.arg(1) ? as_bool(*L.arg(1), L.where + " shortcut") : false;
  const int64_t g = L.arg(2) ? as_int(*L.arg(2), L.where + " groups", 1, kMaxChannels) : 1;
  const double e = L.arg(3) ? as_number(*L.arg(3), L.where + " expansion") : 0.5;
  if (!(e > 0 && e <= 4)) bad(L.where + ": expansion out of range");
  return single_input_layer(std::make_shared<C2fImpl>(c1, c2, L.repeats, shortcut, g, e), c2);
}

BuiltLayer build_sppf(const LayerSpec& L) {
  const int64_t c1 = L.single_input("SPPF");
  const int64_t c2 = L.out_channels();
  const int64_t k = L.arg(1) ? as_int(*L.arg(1), L.where + " kernel", 1, kMaxKernel) : 5;
  if (k % 2 == 0) bad(L.where + ": SPPF kernel must be odd");
  return single_input_layer(std::make_shared<SPPFImpl>(c1, c2, k), c2);
}

BuiltLayer build_upsample(const LayerSpec& L) {
  const int64_t c2 = L.single_input("Upsample");
  const double scale = L.arg(1) ? as_number(*L.arg(1), L.where + " scale") : 2.0;
  if (!(scale >= 1 && scale <= 8)) bad(L.where + ": scale out of range");
  std::string mode = "nearest";
  if (L.arg(2)) {
    if (!L.args[2].is<std::string>()) bad(L.where + ": mode must be text");
    mode = L.args[2].as<std::string>();
    if (mode != "nearest" && mode != "bilinear") bad(L.where + ": unsupported mode " + mode);
  }
  return single_input_layer(std::make_shared<UpsampleImpl>(scale, mode), c2);
}

BuiltLayer build_concat(const LayerSpec& L) {
  const int64_t dim = L.arg(0) ? as_int(*L.arg(0), L.where + " dim", -4, 3) : 1;
  if (dim != 1 && dim != -3) bad(L.where + ": only channel concatenation is supported");
  int64_t c2 = 0;
  for (int64_t f : L.from) c2 += L.channels_of(f);
  if (c2 > kMaxChannels * 4) bad(L.where + ": too many channels");
  auto m = std::make_shared<ConcatImpl>(1);
  return {m, [m](const std::vector<at::Tensor>& x) { return m->forward(x); }, c2};
}

std::shared_ptr<DetectImpl> build_head(const LayerSpec& L, int64_t nc) {
  std::vector<int64_t> hch;
  for (int64_t f : L.from) hch.push_back(L.channels_of(f));
  if (L.type == "Detect") return std::make_shared<DetectImpl>(nc, hch);
  const int64_t nm = L.arg(1) ? as_int(*L.arg(1), L.where + " masks", 1, 1024) : 32;
  const int64_t npr = L.scaled(L.arg(2) ? as_int(*L.arg(2), L.where + " protos", 1, kMaxChannels) : 256);
  return std::make_shared<SegmentImpl>(nc, nm, npr, hch);
}

BuiltLayer build_body_layer(const LayerSpec& L) {
  if (L.type == "Conv") return build_conv(L);
  if (L.type == "C2f") return build_c2f(L);
  if (L.type == "SPPF") return build_sppf(L);
  if (L.type == "nn.Upsample" || L.type == "Upsample") return build_upsample(L);
  if (L.type == "Concat") return build_concat(L);
  bad(L.where + ": unknown module '" + L.type + "'");
}

}  // namespace

DetectionModelImpl::DetectionModelImpl(const Value& cfg_in, std::optional<int64_t> nc_override, bool verbose) {
  const Dict* cfg = cfg_in.get_if<Dict>();
  if (!cfg) bad("expected a mapping");
  yaml_ = cfg_in;
  const int64_t nc = resolve_class_count(*cfg, nc_override, verbose);
  yaml_.as<Dict>().set(Value("nc"), Value(nc));
  const Scaling scaling = read_scaling(*cfg, verbose);
  int64_t in_ch = 3;
  if (const Value* v = get(*cfg, "ch"); v && !v->is_none()) in_ch = as_int(*v, "ch", 1, 64);
  add_layers(layer_entries(*cfg), nc, scaling.depth, scaling.width, scaling.max_channels, in_ch);
  if (!head_) bad("the last layer must be a Detect or Segment head");
  class_name_ = segment_ ? "SegmentationModel" : "DetectionModel";
  for (int64_t i = 0; i < nc; ++i) names[i] = std::to_string(i);
  measure_strides(in_ch);
  head_->bias_init();
}

void DetectionModelImpl::add_layers(const std::vector<const Value*>& entries, int64_t nc, double depth, double width,
                                    double max_channels, int64_t in_ch) {
  const Scaling sc{depth, width, max_channels};
  model = register_module("model", torch::nn::ModuleList());
  std::vector<int64_t> ch;  // output channels of each layer
  keep_.assign(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const LayerSpec L = parse_layer(*entries[i], i, nc, in_ch, ch, sc);
    // Outputs read by a later layer other than the next one are kept.
    for (int64_t j : L.from_abs)
      if (j >= 0) keep_[static_cast<size_t>(j)] = true;
    const bool is_head = L.type == "Detect" || L.type == "Segment";
    if (!is_head && L.repeats > 1 && L.type != "C2f") bad(L.where + ": only C2f layers may repeat");
    BuiltLayer built;
    if (is_head) {
      if (i + 1 != entries.size()) bad(L.where + ": the " + L.type + " head must be the last layer");
      head_ = build_head(L, nc);
      segment_ = L.type == "Segment";
      built.module = head_;
      built.out_channels = head_->no;
    } else {
      built = build_body_layer(L);
    }
    model->push_back(built.module);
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
    bad(std::string("the network cannot run on a ") + std::to_string(s) + "x" + std::to_string(s) +
        " image: " + e.what_without_backtrace());
  }
  train();
  head_->stride.clear();
  for (const auto& f : out.feats) head_->stride.push_back(static_cast<double>(s) / static_cast<double>(f.size(-2)));
}

HeadOutput DetectionModelImpl::forward(const at::Tensor& input, bool decode) {
  const size_t count = run_layers_.size();
  std::vector<at::Tensor> saved(count);
  at::Tensor x = input;
  auto gather = [&](const std::vector<int64_t>& from) {
    std::vector<at::Tensor> in;
    in.reserve(from.size());
    for (int64_t f : from) in.push_back(f < 0 ? x : saved[static_cast<size_t>(f)]);
    return in;
  };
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
  for (const auto& m : modules(/*include_self=*/false))
    if (auto c = std::dynamic_pointer_cast<ConvImpl>(m)) c->fuse();
}

SegmentationModelImpl::SegmentationModelImpl(const Value& cfg, std::optional<int64_t> nc, bool verbose)
    : DetectionModelImpl(cfg, nc, verbose) {
  if (!segment_) throw ValueError("a SegmentationModel needs a description that ends in a Segment head");
}

std::shared_ptr<DetectionModelImpl> build_model(const Value& cfg, std::optional<int64_t> nc, bool verbose) {
  // The class follows the head: the last entry of the head list.
  bool segment = false;
  if (const Dict* d = cfg.get_if<Dict>())
    if (const Value* head = d->find("head"))
      if (const List* l = head->get_if<List>(); l && !l->items.empty())
        if (const List* last = l->items.back().get_if<List>(); last && last->items.size() == 4)
          if (const std::string* type = last->items[2].get_if<std::string>()) segment = *type == "Segment";
  if (segment) return std::make_shared<SegmentationModelImpl>(cfg, nc, verbose);
  return std::make_shared<DetectionModelImpl>(cfg, nc, verbose);
}

std::shared_ptr<DetectionModelImpl> build_model(const std::string& class_name, const Value& cfg,
                                                std::optional<int64_t> nc, bool verbose) {
  if (class_name != "DetectionModel" && class_name != "SegmentationModel")
    throw ValueError("unknown detector model class '" + class_name + "'");
  auto m = build_model(cfg, nc, verbose);
  if (m->class_name() != class_name)
    throw ValueError("the description builds a " + m->class_name() + ", not a " + class_name);
  return m;
}

void load_state_dict(torch::nn::Module& module, const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  const weights::StateDictComparison c = weights::compare_state_dicts(state_dict(module), tensors);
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
  for (auto& [k, t] : state_dict(src)) sd.emplace_back(k, t.detach().to(at::kCPU, t.is_floating_point() ? at::kFloat : t.scalar_type()));
  load_state_dict(*m, sd);
  m->names = src.names;
  return m;
}

std::string params_text(int64_t count) {
  char buf[64];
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
    if (l.from.size() == 1) {
      from = std::to_string(l.from[0]);
    } else {
      from = "[";
      for (size_t k = 0; k < l.from.size(); ++k) from += (k ? ", " : "") + std::to_string(l.from[k]);
      from += "]";
    }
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
