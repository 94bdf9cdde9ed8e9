#include "detector/model.h"

#include <ATen/ATen.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "common/errors.h"
#include "common/pytext.h"
#include "detector/description.h"
#include "detector/logger.h"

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
  if (auto l = v.get_if<List>()) return l->items;
  if (auto t = v.get_if<Tuple>()) return t->items;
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

}  // namespace

DetectionModelImpl::DetectionModelImpl(const Value& cfg_in, std::optional<int64_t> nc_override, bool verbose) {
  const Dict* cfg = cfg_in.get_if<Dict>();
  if (!cfg) bad("expected a mapping");
  yaml_ = cfg_in;
  Dict& yd = yaml_.as<Dict>();

  // Class count.
  int64_t nc = 0;
  if (const Value* v = get(*cfg, "nc"); v && !v->is_none()) nc = as_int(*v, "nc", std::numeric_limits<int64_t>::min(), kMaxClasses);
  if (nc_override) {
    if (verbose && *nc_override != nc)
      log_info("Overriding model.yaml nc=" + std::to_string(nc) + " with nc=" + std::to_string(*nc_override));
    nc = *nc_override;
  }
  if (nc < 1) throw ValueError("a detection model needs at least one class (nc=" + std::to_string(nc) + ")");
  if (nc > kMaxClasses) bad("nc must be at most " + std::to_string(kMaxClasses));
  yd.set(Value("nc"), Value(nc));

  // Scaling.
  double depth = 1.0, width = 1.0, max_channels = static_cast<double>(kMaxChannels);
  if (const Value* sv = get(*cfg, "scales"); sv && !sv->is_none()) {
    const Dict* scales = sv->get_if<Dict>();
    if (!scales || scales->size() == 0) bad("scales must be a non-empty mapping");
    std::string scale;
    if (const Value* s = get(*cfg, "scale"); s && s->is<std::string>()) {
      scale = s->as<std::string>();
    } else if (const Value* f = get(*cfg, "yaml_file"); f && f->is<std::string>()) {
      if (auto g = guess_scale(f->as<std::string>())) scale = std::string(1, *g);
    }
    if (scale.empty() || !scales->find(std::string_view(scale))) {
      const Value& first = scales->items.front().first;
      if (!first.is<std::string>()) bad("scale names must be text");
      if (verbose)
        log_warning("no model scale given. Assuming scale='" + first.as<std::string>() + "'.");
      scale = first.as<std::string>();
    }
    const auto& row = as_list(*scales->find(std::string_view(scale)), "scales." + scale);
    if (row.size() != 3) bad("scales." + scale + " must be [depth, width, max_channels]");
    depth = as_number(row[0], "depth multiple");
    width = as_number(row[1], "width multiple");
    max_channels = as_number(row[2], "max channels");
  } else {
    if (const Value* v = get(*cfg, "depth_multiple")) depth = as_number(*v, "depth_multiple");
    if (const Value* v = get(*cfg, "width_multiple")) width = as_number(*v, "width_multiple");
  }
  if (!(depth > 0 && depth <= 10) || !(width > 0 && width <= 10) || !(max_channels >= 8 && max_channels <= kMaxChannels))
    bad("scale multiples out of range");

  int64_t in_ch = 3;
  if (const Value* v = get(*cfg, "ch"); v && !v->is_none()) in_ch = as_int(*v, "ch", 1, 64);

  std::vector<const Value*> entries;
  for (const char* part : {"backbone", "head"}) {
    const Value* v = get(*cfg, part);
    if (!v) bad(std::string("missing '") + part + "'");
    for (const auto& e : as_list(*v, part)) entries.push_back(&e);
  }
  if (entries.empty() || static_cast<int64_t>(entries.size()) > kMaxLayers) bad("layer count out of range");

  model = register_module("model", torch::nn::ModuleList());
  std::vector<int64_t> ch;  // output channels of each layer
  keep_.assign(entries.size(), false);

  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string where = "layer " + std::to_string(i);
    const auto& e = as_list(*entries[i], where);
    if (e.size() != 4) bad(where + " must be [from, repeats, module, args]");
    // Inputs.
    std::vector<int64_t> from;
    if (e[0].is<int64_t>()) {
      from.push_back(e[0].as<int64_t>());
    } else {
      for (const auto& f : as_list(e[0], where + " from")) from.push_back(as_int(f, where + " from", -kMaxLayers, kMaxLayers));
    }
    if (from.empty()) bad(where + " has no input");
    auto channels_of = [&](int64_t f) -> int64_t {
      if (f == -1) return i == 0 ? in_ch : ch.back();
      const int64_t j = f < 0 ? static_cast<int64_t>(i) + f : f;
      if (j < 0 || j >= static_cast<int64_t>(i)) bad(where + " takes input from layer " + std::to_string(f) + ", which does not precede it");
      return ch[static_cast<size_t>(j)];
    };
    // -1 reads the previous layer's output (the image for layer 0); other
    // inputs are absolute indices whose outputs are kept for later.
    std::vector<int64_t> from_abs;
    for (int64_t f : from) {
      channels_of(f);  // validates
      if (f == -1) {
        from_abs.push_back(-1);
      } else {
        const int64_t j = f < 0 ? static_cast<int64_t>(i) + f : f;
        from_abs.push_back(j);
        keep_[static_cast<size_t>(j)] = true;
      }
    }
    if (from.size() > 1 && i == 0) bad(where + " cannot concatenate the input");

    const int64_t n_raw = as_int(e[1], where + " repeats", 1, kMaxRepeats);
    const int64_t n = n_raw > 1 ? std::max<int64_t>(static_cast<int64_t>(std::nearbyint(static_cast<double>(n_raw) * depth)), 1) : n_raw;
    if (!e[2].is<std::string>()) bad(where + " module must be a name");
    const std::string type = e[2].as<std::string>();
    std::vector<Value> args = as_list(e[3], where + " args");
    for (auto& a : args)
      if (a.is<std::string>() && a.as<std::string>() == "nc") a = Value(nc);
    auto arg = [&](size_t k) -> const Value* { return k < args.size() && !args[k].is_none() ? &args[k] : nullptr; };
    auto scaled = [&](int64_t c) { return make_divisible(std::min(static_cast<double>(c), max_channels) * width, 8); };

    std::shared_ptr<torch::nn::Module> mod;
    Layer layer;
    layer.from = from_abs;
    int64_t c2 = 0;
    const bool is_head = type == "Detect" || type == "Segment";
    if (!is_head && n > 1 && type != "C2f") bad(where + ": only C2f layers may repeat");
    if (type == "Conv") {
      if (from.size() != 1) bad(where + ": Conv takes one input");
      const int64_t c1 = channels_of(from[0]);
      c2 = scaled(as_int(arg(0) ? *arg(0) : Value(), where + " channels", 1, kMaxChannels));
      const int64_t k = arg(1) ? as_int(*arg(1), where + " kernel", 1, kMaxKernel) : 1;
      const int64_t s = arg(2) ? as_int(*arg(2), where + " stride", 1, kMaxStride) : 1;
      const int64_t p = arg(3) ? as_int(*arg(3), where + " padding", 0, kMaxKernel) : -1;
      const int64_t g = arg(4) ? as_int(*arg(4), where + " groups", 1, kMaxChannels) : 1;
      const int64_t d = arg(5) ? as_int(*arg(5), where + " dilation", 1, kMaxKernel) : 1;
      const bool act = arg(6) ? as_bool(*arg(6), where + " act") : true;
      if (c1 % g != 0 || c2 % g != 0) bad(where + ": channels not divisible by groups");
      auto m = std::make_shared<ConvImpl>(c1, c2, k, s, p, g, d, act);
      layer.run = [m](const std::vector<at::Tensor>& x) { return m->forward(x[0]); };
      mod = m;
    } else if (type == "C2f") {
      if (from.size() != 1) bad(where + ": C2f takes one input");
      const int64_t c1 = channels_of(from[0]);
      c2 = scaled(as_int(arg(0) ? *arg(0) : Value(), where + " channels", 1, kMaxChannels));
      const bool shortcut = arg(1) ? as_bool(*arg(1), where + " shortcut") : false;
      const int64_t g = arg(2) ? as_int(*arg(2), where + " groups", 1, kMaxChannels) : 1;
      const double e_ = arg(3) ? as_number(*arg(3), where + " expansion") : 0.5;
      if (!(e_ > 0 && e_ <= 4)) bad(where + ": expansion out of range");
      auto m = std::make_shared<C2fImpl>(c1, c2, n, shortcut, g, e_);
      layer.run = [m](const std::vector<at::Tensor>& x) { return m->forward(x[0]); };
      mod = m;
    } else if (type == "SPPF") {
      if (from.size() != 1) bad(where + ": SPPF takes one input");
      const int64_t c1 = channels_of(from[0]);
      c2 = scaled(as_int(arg(0) ? *arg(0) : Value(), where + " channels", 1, kMaxChannels));
      const int64_t k = arg(1) ? as_int(*arg(1), where + " kernel", 1, kMaxKernel) : 5;
      if (k % 2 == 0) bad(where + ": SPPF kernel must be odd");
      auto m = std::make_shared<SPPFImpl>(c1, c2, k);
      layer.run = [m](const std::vector<at::Tensor>& x) { return m->forward(x[0]); };
      mod = m;
    } else if (type == "nn.Upsample" || type == "Upsample") {
      if (from.size() != 1) bad(where + ": Upsample takes one input");
      c2 = channels_of(from[0]);
      const double scale = arg(1) ? as_number(*arg(1), where + " scale") : 2.0;
      if (!(scale >= 1 && scale <= 8)) bad(where + ": scale out of range");
      std::string mode = "nearest";
      if (arg(2)) {
        if (!args[2].is<std::string>()) bad(where + ": mode must be text");
        mode = args[2].as<std::string>();
        if (mode != "nearest" && mode != "bilinear") bad(where + ": unsupported mode " + mode);
      }
      auto m = std::make_shared<UpsampleImpl>(scale, mode);
      layer.run = [m](const std::vector<at::Tensor>& x) { return m->forward(x[0]); };
      mod = m;
    } else if (type == "Concat") {
      const int64_t dim = arg(0) ? as_int(*arg(0), where + " dim", -4, 3) : 1;
      if (dim != 1 && dim != -3) bad(where + ": only channel concatenation is supported");
      for (int64_t f : from) c2 += channels_of(f);
      if (c2 > kMaxChannels * 4) bad(where + ": too many channels");
      auto m = std::make_shared<ConcatImpl>(1);
      layer.run = [m](const std::vector<at::Tensor>& x) { return m->forward(x); };
      mod = m;
    } else if (is_head) {
      if (i + 1 != entries.size()) bad(where + ": the " + type + " head must be the last layer");
      std::vector<int64_t> hch;
      for (int64_t f : from) hch.push_back(channels_of(f));
      if (type == "Detect") {
        head_ = std::make_shared<DetectImpl>(nc, hch);
      } else {
        const int64_t nm = arg(1) ? as_int(*arg(1), where + " masks", 1, 1024) : 32;
        const int64_t npr = scaled(arg(2) ? as_int(*arg(2), where + " protos", 1, kMaxChannels) : 256);
        head_ = std::make_shared<SegmentImpl>(nc, nm, npr, hch);
        segment_ = true;
      }
      mod = head_;
      c2 = head_->no;
    } else {
      bad(where + ": unknown module '" + type + "'");
    }
    model->push_back(mod);
    run_layers_.push_back(std::move(layer));
    ch.push_back(c2);
    LayerInfo info;
    info.index = static_cast<int64_t>(i);
    info.from = from;
    info.repeats = n;
    info.type = type;
    info.out_channels = c2;
    info.params = count_params(*mod);
    layers_.push_back(std::move(info));
  }
  if (!head_) bad("the last layer must be a Detect or Segment head");
  class_name_ = segment_ ? "SegmentationModel" : "DetectionModel";

  for (int64_t i = 0; i < nc; ++i) names[i] = std::to_string(i);

  // Strides from one small forward pass; eval mode so batch statistics stay
  // as initialised.
  {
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
  head_->bias_init();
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

namespace {
void collect_state(const torch::nn::Module& m, const std::string& prefix,
                   std::vector<std::pair<std::string, at::Tensor>>& out) {
  for (const auto& p : m.named_parameters(/*recurse=*/false)) out.emplace_back(prefix + p.key(), p.value());
  for (const auto& b : m.named_buffers(/*recurse=*/false)) out.emplace_back(prefix + b.key(), b.value());
  for (const auto& c : m.named_children()) collect_state(*c.value(), prefix + c.key() + ".", out);
}
}  // namespace

std::vector<std::pair<std::string, at::Tensor>> state_dict(const torch::nn::Module& module) {
  std::vector<std::pair<std::string, at::Tensor>> out;
  collect_state(module, "", out);
  return out;
}

void load_state_dict(torch::nn::Module& module, const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  auto own = state_dict(module);
  std::map<std::string, at::Tensor> given;
  std::vector<std::string> unexpected, missing, mismatched;
  for (const auto& [k, t] : tensors) given[k] = t;
  std::map<std::string, bool> known;
  for (const auto& [k, t] : own) {
    known[k] = true;
    auto it = given.find(k);
    if (it == given.end()) {
      missing.push_back(k);
    } else if (it->second.sizes() != t.sizes()) {
      mismatched.push_back(k + " (expected " + c10::str(t.sizes()) + ", got " + c10::str(it->second.sizes()) + ")");
    }
  }
  for (const auto& [k, t] : tensors)
    if (!known.count(k)) unexpected.push_back(k);
  if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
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
    msg.pop_back();
    throw ValueError(msg);
  }
  at::NoGradGuard no_grad;
  for (auto& [k, t] : own) t.copy_(given[k].to(t.device(), t.scalar_type()));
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
