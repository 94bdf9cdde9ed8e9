#include "weights/latin1.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "weights/weights_file.h"

namespace orvane::weights {
namespace {

static_assert(std::endian::native == std::endian::little, "the word-wise codec takes byte j as bits 8j..8j+7");

constexpr uint64_t kHigh = 0x8080808080808080ull;  // bit 7 of every byte lane
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr size_t kConsumedStep = size_t{4} << 20;  // how often the decoder reports consumed input

inline uint64_t load(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Lanes (bit 7 set) holding a continuation byte 10xxxxxx.
inline uint64_t continuation_lanes(uint64_t w) { return w & ~(w << 1) & kHigh; }

// Lanes (bit 7 set) holding C2 or C3, the lead bytes of U+0080..U+00FF. The
// zero-lane test is exact per lane (no borrow crosses lanes).
inline uint64_t lead_lanes(uint64_t w) {
  uint64_t t = (w & 0xFEFEFEFEFEFEFEFEull) ^ 0xC2C2C2C2C2C2C2C2ull;
  return ~(((t & kLow7) + kLow7) | t) & kHigh;
}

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

bool utf8_to_latin1(std::string_view text, char* out, const std::function<void(std::string_view)>& consumed) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out);
  const size_t n = text.size();
  size_t i = 0, k = 0, reported = 0;
  unsigned prev = 0;  // the byte before p[i] (0: none)

  // One word: every lane is checked before any is stored, so a bad word
  // writes nothing. In a valid prefix a continuation lane always follows a
  // lead already counted, so each lane's slot lies inside the output: a
  // plain byte goes to slot k, a continuation byte overwrites its lead's slot
  // k - 1 with the decoded byte.
  auto word = [&](uint64_t w) -> bool {
    uint64_t cont = continuation_lanes(w);
    uint64_t lead = lead_lanes(w);
    uint64_t after_lead = (lead << 8) | (is_lead(prev) ? 0x80u : 0u);
    // Any high byte is a lead or a continuation; a continuation follows
    // exactly where a lead was.
    if (((w & kHigh & ~cont & ~lead) | (cont ^ after_lead)) != 0) return false;
    uint64_t before = (w << 8) | prev;
    uint64_t merged = ((before & 0x0303030303030303ull) << 6) | (w & 0x3F3F3F3F3F3F3F3Full);
    uint64_t full = (cont >> 7) * 0xFF;
    uint64_t v = (merged & full) | (w & ~full);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      size_t c = (cont >> (8 * j + 7)) & 1;
      o[k - c] = static_cast<unsigned char>(v >> (8 * j));
      k += 1 - c;
    }
    prev = static_cast<unsigned>(w >> 56);
    return true;
  };

  while (n - i >= 16) {
    uint64_t w0 = load(p + i), w1 = load(p + i + 8);
    if (((w0 | w1) & kHigh) == 0) {
      // A run of ASCII: copied as it is, unless a lead byte is left hanging.
      if (is_lead(prev)) return false;
      std::memcpy(o + k, p + i, 16);
      k += 16;
      prev = p[i + 15];
    } else if (!word(w0) || !word(w1)) {
      return false;
    }
    i += 16;
    if (consumed && i - reported >= kConsumedStep) {
      consumed(text.substr(reported, i - reported));
      reported = i;
    }
  }
  for (; i < n; ++i) {
    unsigned c = p[i];
    bool cont = (c & 0xC0) == 0x80;
    if (cont != is_lead(prev) || (c >= 0x80 && !cont && !is_lead(c))) return false;
    if (cont) o[k - 1] = static_cast<unsigned char>(((prev & 3) << 6) | (c & 0x3F));
    else o[k++] = static_cast<unsigned char>(c);
    prev = c;
  }
  if (consumed && n > reported) consumed(text.substr(reported));
  return !is_lead(prev);  // a sequence cut at the end
}

std::string latin1_from_utf8(std::string_view text, const std::function<void(std::string_view)>& consumed) {
  std::string out(latin1_size_of_utf8(text), '\0');
  if (!utf8_to_latin1(text, out.data(), consumed)) throw WeightFileError("bytes value is not latin-1 text");
  return out;
}

}  // namespace orvane::weights
