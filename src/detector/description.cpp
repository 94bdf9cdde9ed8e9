/*
 * Turns YAML text into nested Values and back, and resolves model names to description text.
 * Loading takes the text from a file or from the stock table, parses it with yaml-cpp, then walks
 * the node tree recursively and types each plain scalar at the leaves. Writing is the reverse
 * walk, from a Value into a YAML emitter. The name helpers work on the stem of a path with regular
 * expressions and read no file.
 */
#include "detector/description.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/errors.h"
#include "common/install_dirs.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_sequence.h"
#include "detector/stock_cfg.h"

namespace orvane::detector {

namespace fs = std::filesystem;

namespace {

// Plain-scalar typing as the host's YAML reader resolves it (YAML 1.1).
Value scalar_value(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  // yaml-cpp marks a quoted scalar with the tag "!", so "8" in quotes stays text while a bare 8
  // goes on to the number patterns.
  if (node.Tag() == "!") return Value(s);  // quoted: always text
  static const std::regex int_re(R"([-+]?[0-9][0-9_]*)");
  // This pattern also matches plain digits, so the integer test has to come first; otherwise a
  // repeat count of 3 would load as 3.0.
  static const std::regex float_re(R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})
    if (s == t) return Value(true);
  for (const char* f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})
    if (s == f) return Value(false);
  if (std::regex_match(s, int_re)) {
    // Digits that parse_int cannot turn into an integer stay text; they are not retried as a
    // float, which would silently lose precision.
    if (auto i = pytext::parse_int(s)) return Value(*i);
    return Value(s);
  }
  if (std::regex_match(s, float_re)) {
    if (auto d = pytext::parse_float(s)) return Value(*d);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return Value(HUGE_VAL);
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return Value(-HUGE_VAL);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
  return Value(s);
}

Value node_value(const YAML::Node& node, int depth) {
  // Bounds the recursion, and with it the stack used by a deeply nested document. The root is
  // depth 0, and keys count as one level down just as values do.
  if (depth > 64) throw ValueError("description nests too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value();
    case YAML::NodeType::Scalar:
      return scalar_value(node);
    case YAML::NodeType::Sequence: {
      List l;
      for (const auto& item : node) l.items.push_back(node_value(item, depth + 1));
      return Value(std::move(l));
    }
    case YAML::NodeType::Map: {
      Dict d;
      // Keys get the same typing as values: a bare key 1 becomes an integer and a bare key no
      // becomes false, so lookups must use the typed key.
      for (const auto& kv : node) d.set(node_value(kv.first, depth + 1), node_value(kv.second, depth + 1));
      return Value(std::move(d));
    }
  }
  return Value();
}

void emit(YAML::Emitter& out, const Value& v) {
  if (v.is_none()) {
    out << YAML::Null;
  } else if (auto b = v.get_if<bool>()) {
    // Both spellings are among those scalar_value reads as booleans, so a written flag loads as a
    // flag again.
    out << (*b ? "True" : "False");
  } else if (auto i = v.get_if<int64_t>()) {
    out << *i;
  } else if (auto d = v.get_if<double>()) {
    out << pytext::float_str(*d);
  } else if (auto s = v.get_if<std::string>()) {
    out << *s;
  } else if (const auto* items = sequence_items(v)) {
    out << YAML::BeginSeq;
    for (const auto& item : *items) emit(out, item);
    out << YAML::EndSeq;
  } else if (auto m = v.get_if<Dict>()) {
    out << YAML::BeginMap;
    for (const auto& [k, val] : m->items) {
      // YAML::Key and YAML::Value are emitter markers that say which half of the pair comes next;
      // the latter is unrelated to the Value type used here.
      out << YAML::Key;
      emit(out, k);
      out << YAML::Value;
      emit(out, val);
    }
    out << YAML::EndMap;
  } else {
    // Thrown in the middle of a document, but the emitter is local to description_to_yaml, so no
    // partial text reaches the caller.
    throw TypeError(std::string("a description cannot hold a value of type ") + v.type_name());
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw OSError("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Value parse_description(const std::string& yaml_text, const std::string& origin) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    throw ValueError("cannot parse the model description " + origin + ": " + e.what());
  }
  // Empty text also ends here, since it loads as a null node. Past this check the result is
  // certain to be a Dict, which load_description relies on.
  if (!root.IsMap()) throw ValueError("the model description " + origin + " is not a YAML mapping");
  return node_value(root, 0);
}

Value load_description(const std::string& path_or_name) {
  fs::path p(path_or_name);
  std::string text;
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as no file instead of
  // throwing. The fallback then uses only the base name, so "some/dir/yolov8s.yaml" can still find
  // the stock file.
  if (fs::is_regular_file(p, ec)) {
    text = read_text(p);
  } else if (auto stock = stock_cfg_text(p.filename().string())) {
    text = *stock;
  } else {
    throw FileNotFoundError("model description not found: " + path_or_name);
  }
  Value d = parse_description(text, path_or_name);
  // Set after parsing, so it replaces a yaml_file key in the document itself. The name is recorded
  // as the caller spelled it, even when a stock entry matched in another case.
  d.as<Dict>().set(Value("yaml_file"), Value(p.filename().string()));
  return d;
}

std::string description_to_yaml(const Value& description) {
  YAML::Emitter out;
  // Lists are written in brackets, so a layer row looks like [-1, 1, Conv, [64, 3]], while
  // mappings keep one key per line.
  out.SetSeqFormat(YAML::Flow);
  emit(out, description);
  return std::string(out.c_str()) + "\n";
}

std::optional<StockName> parse_stock_name(const std::string& name) {
  fs::path p(name);
  std::string ext = pytext::lower(p.extension().string());
  if (!(ext.empty() || ext == ".pt" || ext == ".yaml" || ext == ".yml")) return std::nullopt;
  std::string stem = p.stem().string();
  // Group 1 is the family, 2 the scale letter and 3 the optional suffix. "runs/YOLOv8s-seg.PT"
  // gives family "YOLOv8", scale 's' and seg true; "yolov8" has no scale letter and is refused.
  static const std::regex re(R"(^(yolo(?:v\d+|\d+))([nsmlx])(-seg)?$)", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(stem, m, re)) return std::nullopt;
  StockName s;
  s.family = m[1].str();
  // Only the scale is lowered; family and stem keep the case they were written in. The cast is
  // needed because tolower is undefined for negative char values.
  s.scale = static_cast<char>(std::tolower(static_cast<unsigned char>(m[2].str()[0])));
  s.seg = m[3].matched;
  s.stem = stem;
  return s;
}

std::optional<char> guess_scale(const std::string& name) {
  static const std::regex re(R"(yolov?\d+([nslmx]))", std::regex::icase);
  std::string stem = fs::path(name).stem().string();
  std::smatch m;
  // Searches anywhere in the stem, unlike parse_stock_name, which must match all of it:
  // "my-yolov8n-custom.yaml" gives 'n', while "yolov8-seg.yaml" gives nothing because no scale
  // letter follows the digits.
  if (!std::regex_search(stem, m, re)) return std::nullopt;
  return static_cast<char>(std::tolower(static_cast<unsigned char>(m[1].str()[0])));
}

std::string stock_cfg_dir() { return std::string(ORVANE_SOURCE_DIR) + "/src/detector/cfg"; }

namespace {

// The stock description files this library reads: an installed library's
// copy under share/orvane, or the source tree's for the build tree's.
std::string cfg_dir_on_disk() {
  const std::string data = install_dirs::data_dir();
  return data.empty() ? stock_cfg_dir() : paths::join(data, "detector", "cfg");
}

}  // namespace

std::optional<std::string> stock_cfg_text(const std::string& file_name) {
  // Stock names are matched in any case ("YOLOv8s.yaml" is yolov8s.yaml).
  const std::string wanted = pytext::lower(file_name);
  for (const auto& c : stock_cfgs()) {
    // The wanted name is already lowered, so a table entry is found only if its own file_name is
    // lower case. A file that merely lies in the folder without a table entry is not found.
    if (wanted != c.file_name) continue;
    // The copy on disk, else the compiled-in one.
    fs::path on_disk = fs::path(cfg_dir_on_disk()) / c.file_name;
    std::error_code ec;
    if (fs::is_regular_file(on_disk, ec)) {
      try {
        // A file that disappears or cannot be opened after the check above makes read_text throw,
        // and the handler lets control reach the compiled-in text.
        return read_text(on_disk);
      } catch (const std::exception&) {
        // the compiled-in copy
      }
    }
    return std::string(c.text);
  }
  return std::nullopt;
}

}  // namespace orvane::detector
