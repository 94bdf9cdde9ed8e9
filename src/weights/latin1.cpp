#include "weights/latin1.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "weights/weights_file.h"

namespace orvane::weights {
namespace {

static_assert(std::endian::native == std::endian::little, "the word-wise codec takes byte j as bits 8j..8j+7");

constexpr uint64_t kHigh = 0x8080808080808080ull;  // bit 7 of every byte lane
constexpr size_t kConsumedStep = size_t{4} << 20;  // how often the decoder reports consumed input

inline uint64_t load(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Lanes (bit 7 set) holding a continuation byte 10xxxxxx.
inline uint64_t continuation_lanes(uint64_t w) { return w & ~(w << 1) & kHigh; }

inline bool is_lead(unsigned c) { return (c & 0xFE) == 0xC2; }

// Sum of the byte lanes of `acc` (each at most 255).
inline size_t lane_sum(uint64_t acc) {
  acc = (acc & 0x00FF00FF00FF00FFull) + ((acc >> 8) & 0x00FF00FF00FF00FFull);
  return static_cast<size_t>((acc * 0x0001000100010001ull) >> 48);
}

// How many bytes of `s` have their lane set by `lanes`, 16 bytes a step;
// per-lane counters are folded before they can reach 256.
template <typename Lanes>
size_t count_lanes(std::string_view s, Lanes lanes) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t total = 0, i = 0;
  while (n - i >= 16) {
    uint64_t a = 0, b = 0;
    size_t steps = (n - i) / 16;
    if (steps > 255) steps = 255;
    for (size_t k = 0; k < steps; ++k, i += 16) {
      a += lanes(load(p + i)) >> 7;
      b += lanes(load(p + i + 8)) >> 7;
    }
    total += lane_sum(a) + lane_sum(b);
  }
  for (; i < n; ++i) {
    uint64_t w = p[i];
    total += lanes(w) >> 7 & 1;
  }
  return total;
}

// Packing a word down over its dropped lanes: each kept lane moves down by
// the number of dropped lanes below it, in steps of 1, 2 and 4 lanes (moving
// by the low bits first never makes two kept lanes meet). The lanes that
// move at each step depend only on which lanes are dropped, so they come
// from a table indexed by that pattern.
// Complements are kept alongside (without BMI an and-not costs three
// instructions).
struct PackPlan {
  uint64_t kept_lanes;  // the lanes kept, whole
  uint64_t step[3];     // the lanes moving by 1, 2 and 4 lanes
  uint64_t stay[3];     // the others
  uint64_t kept;        // how many lanes are kept
};

struct PackTable {
  PackPlan plan[256];
  PackTable() {
    for (unsigned m = 0; m < 256; ++m) {
      PackPlan& p = plan[m];
      p = {};
      uint64_t moves = 0;  // per lane: dropped lanes below it
      unsigned below = 0;
      for (int j = 0; j < 8; ++j) {
        if (m >> j & 1) {
          ++below;
        } else {
          p.kept_lanes |= uint64_t{0xFF} << (8 * j);
          moves |= uint64_t{below} << (8 * j);
          ++p.kept;
        }
      }
      for (int s = 0; s < 3; ++s) {
        for (int j = 0; j < 8; ++j)
          if ((moves >> (8 * j)) >> s & 1) p.step[s] |= uint64_t{0xFF} << (8 * j);
        p.stay[s] = ~p.step[s];
        // The moving lanes' counts move with them.
        moves = (moves & p.stay[s]) | ((moves & p.step[s]) >> (8 << s));
      }
    }
  }
};

const PackTable& pack_table() {
  static const PackTable t;
  return t;
}

// The pattern of the lanes set (bit 7) in `lanes`, bit j for lane j.
inline unsigned lane_pattern(uint64_t lanes) {
  return static_cast<unsigned>(((lanes >> 7) * 0x0102040810204080ull) >> 56);
}

// One word of text, checked whole before anything is stored. A
// continuation lane takes the decoded byte and its lead's lane is dropped;
// the kept lanes are packed down and stored as one word (the lanes past
// them are overwritten later). A continuation in lane 0 replaces the last
// byte stored, the lead that ended the previous word. `k` counts the bytes
// decoded so far; `prev` is the byte before the word and `prev_lead` 0x80
// when that byte is a lead.
[[gnu::always_inline]] inline bool decode_word(const PackTable& table, uint64_t w, unsigned char* o, size_t& k,
                                               uint64_t& prev, uint64_t& prev_lead) {
  uint64_t up = w << 1;                    // bit 6 of each lane in its bit 7
  uint64_t high = w & kHigh;
  uint64_t lead = high & up;               // 11xxxxxx, which must be C2 or C3
  uint64_t cont = high ^ lead;             // 10xxxxxx
  uint64_t not_c2_c3 = (w ^ 0x0202020202020202ull) & ((lead >> 7) * 0x3E);
  // A continuation follows exactly where a lead was.
  if ((not_c2_c3 | (cont ^ ((lead << 8) | prev_lead))) != 0) return false;
  // 10xxxxxx after C2 is 10xxxxxx itself, after C3 it is 11xxxxxx: bit 0
  // of the lead becomes bit 6.
  uint64_t v = w | ((((w << 8) | prev) << 6) & (cont >> 1));
  const PackPlan& plan = table.plan[lane_pattern(cont >> 8)];
  uint64_t x = v & plan.kept_lanes;
  x = (x & plan.stay[0]) | ((x & plan.step[0]) >> 8);
  x = (x & plan.stay[1]) | ((x & plan.step[1]) >> 16);
  x = (x & plan.stay[2]) | ((x & plan.step[2]) >> 32);
  size_t at = k - ((cont >> 7) & 1);
  std::memcpy(o + at, &x, 8);
  k = at + plan.kept;
  prev = w >> 56;
  prev_lead = lead >> 56;
  return true;
}

}  // namespace

size_t utf8_size_of_latin1(std::string_view bytes) {
  return bytes.size() + count_lanes(bytes, [](uint64_t w) { return w & kHigh; });
}

char* latin1_to_utf8(std::string_view bytes, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* o = reinterpret_cast<unsigned char*>(out);
  const size_t n = bytes.size();
  size_t i = 0;
  // Each lane writes two bytes and advances by one or two, so the second
  // byte of an ASCII lane lands one past its output: the word loop stops
  // while input remains after it, whose output covers that byte.
  while (n - i > 8) {
    uint64_t w = load(p + i);
    uint64_t high = w & kHigh;
    if (high == 0) {
      std::memcpy(o, p + i, 8);
      o += 8;
      i += 8;
      continue;
    }
    uint64_t full = (high >> 7) * 0xFF;
    uint64_t first = (w & ~full) | ((0xC0C0C0C0C0C0C0C0ull | ((w >> 6) & 0x0303030303030303ull)) & full);
    uint64_t second = (w & 0x3F3F3F3F3F3F3F3Full) | kHigh;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      o[0] = static_cast<unsigned char>(first >> (8 * j));
      o[1] = static_cast<unsigned char>(second >> (8 * j));
      o += 1 + ((high >> (8 * j + 7)) & 1);
    }
    i += 8;
  }
  for (; i < n; ++i) {
    unsigned c = p[i];
    if (c < 0x80) {
      *o++ = static_cast<unsigned char>(c);
    } else {
      *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  return reinterpret_cast<char*>(o);
}

size_t latin1_size_of_utf8(std::string_view text) {
  return text.size() - count_lanes(text, continuation_lanes);
}

bool utf8_to_latin1(std::string_view text, char* out, size_t out_size,
                    const std::function<void(std::string_view)>& consumed) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out);
  const size_t n = text.size();
  size_t i = 0, k = 0, reported = 0;
  uint64_t prev = 0, prev_lead = 0;  // the byte before p[i] (0: none), and 0x80 if it is a lead
  const PackTable& table = pack_table();

  // Every store of the word loop lies inside the output: it runs while
  // sixteen bytes of room remain past k (k counts the bytes decoded so far).
  while (n - i >= 16 && out_size - k >= 16) {
    uint64_t w0 = load(p + i), w1 = load(p + i + 8);
    if (((w0 | w1) & kHigh) == 0) {
      // A run of ASCII: copied as it is, unless a lead byte is left hanging.
      if (prev_lead) return false;
      std::memcpy(o + k, p + i, 16);
      k += 16;
      prev = p[i + 15];
    } else if (!decode_word(table, w0, o, k, prev, prev_lead) || !decode_word(table, w1, o, k, prev, prev_lead)) {
      return false;
    }
    i += 16;
    if (consumed && i - reported >= kConsumedStep) {
      consumed(text.substr(reported, i - reported));
      reported = i;
    }
  }
  // The rest (fewer than sixteen bytes to decode when the text is valid).
  for (; i < n; ++i) {
    unsigned c = p[i];
    bool cont = (c & 0xC0) == 0x80;
    if (cont != is_lead(prev) || (c >= 0x80 && !cont && !is_lead(c))) return false;
    if (cont) {
      o[k - 1] = static_cast<unsigned char>(((prev & 3) << 6) | (c & 0x3F));
    } else {
      if (k == out_size) return false;
      o[k++] = static_cast<unsigned char>(c);
    }
    prev = c;
  }
  if (consumed && n > reported) consumed(text.substr(reported));
  return !is_lead(prev) && k == out_size;  // no sequence cut at the end
}

std::string latin1_from_utf8(std::string_view text, const std::function<void(std::string_view)>& consumed) {
  std::string out(latin1_size_of_utf8(text), '\0');
  if (!utf8_to_latin1(text, out.data(), out.size(), consumed)) throw WeightFileError("bytes value is not latin-1 text");
  return out;
}

}  // namespace orvane::weights
