/*
 * Turns a model description into range-checked numbers, throwing ValueError for what does not fit.
 * The class count, scaling, input channels and layer list are read first; parse_layer then
 * resolves one entry at a time, and the function for its module type reads the arguments from the
 * ParsedLayer. Layers must be parsed in order, with each one's output channels appended before the
 * next, since inputs are looked up in that shared vector.
 */
#include "detector/layer_parse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/pytext.h"
#include "common/value_sequence.h"
#include "detector/description.h"
#include "detector/logger.h"

namespace orvane::detector::layers {

namespace {

const Value* get(const Dict& d, std::string_view key) { return d.find(key); }

// A double comes back as it is, even NaN or infinity; the callers' range tests have to catch
// those.
double as_number(const Value& v, const std::string& what) {
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto d = v.get_if<double>()) return *d;
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  bad(what + " must be a number, got " + pytext::repr(v));
}

// Both bounds are inclusive. True and False count as 1 and 0, while a double is refused even when
// it is whole, such as 2.0.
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

// Rounds up to a multiple of `divisor`: 25 with divisor 8 gives ceil(3.125) * 8 = 32, and 24 stays
// 24.
int64_t make_divisible(double x, int64_t divisor) {
  return static_cast<int64_t>(std::ceil(x / static_cast<double>(divisor))) * divisor;
}

}  // namespace

void bad(const std::string& what) { throw ValueError("invalid model description: " + what); }

// The description's nc has no lower bound when it is read, so a missing or zero count can still be
// replaced by the override; the count that results must be at least 1. A count above kMaxClasses
// in the description is refused even with an override.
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

Scaling read_scaling(const Dict& cfg, bool verbose) {
  Scaling sc;
  if (const Value* sv = get(cfg, "scales"); sv && !sv->is_none()) {
    const Dict* scales = sv->get_if<Dict>();
    if (!scales || scales->size() == 0) bad("scales must be a non-empty mapping");
    std::string scale;
    // A 'scale' given as text is taken before the file name is looked at. If that text is not in
    // the mapping, the first entry is used, not a guess from the file name.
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
  // The tests are written as negated ranges because NaN fails every comparison and so is refused
  // too. They cover both ways of giving the scaling.
  if (!(sc.depth > 0 && sc.depth <= 10) || !(sc.width > 0 && sc.width <= 10) ||
      !(sc.max_channels >= 8 && sc.max_channels <= kMaxChannels))
    bad("scale multiples out of range");
  return sc;
}

int64_t input_channels(const Dict& cfg) {
  if (const Value* v = get(cfg, "ch"); v && !v->is_none()) return as_int(*v, "ch", 1, 64);
  return 3;
}

// Backbone entries come before head entries, and the position in this joined list is the layer
// index used everywhere else. The pointers lead into `cfg`, which must outlive them.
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

// -1 is the layer just before, or the model's input for layer 0. Other negative values count back
// from this layer, and the rest are absolute: in layer 6, -2 means layer 4. The lookup relies on
// `ch` holding one entry per earlier layer.
int64_t ParsedLayer::channels_of(int64_t f) const {
  if (f == -1) return index == 0 ? in_ch : ch->back();
  const int64_t j = f < 0 ? static_cast<int64_t>(index) + f : f;
  if (j < 0 || j >= static_cast<int64_t>(index))
    bad(where + " takes input from layer " + std::to_string(f) + ", which does not precede it");
  return (*ch)[static_cast<size_t>(j)];
}

// The cap applies before the width multiple, and rounding up to a multiple of 8 comes last: 1024
// channels with a cap of 512 and width 0.25 give 128.
int64_t ParsedLayer::scaled(int64_t c) const {
  return make_divisible(std::min(static_cast<double>(c), scaling.max_channels) * scaling.width, 8);
}

int64_t ParsedLayer::single_input(const char* name) const {
  if (from.size() != 1) bad(where + ": " + name + " takes one input");
  return channels_of(from[0]);
}

int64_t ParsedLayer::out_channels() const {
  return scaled(as_int(arg(0) ? *arg(0) : Value(), where + " channels", 1, kMaxChannels));
}

ParsedLayer parse_layer(const Value& entry, size_t i, size_t count, int64_t nc, int64_t in_ch,
                      const std::vector<int64_t>& ch, const Scaling& sc) {
  ParsedLayer L;
  L.index = i;
  L.where = "layer " + std::to_string(i);
  L.in_ch = in_ch;
  // Kept as a pointer: `ch` must outlive L and must not grow while L is in use, or -1 would name
  // another layer.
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
  // channels_of is called for its check alone. from_abs keeps -1 and makes the others absolute: in
  // layer 12, [-1, 6, -3] becomes [-1, 6, 9].
  for (int64_t f : L.from) {
    L.channels_of(f);  // validates
    L.from_abs.push_back(f == -1 ? -1 : (f < 0 ? static_cast<int64_t>(i) + f : f));
  }
  // Layer 0 can only pass the check above with -1, but a list such as [-1, -1] would still get
  // here.
  if (L.from.size() > 1 && i == 0) bad(L.where + " cannot concatenate the input");
  const int64_t n_raw = as_int(e[1], L.where + " repeats", 1, kMaxRepeats);
  // A single repeat is not scaled; more are multiplied by depth and kept at 1 or above. In the
  // default rounding mode halves go to the even number: 3 * 0.5 gives 2, and so does 5 * 0.5.
  L.repeats = n_raw > 1
                  ? std::max<int64_t>(static_cast<int64_t>(std::nearbyint(static_cast<double>(n_raw) * sc.depth)), 1)
                  : n_raw;
  if (!e[2].is<std::string>()) bad(L.where + " module must be a name");
  L.type = e[2].as<std::string>();
  L.args = as_list(e[3], L.where + " args");
  // L.args is the layer's own list, so putting the class count in place of "nc" leaves the
  // description as it was.
  for (auto& a : L.args)
    if (a.is<std::string>() && a.as<std::string>() == "nc") a = Value(nc);
  // Tests the scaled count: a Conv with 3 repeats passes at depth 0.33, where 0.99 rounds to 1.
  if (!L.is_head() && L.repeats > 1 && L.type != "C2f") bad(L.where + ": only C2f layers may repeat");
  if (L.is_head() && i + 1 != count) bad(L.where + ": the " + L.type + " head must be the last layer");
  return L;
}

ConvArgs conv_args(const ParsedLayer& L) {
  ConvArgs a{};
  a.c1 = L.single_input("Conv");
  a.c2 = L.out_channels();
  a.k = L.arg(1) ? as_int(*L.arg(1), L.where + " kernel", 1, kMaxKernel) : 1;
  a.s = L.arg(2) ? as_int(*L.arg(2), L.where + " stride", 1, kMaxStride) : 1;
  // -1 marks a padding that was not given; it cannot be mistaken for a written one, whose range
  // starts at 0.
  a.p = L.arg(3) ? as_int(*L.arg(3), L.where + " padding", 0, kMaxKernel) : -1;
  a.g = L.arg(4) ? as_int(*L.arg(4), L.where + " groups", 1, kMaxChannels) : 1;
  a.d = L.arg(5) ? as_int(*L.arg(5), L.where + " dilation", 1, kMaxKernel) : 1;
  a.act = L.arg(6) ? as_bool(*L.arg(6), L.where + " act") : true;
  if (a.c1 % a.g != 0 || a.c2 % a.g != 0) bad(L.where + ": channels not divisible by groups");
  return a;
}

C2fArgs c2f_args(const ParsedLayer& L) {
  C2fArgs a{};
  a.c1 = L.single_input("C2f");
  a.c2 = L.out_channels();
  // The repeat count is already scaled by depth, so it is used as it stands.
  a.n = L.repeats;
  a.shortcut = L.arg(1) ? as_bool(*L.arg(1), L.where + " shortcut") : false;
  a.g = L.arg(2) ? as_int(*L.arg(2), L.where + " groups", 1, kMaxChannels) : 1;
  a.e = L.arg(3) ? as_number(*L.arg(3), L.where + " expansion") : 0.5;
  if (!(a.e > 0 && a.e <= 4)) bad(L.where + ": expansion out of range");
  return a;
}

SppfArgs sppf_args(const ParsedLayer& L) {
  SppfArgs a{};
  a.c1 = L.single_input("SPPF");
  a.c2 = L.out_channels();
  a.k = L.arg(1) ? as_int(*L.arg(1), L.where + " kernel", 1, kMaxKernel) : 5;
  // At stride 1, padding by k / 2 keeps the map's size only for an odd kernel, as 5 with 2.
  if (a.k % 2 == 0) bad(L.where + ": SPPF kernel must be odd");
  return a;
}

UpsampleArgs upsample_args(const ParsedLayer& L) {
  UpsampleArgs a;
  a.channels = L.single_input("Upsample");
  a.scale = L.arg(1) ? as_number(*L.arg(1), L.where + " scale") : 2.0;
  if (!(a.scale >= 1 && a.scale <= 8)) bad(L.where + ": scale out of range");
  a.mode = "nearest";
  if (L.arg(2)) {
    if (!L.args[2].is<std::string>()) bad(L.where + ": mode must be text");
    a.mode = L.args[2].as<std::string>();
    if (a.mode != "nearest" && a.mode != "bilinear") bad(L.where + ": unsupported mode " + a.mode);
  }
  return a;
}

// On a 4-D tensor, -3 and 1 are the same dimension. The result is the sum over the inputs, so 64
// and 128 channels give 192, and the limit is four times that of one layer.
int64_t concat_channels(const ParsedLayer& L) {
  const int64_t dim = L.arg(0) ? as_int(*L.arg(0), L.where + " dim", -4, 3) : 1;
  if (dim != 1 && dim != -3) bad(L.where + ": only channel concatenation is supported");
  int64_t c2 = 0;
  for (int64_t f : L.from) c2 += L.channels_of(f);
  if (c2 > kMaxChannels * 4) bad(L.where + ": too many channels");
  return c2;
}

// Whatever is not Detect is treated as Segment, so this is for layers where is_head() holds. The
// proto width goes through scaled(), 256 becoming 64 at width 0.25 if the cap allows 256; the mask
// count is taken as written.
HeadArgs head_args(const ParsedLayer& L) {
  HeadArgs a;
  for (int64_t f : L.from) a.ch.push_back(L.channels_of(f));
  if (L.type == "Detect") return a;
  a.segment = true;
  a.nm = L.arg(1) ? as_int(*L.arg(1), L.where + " masks", 1, 1024) : 32;
  a.npr = L.scaled(L.arg(2) ? as_int(*L.arg(2), L.where + " protos", 1, kMaxChannels) : 256);
  return a;
}

// Looks at the raw head list without parsing it, so a malformed description gives false instead of
// an error.
bool ends_in_segment(const Value& cfg) {
  if (const Dict* d = cfg.get_if<Dict>())
    if (const Value* head = d->find("head"))
      if (const List* l = head->get_if<List>(); l && !l->items.empty())
        if (const List* last = l->items.back().get_if<List>(); last && last->items.size() == 4)
          if (const std::string* type = last->items[2].get_if<std::string>()) return *type == "Segment";
  return false;
}

}  // namespace orvane::detector::layers
