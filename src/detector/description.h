// Architecture descriptions: YAML documents with `nc`, `scales` (or
// `depth_multiple`/`width_multiple`), `backbone` and `head` layer lists of
// [from, repeats, module, args]. In memory a description is a host-like
// dict (orvane::Value), which is also how checkpoints store it.
#pragma once

#include <optional>
#include <string>

#include "common/value.h"

namespace orvane::detector {

// Parses a YAML document into a dict with the host's scalar typing (ints,
// floats, true/false, null; everything else text). Throws ValueError with
// `origin` in the message for malformed YAML or a document that is no
// mapping.
Value parse_description(const std::string& yaml_text, const std::string& origin);

// Reads a description from a YAML file, or, when no such file exists, the
// stock description of that base name ("yolov8s.yaml"). Throws
// FileNotFoundError when neither exists. Records the source file name under
// "yaml_file" as the host does.
Value load_description(const std::string& path_or_name);

// YAML text of a description (block style, keys in order).
std::string description_to_yaml(const Value& description);

// The scale letter a model name implies: "yolov8s-seg.yaml" -> 's'.
std::optional<char> guess_scale(const std::string& name);

// The stock-name rule for model names: the base name's stem is
// yolo<digits> or yolov<digits>, one scale letter n/s/m/l/x, optionally
// "-seg" (any case), and the extension is ".pt", ".yaml", ".yml" or none.
struct StockName {
  std::string family;  // "yolov8"
  char scale = 'n';
  bool seg = false;
  std::string stem;    // as written, e.g. "yolov8s-seg"
};
std::optional<StockName> parse_stock_name(const std::string& name);

}  // namespace orvane::detector
