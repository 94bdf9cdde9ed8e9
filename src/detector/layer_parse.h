// The layer list of an architecture description, read without building
// anything: the checks, the scaling and each layer's arguments, shared by
// the network builder (model.cpp) and by the weight shapes a description
// implies (implied_weights.h). No torch here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace orvane::detector {

// The box regression's bins per side.
inline constexpr int64_t kRegMax = 16;

}  // namespace orvane::detector

namespace orvane::detector::layers {

// Limits that keep a description from a file within what a model of this
// family can be; a damaged or hostile description fails with ValueError
// instead of allocating without bound.
inline constexpr int64_t kMaxClasses = 100000;
inline constexpr int64_t kMaxChannels = 16384;
inline constexpr int64_t kMaxLayers = 512;
inline constexpr int64_t kMaxRepeats = 64;
inline constexpr int64_t kMaxKernel = 15;
inline constexpr int64_t kMaxStride = 8;

// ValueError "invalid model description: <what>".
[[noreturn]] void bad(const std::string& what);

// The class count: the description's, or the override (said at INFO when
// it differs and `verbose`).
int64_t resolve_class_count(const Dict& cfg, std::optional<int64_t> nc_override, bool verbose);

struct Scaling {
  double depth = 1.0, width = 1.0, max_channels = static_cast<double>(kMaxChannels);
};
// Depth and width multiples and the channel cap: from the `scales` row the
// description (or its file name) selects, the first row when none is
// selected, or the older depth_multiple/width_multiple keys.
Scaling read_scaling(const Dict& cfg, bool verbose);

// The image channels (`ch`, 3 when absent).
int64_t input_channels(const Dict& cfg);

// The backbone's entries followed by the head's.
std::vector<const Value*> layer_entries(const Dict& cfg);

// One description entry [from, repeats, module, args], checked, with the
// channel counts of the layers before it.
struct ParsedLayer {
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
  int64_t channels_of(int64_t f) const;
  int64_t scaled(int64_t c) const;
  int64_t single_input(const char* name) const;
  int64_t out_channels() const;
  bool is_head() const { return type == "Detect" || type == "Segment"; }
};

// Parses entry `i`; also checks the rules of its place in the list (only
// C2f repeats, the head last).
ParsedLayer parse_layer(const Value& entry, size_t i, size_t count, int64_t nc, int64_t in_ch,
                      const std::vector<int64_t>& ch, const Scaling& sc);

struct ConvArgs {
  int64_t c1, c2, k, s, p, g, d;
  bool act;
};
ConvArgs conv_args(const ParsedLayer& L);

struct C2fArgs {
  int64_t c1, c2, n;
  bool shortcut;
  int64_t g;
  double e;
};
C2fArgs c2f_args(const ParsedLayer& L);

struct SppfArgs {
  int64_t c1, c2, k;
};
SppfArgs sppf_args(const ParsedLayer& L);

struct UpsampleArgs {
  int64_t channels;
  double scale;
  std::string mode;
};
UpsampleArgs upsample_args(const ParsedLayer& L);

// The output channels of a Concat layer.
int64_t concat_channels(const ParsedLayer& L);

struct HeadArgs {
  std::vector<int64_t> ch;  // input channels per level
  bool segment = false;
  int64_t nm = 0, npr = 0;  // Segment only
};
HeadArgs head_args(const ParsedLayer& L);

// True when the description's last head entry is a Segment head (the class
// a description builds follows it).
bool ends_in_segment(const Value& cfg);

}  // namespace orvane::detector::layers
