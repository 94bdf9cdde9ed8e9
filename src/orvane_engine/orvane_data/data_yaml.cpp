// data.yaml through libyaml's event parser, the C parser whose rules the
// host's YAML loader follows. The document is built here from the events, so
// nesting depth, anchors and aliases cost what this file lets them cost.
#include "orvane_engine/orvane_data/data_yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "common/hash.h"
#include "common/pytext.h"

namespace orvane::data {
namespace {
namespace yml {

// ---- YAML 1.1 typing of plain scalars, as the safe loader types them -------
// The loader's patterns, matched by hand: a backtracking pattern engine
// recurses once per character and overflows the stack on a long scalar.
//   null   ~ | null | Null | NULL | (empty)
//   bool   yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF
//   int    [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
//          | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
//   float  [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? | \.[0-9][0-9_]*([eE][-+][0-9]+)?
//          | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)

bool dec(char c) { return c >= '0' && c <= '9'; }
bool dec_(char c) { return dec(c) || c == '_'; }
bool oct_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool bin_(char c) { return c == '0' || c == '1' || c == '_'; }
bool hex_(char c) { return dec_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// [1-9][0-9_]* ([0-9][0-9_]* when zero_first) then (:[0-5]?[0-9])+.
bool is_sexagesimal(std::string_view s, bool zero_first) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view head = s.substr(0, colon);
  if (!dec(head[0]) || (head[0] == '0' && !zero_first) || !all_of(head, dec_)) return false;
  s.remove_prefix(colon);
  while (!s.empty()) {  // s starts with ':'
    s.remove_prefix(1);
    std::string_view group = s.substr(0, s.find(':'));
    bool ok = group.size() == 1 ? dec(group[0])
                                : group.size() == 2 && group[0] >= '0' && group[0] <= '5' && dec(group[1]);
    if (!ok) return false;
    s.remove_prefix(group.size());
  }
  return true;
}

// [0-9_]*([eE][-+][0-9]+)?
bool is_fraction(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && dec_(s[i])) ++i;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i == s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  return i < s.size() && all_of(s.substr(i), dec);
}

bool is_null(std::string_view s) { return one_of(s, {"", "~", "null", "Null", "NULL"}); }

bool is_bool(std::string_view s) {
  return one_of(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on",
                    "On", "ON", "off", "Off", "OFF"});
}

bool is_int(std::string_view s) {
  std::string_view u = without_sign(s);
  if (u.starts_with("0b")) return u.size() > 2 && all_of(u.substr(2), bin_);
  if (u.starts_with("0x")) return u.size() > 2 && all_of(u.substr(2), hex_);
  if (u == "0") return true;
  if (u.starts_with('0')) return all_of(u.substr(1), oct_);
  if (u.empty() || !dec(u[0])) return false;
  return all_of(u, dec_) || is_sexagesimal(u, false);
}

bool is_float(std::string_view s) {
  std::string_view u = without_sign(s);
  if (u.empty()) return false;
  if (u[0] == '.') {
    std::string_view rest = u.substr(1);
    if (one_of(rest, {"inf", "Inf", "INF"})) return true;
    if (u.size() != s.size()) return false;  // no sign before .nan or .5
    return one_of(rest, {"nan", "NaN", "NAN"}) || (!rest.empty() && dec(rest[0]) && is_fraction(rest));
  }
  size_t dot = u.find('.');
  if (!dec(u[0]) || dot == std::string_view::npos) return false;
  std::string_view head = u.substr(0, dot), tail = u.substr(dot + 1);
  return (all_of(head, dec_) && is_fraction(tail)) || (is_sexagesimal(head, true) && all_of(tail, dec_));
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// ---- integers ----------------------------------------------------------------
// The host's integers are unbounded; here one that fits 64 bits stays exact
// and a larger one becomes the nearest float (inf past the float range), in
// every base alike. Such a value is never a usable class id (label lines name
// classes within 64 bits), and elsewhere only its truth is read, so a value
// nobody reads still loads.

// A whole number with its sign, exact up to kLimbs 32-bit limbs (2^1088, past
// every float); beyond that only "huge" and the sign are kept.
class Whole {
 public:
  static constexpr size_t kLimbs = 34;

  bool is_zero() const { return !huge_ && mag_.empty(); }
  void negate() { negative_ = !negative_; }

  // *this = *this * m + a, on the magnitude.
  void scale_add(uint32_t m, uint32_t a) {
    if (huge_) return;
    uint64_t carry = a;
    for (uint32_t& limb : mag_) {
      uint64_t t = uint64_t{limb} * m + carry;
      limb = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) push(static_cast<uint32_t>(carry));
  }

  // *this += o. False when the sum cannot be told: a huge value meeting one
  // of the other sign.
  bool add(const Whole& o) {
    if (o.is_zero()) return true;
    if (is_zero()) {
      *this = o;
      return true;
    }
    if (negative_ == o.negative_) {
      if (huge_ || o.huge_) return set_huge();
      uint64_t carry = 0;
      for (size_t i = 0; i < o.mag_.size() || carry != 0; ++i) {
        if (i == mag_.size()) {
          if (!push(0)) return true;
        }
        uint64_t t = uint64_t{mag_[i]} + (i < o.mag_.size() ? o.mag_[i] : 0) + carry;
        mag_[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
      }
      return true;
    }
    if (huge_ || o.huge_) return false;
    const bool o_larger = less(mag_, o.mag_);
    std::vector<uint32_t> big = o_larger ? o.mag_ : mag_;
    const std::vector<uint32_t>& small = o_larger ? mag_ : o.mag_;
    int64_t borrow = 0;
    for (size_t i = 0; i < big.size(); ++i) {
      int64_t t = int64_t{big[i]} - (i < small.size() ? small[i] : 0) - borrow;
      borrow = t < 0 ? 1 : 0;
      big[i] = static_cast<uint32_t>(t + (borrow << 32));
    }
    while (!big.empty() && big.back() == 0) big.pop_back();
    mag_ = std::move(big);
    if (o_larger) negative_ = o.negative_;
    if (mag_.empty()) negative_ = false;
    return true;
  }

  Value to_value() const {
    const double sign = negative_ ? -1.0 : 1.0;
    if (huge_) return Value(sign * std::numeric_limits<double>::infinity());
    if (mag_.size() <= 2) {
      uint64_t m = mag_.empty() ? 0 : mag_[0];
      if (mag_.size() == 2) m |= uint64_t{mag_[1]} << 32;
      if (m <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value(negative_ ? -static_cast<int64_t>(m) : static_cast<int64_t>(m));
      }
      return Value(sign * static_cast<double>(m));  // correctly rounded
    }
    // Round the magnitude to 53 bits, halves to even.
    const size_t bits = 32 * mag_.size() - static_cast<size_t>(__builtin_clz(mag_.back()));
    const size_t shift = bits - 64;
    uint64_t top = 0;
    for (size_t i = 0; i < 64; ++i) top |= uint64_t{bit(shift + i)} << i;
    bool sticky = false;
    for (size_t i = 0; i < shift && !sticky; ++i) sticky = bit(i);
    uint64_t mantissa = top >> 11;
    const uint64_t rest = top & 0x7FF;
    if (rest > 0x400 || (rest == 0x400 && (sticky || (mantissa & 1) != 0))) ++mantissa;
    return Value(sign * std::ldexp(static_cast<double>(mantissa), static_cast<int>(shift + 11)));
  }

 private:
  static bool less(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = a.size(); i-- > 0;) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
  }
  bool bit(size_t i) const { return ((mag_[i / 32] >> (i % 32)) & 1) != 0; }
  bool set_huge() {
    huge_ = true;
    mag_.clear();
    return true;
  }
  // Appends a limb; false once the number is huge.
  bool push(uint32_t limb) {
    if (mag_.size() == kLimbs) {
      set_huge();
      return false;
    }
    mag_.push_back(limb);
    return true;
  }

  std::vector<uint32_t> mag_;  // little-endian limbs, no leading zero limb
  bool negative_ = false;
  bool huge_ = false;
};

int digit_value(char c) {
  if (dec(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The digits of `s` in `base`, read as strtoll reads them: leading white
// space, one sign, a 0x prefix in base 16, then digits to the end.
std::optional<Whole> whole_in(std::string_view s, int base) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (base == 16 && s.substr(i, 2) == "0x" && i + 2 < s.size() && digit_value(s[i + 2]) < 16) i += 2;
  if (base == 16 && s.substr(i, 2) == "0X" && i + 2 < s.size() && digit_value(s[i + 2]) < 16) i += 2;
  if (i == s.size()) return std::nullopt;
  Whole w;
  for (; i < s.size(); ++i) {
    const int d = digit_value(s[i]);
    if (d >= base) return std::nullopt;
    w.scale_add(static_cast<uint32_t>(base), static_cast<uint32_t>(d));
  }
  if (negative) w.negate();
  return w;
}

Value yaml_int(std::string_view text) {
  std::string v = without_underscores(text);
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.erase(0, 1);
  }
  std::optional<Whole> w;
  if (v == "0") {
    w = Whole{};
  } else if (v.starts_with("0b")) {
    w = whole_in(std::string_view(v).substr(2), 2);
  } else if (v.starts_with("0x")) {
    w = whole_in(std::string_view(v).substr(2), 16);
  } else if (v.starts_with('0')) {
    w = whole_in(v, 8);
  } else if (v.find(':') != std::string::npos) {
    // Base 60: each part a decimal number, the first the most significant.
    w = Whole{};
    std::string_view rest = v;
    while (w) {
      const size_t colon = rest.find(':');
      auto part = whole_in(rest.substr(0, colon), 10);
      if (!part) {
        w.reset();
        break;
      }
      w->scale_add(60, 0);
      if (!w->add(*part)) throw ValueError("integer too large to convert: " + pytext::repr_str(text));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    w = whole_in(v, 10);
  }
  if (!w) throw ValueError("invalid integer " + pytext::repr_str(text));
  if (negative) w->negate();
  return w->to_value();
}

// ---- other scalars -----------------------------------------------------------

Value yaml_float(std::string_view text) {
  std::string v = pytext::lower(without_underscores(text));
  double sign = 1;
  if (!v.empty() && v[0] == '-') sign = -1;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v = v.substr(1);
  if (v == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') != std::string::npos) {
    double total = 0;
    size_t start = 0;
    while (true) {
      size_t colon = v.find(':', start);
      auto part = pytext::parse_float(std::string_view(v).substr(start, colon - start));
      if (!part) throw ValueError(pytext::float_error(v));
      total = total * 60 + *part;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return Value(sign * total);
  }
  auto d = pytext::parse_float(v);
  if (!d) throw ValueError(pytext::float_error(v));
  return Value(sign * *d);
}

bool yaml_bool(std::string_view s) {
  std::string l = pytext::lower(s);
  return l == "yes" || l == "true" || l == "on";
}

Value plain_scalar(std::string_view s) {
  if (is_null(s)) return Value();
  if (is_bool(s)) return Value(yaml_bool(s));
  if (is_float(s)) return yaml_float(s);
  if (is_int(s)) return yaml_int(s);
  // Everything else, dates and times included, stays text.
  return Value(std::string(s));
}

// A scalar under its tag: "?" for a plain scalar without one, "!" for a
// quoted or block scalar without one.
Value scalar_value(std::string_view tag, std::string_view s) {
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(std::string(s));
  if (tag == "?") return plain_scalar(s);
  if (tag == "tag:yaml.org,2002:int") return yaml_int(s);
  if (tag == "tag:yaml.org,2002:float") return yaml_float(s);
  if (tag == "tag:yaml.org,2002:bool") return Value(yaml_bool(s));
  if (tag == "tag:yaml.org,2002:null") return Value();
  throw ValueError("could not determine a constructor for the tag " + pytext::repr_str(tag));
}

// ---- the document --------------------------------------------------------------

std::string at(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

std::string c_text(const yaml_char_t* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

// A fault of the document, at the mark of the node it is about. Most wait
// for the rest of the text (see load_yaml_text); one of depth ends the read
// at once, as the parser's own depth check does, since deep text is what
// costs the parser most.
struct Fault {
  yaml_mark_t mark;
  std::string what;
  bool at_once = false;
};

// The texts made from a document's values may reach kTextFloor +
// kTextPerByte times the bytes its scalars and collections are built of:
// texts written out in the file stay far below that, and aliases of aliases,
// which can spell texts without bound, stop there.
constexpr uint64_t kTextFloor = uint64_t{1} << 20;
constexpr uint64_t kTextPerByte = 4;

}  // namespace yml
}  // namespace

// Builds a document from the parser's events.
class YamlBuilder {
 public:
  YamlBuilder() { doc_.nodes_ = std::make_unique<std::deque<YamlNode>>(); }

  void on_event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag = s.tag != nullptr ? yml::c_text(s.tag) : s.style == YAML_PLAIN_SCALAR_STYLE ? "?" : "!";
        YamlNode& n = node();
        try {
          n.body_ = scalar_of(yml::scalar_value(tag, text));
        } catch (const ValueError& err) {
          throw yml::Fault{e.start_mark, err.what()};
        }
        built_ += 1 + text.size();
        name(n, yml::c_text(s.anchor));
        add(n, e.start_mark);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        open(YamlNode::Items{}, yml::c_text(e.data.sequence_start.anchor), e.start_mark);
        break;
      case YAML_MAPPING_START_EVENT:
        open(YamlNode::Pairs{}, yml::c_text(e.data.mapping_start.anchor), e.start_mark);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open done = std::move(open_.back());
        open_.pop_back();
        done.node->height_ = 1 + done.child_height;
        name(*done.node, done.anchor);
        add(*done.node, done.start);
        break;
      }
      case YAML_ALIAS_EVENT:
        alias(yml::c_text(e.data.alias.anchor), e.start_mark);
        break;
      default:
        break;
    }
  }

  YamlDocument take(const std::string& path) {
    if (doc_.root_ == nullptr) doc_.root_ = &node(YamlNode::Pairs{});
    doc_.path_ = path;
    doc_.text_budget_ = yml::kTextFloor + yml::kTextPerByte * built_;
    return std::move(doc_);
  }

 private:
  // Keys hash once per node (see key()); two nodes of one text are found
  // equal once and linked, so that a long text named many times as a key by
  // aliases of two anchors is not compared again and again. Other scalars
  // compare as the host's dict keys (1, 1.0 and true are one key), and every
  // NaN is one key (the host's loader hands out one NaN object).
  static const YamlNode* first_equal(const YamlNode* n) {
    const YamlNode* root = n;
    while (root->key_ != root) root = root->key_;
    while (n != root) n = std::exchange(n->key_, root);  // shortens the path for the next time
    return root;
  }
  static bool is_nan(const YamlNode* n) {
    const auto* d = std::get_if<double>(&std::get<YamlNode::Scalar>(n->body_));
    return d != nullptr && std::isnan(*d);
  }
  static bool same_key(const YamlNode* a, const YamlNode* b) {
    a = first_equal(a);
    b = first_equal(b);
    if (a == b) return true;
    const SharedText* ta = a->text();
    const SharedText* tb = b->text();
    if (ta == nullptr || tb == nullptr) {
      if (ta != tb) return false;
      return (is_nan(a) && is_nan(b)) || key_equal(a->scalar(), b->scalar());
    }
    if (a->key_hash_ != b->key_hash_ || *ta != *tb) return false;
    b->key_ = a;
    return true;
  }

  // Where each key of a mapping being read stands among its pairs: open
  // addressing over the keys' own hashes (slot 0 is empty, k + 1 is pair k).
  class KeyIndex {
   public:
    // The place of the pair whose key equals `key`, or, when there is none,
    // pairs.size() with that place taken for the pair about to be added.
    size_t place(const YamlNode* key, const YamlNode::Pairs& pairs) {
      if (2 * (pairs.size() + 1) > slots_.size()) grow(pairs);
      const size_t mask = slots_.size() - 1;
      for (size_t i = key->key_hash_ & mask;; i = (i + 1) & mask) {
        if (slots_[i] == 0) {
          slots_[i] = static_cast<uint32_t>(pairs.size() + 1);
          return pairs.size();
        }
        if (same_key(pairs[slots_[i] - 1].first, key)) return slots_[i] - 1;
      }
    }

   private:
    void grow(const YamlNode::Pairs& pairs) {
      slots_.assign(std::max<size_t>(16, 2 * slots_.size()), 0);
      const size_t mask = slots_.size() - 1;
      for (size_t k = 0; k < pairs.size(); ++k) {
        size_t i = pairs[k].first->key_hash_ & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(k + 1);
      }
    }
    std::vector<uint32_t> slots_;
  };

  // A collection being read.
  struct Open {
    YamlNode* node;
    std::string anchor;
    yaml_mark_t start;
    uint32_t child_height = 0;
    const YamlNode* key = nullptr;     // a mapping's key waiting for its value
    KeyIndex keys{};                   // a mapping's keys so far
  };

  static YamlNode::Scalar scalar_of(Value v) {
    if (auto* text = v.get_if<std::string>()) return SharedText(std::move(*text));
    if (auto* b = v.get_if<bool>()) return *b;
    if (auto* i = v.get_if<int64_t>()) return *i;
    if (auto* d = v.get_if<double>()) return *d;
    return NoneValue{};
  }

  YamlNode& node(decltype(YamlNode::body_) body = {}) {
    YamlNode& n = doc_.nodes_->emplace_back();
    n.body_ = std::move(body);
    return n;
  }

  void open(decltype(YamlNode::body_) body, std::string anchor, const yaml_mark_t& start) {
    // An anchor names its newest node: aliases inside this one do not reach
    // an older node of the same name.
    if (!anchor.empty()) anchors_.erase(anchor);
    built_ += 2;
    open_.push_back(Open{&node(std::move(body)), std::move(anchor), start});
  }

  void name(const YamlNode& n, const std::string& anchor) {
    if (!anchor.empty()) anchors_[anchor] = &n;
  }

  void alias(const std::string& anchor, const yaml_mark_t& mark) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      for (const auto& o : open_) {
        if (o.anchor == anchor) throw yml::Fault{mark, "alias *" + anchor + " refers to a collection that holds it"};
      }
      throw yml::Fault{mark, "found undefined alias *" + anchor};
    }
    const YamlNode& n = *it->second;
    if (open_.size() + n.height_ > kYamlMaxDepth) {
      throw yml::Fault{mark,
                       "alias *" + anchor + " nests collections deeper than " + std::to_string(kYamlMaxDepth) + " levels",
                       true};
    }
    add(n, mark);
  }

  const YamlNode* key(const YamlNode& n) {
    if (n.key_ == nullptr) {
      n.key_ = &n;
      if (const SharedText* text = n.text()) {
        n.key_hash_ = hash::bytes(*text);
      } else if (is_nan(&n)) {
        n.key_hash_ = 0;
      } else {
        n.key_hash_ = hash_value(n.scalar());
      }
    }
    return &n;
  }

  void add(const YamlNode& n, const yaml_mark_t& mark) {
    if (open_.empty()) {
      doc_.root_ = &n;
      return;
    }
    Open& top = open_.back();
    top.child_height = std::max(top.child_height, n.height_);
    if (auto* items = std::get_if<YamlNode::Items>(&top.node->body_)) {
      items->push_back(&n);
      return;
    }
    auto& pairs = std::get<YamlNode::Pairs>(top.node->body_);
    if (top.key == nullptr) {
      // The host's dict takes no list or mapping as a key.
      if (!n.is_scalar()) throw yml::Fault{mark, "found unhashable key"};
      top.key = key(n);
      return;
    }
    const size_t at = top.keys.place(top.key, pairs);
    if (at == pairs.size()) {
      pairs.emplace_back(top.key, &n);
    } else {
      pairs[at].second = &n;  // the first key stays, the last value wins
    }
    top.key = nullptr;
  }

  YamlDocument doc_;
  uint64_t built_ = 0;  // bytes of the scalars and collections read
  std::vector<Open> open_;
  std::unordered_map<std::string, const YamlNode*> anchors_;
};

namespace {
namespace yml {

struct Parser {
  yaml_parser_t p;
  explicit Parser(std::string_view text) {
    if (yaml_parser_initialize(&p) == 0) throw std::bad_alloc();
    // The parser insists on a pointer even for no bytes.
    const char* bytes = text.empty() ? "" : text.data();
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(bytes), text.size());
    yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e;
  ~Event() { yaml_event_delete(&e); }
};

// What the parser says of a text it cannot read.
std::string parse_problem(const yaml_parser_t& p, std::string_view text) {
  if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
  std::string problem = p.problem != nullptr ? p.problem : "no YAML";
  if (p.error == YAML_READER_ERROR) {
    // The reader tells a byte offset, not a mark.
    const size_t offset = std::min(p.problem_offset, text.size());
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
    if (p.problem_value != -1) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "#x%X", static_cast<unsigned>(p.problem_value));
      problem += std::string(" (") + hex + ")";
    }
    return "line " + std::to_string(line) + ": " + problem;
  }
  std::string out = at(p.problem_mark) + ": " + problem;
  if (p.context != nullptr) out += " (" + std::string(p.context) + " at " + at(p.context_mark) + ")";
  return out;
}

}  // namespace yml
}  // namespace

YamlDocument load_yaml_text(std::string_view text, const std::string& path) {
  using namespace yml;
  const std::string cannot_parse = "YOLO dataset: cannot parse " + path + ": ";
  Parser parser(text);
  YamlBuilder builder;
  size_t documents = 0, depth = 0;
  // The first document's own faults are told once the whole text has parsed,
  // after its syntax and the count of documents, as the reader always did.
  std::optional<std::string> fault;
  while (true) {
    Event ev;
    if (yaml_parser_parse(&parser.p, &ev.e) == 0) throw ValueError(cannot_parse + parse_problem(parser.p, text));
    const yaml_event_type_t type = ev.e.type;
    if (type == YAML_STREAM_END_EVENT) break;
    if (type == YAML_DOCUMENT_START_EVENT) ++documents;
    if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      // Past this depth the parser itself slows with every level.
      if (++depth > kYamlMaxDepth) {
        throw ValueError(cannot_parse + at(ev.e.start_mark) + ": collections nest deeper than " +
                         std::to_string(kYamlMaxDepth) + " levels");
      }
    }
    if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) --depth;
    if (documents != 1 || fault) continue;
    try {
      builder.on_event(ev.e);
    } catch (const Fault& f) {
      fault = cannot_parse + at(f.mark) + ": " + f.what;
      if (f.at_once) throw ValueError(*fault);
    }
  }
  if (documents > 1) throw ValueError("YOLO dataset: " + path + " holds more than one YAML document");
  if (fault) throw ValueError(*fault);
  return builder.take(path);
}

// ---- reading a document ------------------------------------------------------------

Value YamlNode::scalar() const {
  const Scalar* s = std::get_if<Scalar>(&body_);
  if (s == nullptr) return Value();
  return std::visit(
      [](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, SharedText>) {
          return Value(x.str());
        } else {
          return Value(x);
        }
      },
      *s);
}

const SharedText* YamlNode::text() const {
  const Scalar* s = std::get_if<Scalar>(&body_);
  return s != nullptr ? std::get_if<SharedText>(s) : nullptr;
}

const YamlNode::Items& YamlNode::items() const {
  static const Items none;
  const Items* items = std::get_if<Items>(&body_);
  return items != nullptr ? *items : none;
}

const YamlNode::Pairs& YamlNode::pairs() const {
  static const Pairs none;
  const Pairs* pairs = std::get_if<Pairs>(&body_);
  return pairs != nullptr ? *pairs : none;
}

bool YamlNode::truthy() const {
  switch (kind()) {
    case Kind::Scalar: return text() != nullptr ? !text()->empty() : scalar().truthy();
    case Kind::Sequence: return !items().empty();
    case Kind::Mapping: return !pairs().empty();
  }
  return false;
}

const YamlNode* YamlDocument::find(const YamlNode& mapping, std::string_view key) const {
  for (const auto& [k, v] : mapping.pairs()) {
    if (const SharedText* text = k->text(); text != nullptr && *text == key) return v;
  }
  return nullptr;
}

void YamlDocument::spend(size_t bytes) const {
  if (bytes <= text_budget_) {
    text_budget_ -= bytes;
    return;
  }
  text_budget_ = 0;
  throw ValueError("YOLO dataset: the values of " + path_ +
                   " spell texts far longer than the file (aliases repeat what it holds once)");
}

void YamlDocument::write_repr(const YamlNode& node, std::string& out) const {
  // Every step writes something, so a walk that aliases would make endless
  // ends at the budget.
  auto put = [&](std::string_view piece) {
    spend(piece.size());
    out += piece;
  };
  switch (node.kind()) {
    case YamlNode::Kind::Scalar:
      put(node.text() != nullptr ? pytext::repr_str(*node.text()) : pytext::repr(node.scalar()));
      break;
    case YamlNode::Kind::Sequence: {
      put("[");
      for (size_t i = 0; i < node.items().size(); ++i) {
        if (i > 0) put(", ");
        write_repr(*node.items()[i], out);
      }
      put("]");
      break;
    }
    case YamlNode::Kind::Mapping: {
      put("{");
      for (size_t i = 0; i < node.pairs().size(); ++i) {
        if (i > 0) put(", ");
        write_repr(*node.pairs()[i].first, out);
        put(": ");
        write_repr(*node.pairs()[i].second, out);
      }
      put("}");
      break;
    }
  }
}

std::string YamlDocument::repr(const YamlNode& node) const {
  std::string out;
  write_repr(node, out);
  return out;
}

SharedText YamlDocument::str(const YamlNode& node) const {
  if (const SharedText* text = node.text()) return *text;
  if (node.str_.identity() == nullptr) {
    std::string made = node.is_scalar() ? pytext::str(node.scalar()) : repr(node);
    if (node.is_scalar()) spend(made.size());
    node.str_ = SharedText(std::move(made));
  }
  return node.str_;
}

}  // namespace orvane::data
