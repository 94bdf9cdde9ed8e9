// What the COCO, YOLO, Pascal VOC and LabelMe readers share: the skip report,
// the image name rule, image extensions, POSIX path rules and JSON reading
// with the host's JSON rules.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "common/norm_path.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/utf8.h"
#include "common/value.h"
#include "orvane_engine/orvane_data/readers.h"
#include "orvane_engine/orvane_data/xml_tree.h"

namespace orvane::data {

namespace fs = std::filesystem;

// ---- skip report, names, extensions -----------------------------------------

void _report_skipped(const SkipCounter& skipped, const LogFn& log) {
  for (const auto& [reason, count] : skipped) {
    log_line(log, "  ! skipped " + std::to_string(count) + " " + reason);
  }
}

std::string _name_for(const std::string& img_path, const std::string& img_dir) {
  std::string abs_img = paths::abspath(img_path);
  if (img_dir.empty()) return abs_img;
  std::string rel = paths::relpath(abs_img, img_dir);
  // Only the first two characters are looked at: an image outside the
  // folder, and a file whose own name begins with "..", keep their full path.
  if (rel.rfind("..", 0) == 0) return abs_img;
  return rel;
}

// ---- paths ------------------------------------------------------------------

std::vector<std::string> glob_suffix(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? "." : folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    out.push_back(paths::join(folder, name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- JSON -------------------------------------------------------------------

namespace {

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  Json parse() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (i_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 5000;
  std::string_view s_;
  size_t i_ = 0;

  [[noreturn]] void fail(const std::string& what) const {
    // Line and column as the host's JSON reader reports them.
    size_t line = 1, col = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ValueError(what + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                     std::to_string(i_) + ")");
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  bool match(std::string_view word) {
    if (s_.substr(i_, word.size()) == word) {
      i_ += word.size();
      return true;
    }
    return false;
  }

  Json value(int depth) {
    if (depth > kMaxDepth) fail("Document nested too deeply");
    if (i_ >= s_.size()) fail("Expecting value");
    char c = s_[i_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return Json(string());
      case 't':
        if (match("true")) return Json(true);
        break;
      case 'f':
        if (match("false")) return Json(false);
        break;
      case 'n':
        if (match("null")) return Json(nullptr);
        break;
      case 'N':
        if (match("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (match("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (s_.substr(i_, 9) == "-Infinity") {
          i_ += 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        return number();
      default:
        if (c >= '0' && c <= '9') return number();
    }
    fail("Expecting value");
  }

  Json object(int depth) {
    ++i_;  // '{'
    Json obj = Json::object();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return obj;
    }
    while (true) {
      if (i_ >= s_.size() || s_[i_] != '"') fail("Expecting property name enclosed in double quotes");
      std::string key = string();
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter");
      ++i_;
      skip_ws();
      Json v = value(depth + 1);
      // A repeated key keeps its first position and takes the later value.
      obj[key] = std::move(v);
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_ws();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return obj;
      }
      fail("Expecting ',' delimiter");
    }
  }

  Json array(int depth) {
    ++i_;  // '['
    Json arr = Json::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return arr;
    }
    while (true) {
      arr.push_back(value(depth + 1));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skip_ws();
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return arr;
      }
      fail("Expecting ',' delimiter");
    }
  }

  int hex4(size_t at) {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  std::string string() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      size_t start = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.data() + start, i_ - start);
      if (i_ >= s_.size()) fail("Unterminated string starting at");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at");
      if (i_ + 1 >= s_.size()) fail("Unterminated string starting at");
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int u = hex4(i_);
          if (u < 0) fail("Invalid \\uXXXX escape");
          i_ += 4;
          uint32_t cp = static_cast<uint32_t>(u);
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            int lo = hex4(i_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              i_ += 6;
            }
          }
          // A lone surrogate is kept as its own code point, as the host does.
          append_utf8(out, cp);
          break;
        }
        default:
          i_ -= 2;
          fail("Invalid \\escape");
      }
    }
  }

  Json number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) {
      i_ = start;
      fail("Expecting value");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    bool is_float = false;
    if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      is_float = true;
      i_ += 2;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t k = i_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
        while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
        i_ = k;
        is_float = true;
      }
    }
    std::string_view tok = s_.substr(start, i_ - start);
    if (!is_float) {
      int64_t iv = 0;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), iv);
      if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) return Json(iv);
      uint64_t uv = 0;
      r = std::from_chars(tok.data(), tok.data() + tok.size(), uv);
      if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) return Json(uv);
      // Beyond 64 bits: kept as the nearest float.
    }
    double d = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as an infinity, underflow as zero, as the host does.
      bool neg = tok[0] == '-';
      bool big = false;
      size_t e = tok.find_first_of("eE");
      if (e == std::string_view::npos) {
        big = true;
      } else {
        big = tok[e + 1] != '-';
      }
      d = big ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
    } else if (r.ec != std::errc()) {
      fail("Expecting value");
    }
    return Json(d);
  }
};

Value json_to_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(v.get<bool>());
    case Json::value_t::number_integer: return Value(v.get<int64_t>());
    case Json::value_t::number_unsigned: return Value(static_cast<double>(v.get<uint64_t>()));
    case Json::value_t::number_float: return Value(v.get<double>());
    case Json::value_t::string: return Value(v.get<std::string>());
    case Json::value_t::array: {
      List l;
      for (const auto& item : v) l.items.push_back(json_to_value(item));
      return Value(std::move(l));
    }
    case Json::value_t::object: {
      Dict d;
      for (const auto& [k, item] : v.items()) d.items.emplace_back(Value(k), json_to_value(item));
      return Value(std::move(d));
    }
    default: return Value();
  }
}

}  // namespace

std::string read_text_file(const std::string& path) {
  std::string text = files::read_file(path);
  utf8::check(text);
  return text;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) lines.emplace_back(text.substr(start));
  return lines;
}

namespace {

// Length of the white space character at text[i] (host's str.isspace), or 0.
size_t space_len(std::string_view t, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && i + 1 < t.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && i + 2 < t.size() && u(i + 1) == 0x9A && u(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < t.size()) {
    unsigned char b = u(i + 1), d = u(i + 2);
    if (b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9F) return 3;                                          // U+205F
  }
  if (c == 0xE3 && i + 2 < t.size() && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t k;
    while (i < n && (k = space_len(text, i)) > 0) i += k;
    if (i >= n) break;
    size_t start = i;
    while (i < n && space_len(text, i) == 0) ++i;
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

Json parse_json_text(std::string_view text) {
  utf8::check(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  return JsonParser(text).parse();
}

Json read_json_file(const std::string& path) { return parse_json_text(files::read_file(path)); }

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

std::string json_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return pytext::float_str(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    default: return pytext::str(json_to_value(v));
  }
}

const Json& json_get(const Json& obj, const char* key) {
  static const Json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

double json_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      auto d = pytext::parse_float(s);
      if (!d) throw ValueError(pytext::float_error(s));
      return *d;
    }
    default:
      throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                      json_type_name(v) + "'");
  }
}

int64_t float_to_int(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
  // 2^63 is exact as a double: [-2^63, 2^63) is the int64 range.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw ValueError("integer too large");
  return static_cast<int64_t>(std::trunc(d));
}

int64_t json_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw ValueError("integer too large");
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: return float_to_int(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      auto i = pytext::parse_int(s);
      if (!i) throw ValueError(pytext::int_error(s));
      return *i;
    }
    default:
      throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                      json_type_name(v) + "'");
  }
}

}  // namespace orvane::data
