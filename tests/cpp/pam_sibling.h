// The reference for a PAM that OpenCV's reader decodes wrongly: the same
// samples as a binary PGM (a grey tuple type's first sample a pixel) or PPM
// (RGB_ALPHA's first three), alpha dropped, which OpenCV reads right and is
// then asked to decode. Two-byte samples stay two bytes.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/image_header.h"

namespace test_pam {

// The sibling of the PAM `samples` (from its first sample on) of w x h
// pixels of `depth` samples.
inline std::string sibling(std::string_view samples, int w, int h, int depth, bool two_bytes, bool colour) {
  std::string out = std::string(colour ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n" +
                    (two_bytes ? "65535" : "255") + "\n";
  const size_t sample = two_bytes ? 2 : 1, pixel = sample * static_cast<size_t>(depth);
  const size_t kept = sample * (colour ? 3 : 1);
  for (size_t i = 0; i < static_cast<size_t>(w) * static_cast<size_t>(h); ++i) out.append(samples.substr(i * pixel, kept));
  return out;
}

// The same for whole PAM bytes, by where pam_read_wrongly finds their
// samples; "" where it finds none.
inline std::string sibling_of(std::string_view bytes) {
  const auto p = orvane::images::pam_read_wrongly(bytes);
  if (!p || !p->refusal.empty()) return "";
  return sibling(bytes.substr(p->offset), static_cast<int>(p->size.first), static_cast<int>(p->size.second), p->depth,
                 p->two_bytes, p->colour);
}

// Allocations and frees of memory filled with a pattern between reads, so
// that a read that leaves part of its image unwritten shows it.
inline void stir_the_heap(int round) {
  for (int k = 0; k < 24; ++k) {
    const size_t n = 4096 * static_cast<size_t>(k + 1);
    void* p = std::malloc(n);
    std::memset(p, 17 * round + k, n);
    std::free(p);
  }
}

}  // namespace test_pam
