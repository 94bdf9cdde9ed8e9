#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

namespace {

enum Backend : int { kNone = 0, kXImgProc = 1, kFallback = 2 };

// Chosen once by the first skeletonize call, then fixed for the process.
// Concurrent first calls reach the same choice, so a plain store is enough.
std::atomic<int> g_backend{kNone};

int choose_backend() {
  int b = g_backend.load(std::memory_order_relaxed);
  if (b != kNone) return b;
#if ORVANE_HAVE_XIMGPROC
  b = kXImgProc;
#else
  b = kFallback;
#endif
  g_backend.store(b, std::memory_order_relaxed);
  return b;
}

void check_mask(const cv::Mat& mask, const char* what) {
  if (mask.type() != CV_8UC1) {
    throw ValueError(std::string(what) + " expects an 8-bit single-channel image");
  }
}

// Zhang-Suen deletion tables, indexed by the 8 neighbours packed as bits
// P2..P9 (north, then clockwise: NE, E, SE, S, SW, W, NW) = bits 0..7.
// `min_neighbours` is 2 in Zhang and Suen's rules; with 3 a pixel with two
// touching neighbours (the end of a band two pixels wide) is never deleted.
struct ZhangSuenTables {
  uint8_t first[256];
  uint8_t second[256];
  uint8_t two_neighbours[256];
  explicit ZhangSuenTables(int min_neighbours) {
    for (int code = 0; code < 256; ++code) {
      int p[8];
      int b = 0;
      for (int i = 0; i < 8; ++i) {
        p[i] = (code >> i) & 1;
        b += p[i];
      }
      int a = 0;  // 0 -> 1 transitions around P2, P3, ..., P9, P2
      for (int i = 0; i < 8; ++i) a += (p[i] == 0 && p[(i + 1) % 8] == 1);
      const int p2 = p[0], p4 = p[2], p6 = p[4], p8 = p[6];
      const bool base = b >= min_neighbours && b <= 6 && a == 1;
      first[code] = base && p2 * p4 * p6 == 0 && p4 * p6 * p8 == 0;
      second[code] = base && p2 * p4 * p8 == 0 && p2 * p6 * p8 == 0;
      two_neighbours[code] = b == 2;
    }
  }
};

}  // namespace

std::optional<std::string> skeletonize_backend() {
  switch (g_backend.load(std::memory_order_relaxed)) {
    case kXImgProc:
      return std::string("ximgproc");
    case kFallback:
      return std::string("skimage");
    default:
      return std::nullopt;
  }
}

namespace {

// A thinning works on a framed array: pixel (y, x) of the thinned area at
// (y + 1) * stride + x + 1, with stride = width + 2, inside a frame of one
// background pixel, so that every pixel's eight neighbours can be read
// without a bounds test. Each byte holds these flags.
enum : uint8_t { kSet = 1, kThinnable = 2, kQueued = 4 };  // kQueued << pass

// How a thinning runs. `ximgproc_values`: a pixel is foreground when its
// value rounds to 1 after division by 255, else when it is nonzero.
// `fixed_edges`: the area's outermost rows and columns are never thinned but
// still count as neighbours; otherwise the area is surrounded by background,
// so its edge pixels thin like any other. OpenCV's ximgproc thinning follows
// both rules. `keep_band_ends`: see ZhangSuenTables. `anchors`: pixels of
// the area, as (column, row) points, that are never deleted. `band_ends`:
// when given, receives the pixels deleted with exactly two neighbours, as
// (column, row) points of the area: where a band two pixels wide lost its
// end (or a thick stroke's end was shortened).
// `apart_at_corners`: two strokes of the mask that touch only at the
// corners of their pixels thin apart, as if they did not touch: a pixel does
// not count its diagonal neighbour when neither pixel between the two is in
// the mask and each of the two lies in a stroke at least two pixels wide
// (two of its 4-neighbours in the mask, or beyond the image edge: a stroke
// cut off there is no thinner for it). A line one pixel wide steps
// diagonally from pixel to pixel: its steps stay joined. The stroke tracer
// links skeleton pixels by the same rule.
struct Thinning {
  bool ximgproc_values = false;
  bool fixed_edges = false;
  bool keep_band_ends = false;
  bool apart_at_corners = false;
  const std::vector<cv::Point>* anchors = nullptr;
  std::vector<cv::Point>* band_ends = nullptr;
};

// The diagonal neighbours a pixel is cut off from (apart_at_corners), kept
// in the high half of its byte: NE, SE, SW, NW. kCutCode[cut] clears them
// from a neighbour code (bits 1, 3, 5 and 7).
enum : uint8_t { kCutShift = 4 };
constexpr std::array<uint8_t, 16> kCutCode = [] {
  std::array<uint8_t, 16> t{};
  for (int c = 0; c < 16; ++c) {
    t[c] = static_cast<uint8_t>(~(((c & 1) << 1) | ((c & 2) << 2) | ((c & 4) << 3) | ((c & 8) << 4)));
  }
  return t;
}();

// Eight bytes as one word, and a byte value repeated in all eight bytes of
// a word (kEach * value).
uint64_t load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
constexpr uint64_t kEach = 0x0101010101010101ULL;

// Fills `px` with the framed array of `area`, a rectangle of `src` that may
// reach past its edges (pixels there are background). Every byte is
// written, so a buffer of the right size is reused as it is.
void load_pixels(const cv::Mat& src, const cv::Rect& area, const Thinning& how, std::vector<uint8_t>& px) {
  const int h = area.height, w = area.width, stride = w + 2;
  const size_t n = static_cast<size_t>(h + 2) * stride;
  if (px.size() != n) px = std::vector<uint8_t>(n);
  std::fill_n(px.begin(), stride, uint8_t{0});
  std::fill_n(px.end() - stride, stride, uint8_t{0});
  // Columns of the area inside the source.
  const int x0 = std::clamp(-area.x, 0, w), x1 = std::clamp(src.cols - area.x, x0, w);
  constexpr uint8_t kLoaded = kSet | kThinnable | kQueued << 1;
  for (int y = 0; y < h; ++y) {
    uint8_t* dst = px.data() + static_cast<size_t>(y + 1) * stride + 1;
    const int sy = area.y + y;
    if (sy < 0 || sy >= src.rows) {
      std::fill_n(dst - 1, stride, uint8_t{0});
      continue;
    }
    std::fill(dst - 1, dst + x0, uint8_t{0});
    std::fill(dst + x1, dst + w + 1, uint8_t{0});
    const uint8_t* s = src.ptr<uint8_t>(sy);  // column x of the area: s[area.x + x]
    // Eight pixels at a time: the top bit of each byte tells foreground.
    auto top_bits = [&](uint64_t v) {
      return how.ximgproc_values ? v & kEach * 0x80 : (v | ((v & kEach * 0x7f) + kEach * 0x7f)) & kEach * 0x80;
    };
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
      const uint64_t loaded = (top_bits(load8(s + area.x + x)) >> 7) * kLoaded;
      std::memcpy(dst + x, &loaded, sizeof loaded);
    }
    for (; x < x1; ++x) {
      const uint8_t v = s[area.x + x];
      dst[x] = (how.ximgproc_values ? v >= 128 : v != 0) ? kLoaded : 0;
    }
  }
  auto fix = [&](int y, int x) { px[static_cast<size_t>(y + 1) * stride + x + 1] &= kSet; };
  if (how.fixed_edges && h > 0 && w > 0) {
    for (int x = 0; x < w; ++x) {
      fix(0, x);
      fix(h - 1, x);
    }
    for (int y = 0; y < h; ++y) {
      fix(y, 0);
      fix(y, w - 1);
    }
  }
  if (how.anchors) {
    for (const cv::Point& p : *how.anchors) fix(p.y, p.x);
  }
  if (!how.apart_at_corners) return;
  // The diagonal neighbours thinning must not count. Pixels of the frame are
  // read off the source, where it has them.
  auto on = [&](int y, int x) {  // area coordinates
    if (y >= 0 && y < h && x >= 0 && x < w) return (px[static_cast<size_t>(y + 1) * stride + x + 1] & kSet) != 0;
    const int sy = area.y + y, sx = area.x + x;
    if (sy < 0 || sy >= src.rows || sx < 0 || sx >= src.cols) return false;
    const uint8_t v = src.at<uint8_t>(sy, sx);
    return how.ximgproc_values ? v >= 128 : v != 0;
  };
  auto beyond = [&](int y, int x) {
    const int sy = area.y + y, sx = area.x + x;
    return sy < 0 || sy >= src.rows || sx < 0 || sx >= src.cols;
  };
  // Whether each pixel of a row lies in a stroke two pixels wide, as bytes
  // 0 or 1 at t[x + 1] (t[0] and t[w + 1]: 0): inside the area from the
  // framed array, eight at a time; at its edge through `on` and `beyond`.
  auto bit = [](const uint8_t* p) { return load8(p) & kEach; };
  auto thick_row = [&](int y, uint8_t* t) {
    std::fill_n(t, w + 2, uint8_t{0});
    if (y < 0 || y >= h) return;
    const uint8_t* row = px.data() + static_cast<size_t>(y + 1) * stride + 1;
    const bool edge_row = y == 0 || y == h - 1;
    for (int x = 0; x < w;) {
      if (!edge_row && x >= 1 && x + 8 <= w - 1) {
        const uint64_t sum = bit(row + x - stride) + bit(row + x + stride) + bit(row + x - 1) + bit(row + x + 1);
        const uint64_t v = ((sum >> 1) | (sum >> 2)) & kEach;
        std::memcpy(t + x + 1, &v, sizeof v);
        x += 8;
        continue;
      }
      int n = 0;
      for (const auto& [ny, nx] : {std::pair{y - 1, x}, std::pair{y + 1, x}, std::pair{y, x - 1}, std::pair{y, x + 1}}) {
        n += on(ny, nx) || beyond(ny, nx);
      }
      t[x + 1] = n >= 2;
      ++x;
    }
  };
  std::vector<uint8_t> thick[3];
  for (auto& t : thick) t.assign(static_cast<size_t>(w) + 2, 0);
  thick_row(0, thick[1].data());
  thick_row(1, thick[2].data());
  for (int y = 0; y < h; ++y) {
    // thick[0]: row y - 1, thick[1]: row y, thick[2]: row y + 1.
    if (y > 0) {
      std::rotate(thick, thick + 1, thick + 3);
      thick_row(y + 1, thick[2].data());
    }
    const uint8_t* t0 = thick[0].data() + 1;
    const uint8_t* t1 = thick[1].data() + 1;
    const uint8_t* t2 = thick[2].data() + 1;
    uint8_t* row = px.data() + static_cast<size_t>(y + 1) * stride + 1;
    for (int x0 = 0; x0 < w; x0 += 8) {
      if (x0 + 8 <= w) {
        // A set thick pixel is cut off from a set thick diagonal neighbour
        // when neither pixel between them is set: NE, SE, SW, NW.
        const uint64_t me = bit(row + x0) & load8(t1 + x0);
        if (!me) continue;
        const uint64_t up = bit(row + x0 - stride), down = bit(row + x0 + stride);
        const uint64_t east = bit(row + x0 + 1), west = bit(row + x0 - 1);
        const uint64_t ne = bit(row + x0 - stride + 1) & load8(t0 + x0 + 1) & ~up & ~east;
        const uint64_t se = bit(row + x0 + stride + 1) & load8(t2 + x0 + 1) & ~down & ~east;
        const uint64_t sw = bit(row + x0 + stride - 1) & load8(t2 + x0 - 1) & ~down & ~west;
        const uint64_t nw = bit(row + x0 - stride - 1) & load8(t0 + x0 - 1) & ~up & ~west;
        const uint64_t cuts = (me & ne) << kCutShift | (me & se) << (kCutShift + 1) | (me & sw) << (kCutShift + 2) |
                              (me & nw) << (kCutShift + 3);
        const uint64_t v = load8(row + x0) | cuts;
        std::memcpy(row + x0, &v, sizeof v);
        continue;
      }
      for (int x = x0; x < w; ++x) {
        if (!(row[x] & kSet) || !t1[x]) continue;
        auto cut = [&](int dy, int dx, const uint8_t* t) {
          return (row[x + dy * stride + dx] & kSet) && !(row[x + dy * stride] & kSet) && !(row[x + dx] & kSet) &&
                 t[x + dx];
        };
        const uint8_t bits = static_cast<uint8_t>(cut(-1, 1, t0) | cut(1, 1, t2) << 1 | cut(1, -1, t2) << 2 | cut(-1, -1, t0) << 3);
        row[x] |= static_cast<uint8_t>(bits << kCutShift);
      }
    }
  }
}

// The neighbour codes (bits as in ZhangSuenTables) of `len` (at most 8)
// pixels of a framed row, from `row`: each byte's lowest bit is its pixel's
// kSet. Eight at once as the bytes of one word.
inline void neighbour_codes(const uint8_t* row, int stride, int len, uint8_t* code) {
  const uint8_t* up = row - stride;
  const uint8_t* down = row + stride;
  if (len == 8) {
    auto bits = [](const uint8_t* p) { return load8(p) & kEach; };
    const uint64_t c = bits(up) | bits(up + 1) << 1 | bits(row + 1) << 2 | bits(down + 1) << 3 | bits(down) << 4 |
                       bits(down - 1) << 5 | bits(row - 1) << 6 | bits(up - 1) << 7;
    std::memcpy(code, &c, sizeof c);
    return;
  }
  for (int x = 0; x < len; ++x) {
    code[x] = static_cast<uint8_t>((up[x] & 1) | (up[x + 1] & 1) << 1 | (row[x + 1] & 1) << 2 |
                                   (down[x + 1] & 1) << 3 | (down[x] & 1) << 4 | (down[x - 1] & 1) << 5 |
                                   (row[x - 1] & 1) << 6 | (up[x - 1] & 1) << 7);
  }
}

// Zhang-Suen thinning of the h x w framed array `px` (filled by
// load_pixels), in place: afterwards kSet marks the skeleton.
void thin(uint8_t* px, int h, int w, const Thinning& how) {
  static const ZhangSuenTables zhang_suen_rules(2), band_end_rules(3);
  const ZhangSuenTables& t = how.keep_band_ends ? band_end_rules : zhang_suen_rules;
  const int stride = w + 2;
  const int32_t off[8] = {-stride, -stride + 1, 1, stride + 1, stride, stride - 1, -1, -stride - 1};
  const bool cuts = how.apart_at_corners;
  auto code_at = [&](int32_t i) {
    int code = 0;
    for (int k = 0; k < 8; ++k) code |= (px[i + off[k]] & kSet) << k;
    return cuts ? code & kCutCode[px[i] >> kCutShift] : code;
  };
  // Whether a deletion was decided by a pixel's neighbourhood alone: a pixel
  // that one sub-iteration kept stays kept by it until a neighbour goes. So
  // each sub-iteration tests only the pixels whose neighbourhood changed
  // since its last test (`todo`, kQueued << pass), which peels a solid
  // region in time linear in its area instead of one full scan per layer.
  // The first test of every pixel, by each sub-iteration, is a scan of the
  // rows: all pixels start queued for the second one, whose scan clears that.
  // A scan tests pixels that are not queued too, which decides nothing new.
  std::vector<int32_t> todo[2];
  std::vector<int32_t> doomed;
  uint8_t codes[8];
  bool scanned[2] = {false, false};
  for (int pass = 0;; pass ^= 1) {
    const uint8_t* table = pass == 0 ? t.first : t.second;
    const uint8_t queued = kQueued << pass;
    doomed.clear();
    if (!scanned[pass]) {
      scanned[pass] = true;
      size_t n = 0;
      for (int y = 0; y < h; ++y) {
        const int32_t start = (y + 1) * stride + 1;
        uint8_t* row = px + start;
        if (doomed.size() < n + w) doomed.resize(std::max(2 * doomed.size(), n + w));
        int32_t* out = doomed.data() + n;
        size_t k = 0;
        // Eight pixels at a time; a run without a thinnable pixel (none of
        // them queued either) is passed over.
        for (int x0 = 0; x0 < w; x0 += 8) {
          const int len = std::min(8, w - x0);
          if (len < 8) {
            neighbour_codes(row + x0, stride, len, codes);
            if (cuts) {
              for (int j = 0; j < len; ++j) codes[j] &= kCutCode[row[x0 + j] >> kCutShift];
            }
            for (int x = x0; x < x0 + len; ++x) {
              const uint8_t s = row[x];
              row[x] = s & ~queued;
              out[k] = start + x;
              k += ((s & (kSet | kThinnable)) == (kSet | kThinnable)) & table[codes[x - x0]];
            }
            continue;
          }
          const uint64_t flags = load8(row + x0);
          const uint64_t live = flags & flags >> 1 & kEach;  // set and thinnable
          if (!live) continue;
          const uint64_t cleared = flags & ~(kEach * queued);
          std::memcpy(row + x0, &cleared, sizeof cleared);
          neighbour_codes(row + x0, stride, 8, codes);
          if (cuts) {
            for (int j = 0; j < 8; ++j) codes[j] &= kCutCode[row[x0 + j] >> kCutShift];
          }
          // Bit j: pixel x0 + j goes.
          unsigned go = 0;
          for (int j = 0; j < 8; ++j) go |= static_cast<unsigned>(table[codes[j]]) << j;
          go &= static_cast<unsigned>((live * 0x0102040810204080ULL) >> 56);
          for (; go; go &= go - 1) out[k++] = start + x0 + __builtin_ctz(go);
        }
        n += k;
      }
      doomed.resize(n);
      todo[pass].clear();
    } else {
      doomed.resize(todo[pass].size());
      size_t n = 0;
      for (int32_t i : todo[pass]) {
        const uint8_t s = px[i];
        px[i] = s & ~queued;
        doomed[n] = i;
        n += (s & kSet) & table[code_at(i)];
      }
      doomed.resize(n);
      todo[pass].clear();
    }
    if (how.band_ends) {
      for (int32_t i : doomed) {
        if (t.two_neighbours[code_at(i)]) how.band_ends->emplace_back(i % stride - 1, i / stride - 1);
      }
    }
    // A sub-iteration without a deletion, and nothing changed for the other
    // one since its last test: neither can delete anything more.
    if (doomed.empty()) {
      if (scanned[pass ^ 1] && todo[pass ^ 1].empty()) break;
      continue;
    }
    // Removal after the whole sub-iteration: each one is parallel.
    for (int32_t i : doomed) px[i] &= ~kSet;
    // Where the deletions are many (a dense mask's first layers), scanning
    // the rows again is cheaper than queueing their neighbours.
    if (doomed.size() > static_cast<size_t>(h) * w / 32) {
      for (int q = 0; q < 2; ++q) {
        scanned[q] = false;
        todo[q].clear();
      }
      continue;
    }
    // Queue the set thinnable neighbours of the deleted pixels for both
    // sub-iterations, each once.
    size_t len[2] = {todo[0].size(), todo[1].size()};
    for (int32_t i : doomed) {
      for (int q = 0; q < 2; ++q) {
        if (todo[q].size() < len[q] + 8) todo[q].resize(std::max(2 * todo[q].size(), len[q] + 8));
      }
      for (int k = 0; k < 8; ++k) {
        const int32_t n = i + off[k];
        const uint8_t s = px[n];
        const uint8_t add = (s & (kSet | kThinnable)) == (kSet | kThinnable) ? ~s & (kQueued | kQueued << 1) : 0;
        px[n] = s | add;
        todo[0][len[0]] = n;
        len[0] += (add & kQueued) != 0;
        todo[1][len[1]] = n;
        len[1] += (add & kQueued << 1) != 0;
      }
    }
    todo[0].resize(len[0]);
    todo[1].resize(len[1]);
  }
}

// The h x w image of the framed array `px` (bit 0 set: 255, else 0) into
// `out`, whose buffer is reused when it has that size and type.
void framed_to_mat(const uint8_t* px, int h, int w, cv::Mat& out) {
  out.create(h, w, CV_8U);
  const int stride = w + 2;
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = px + static_cast<size_t>(y + 1) * stride + 1;
    uint8_t* dst = out.ptr<uint8_t>(y);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      const uint64_t v = (load8(src + x) & kEach) * 0xff;
      std::memcpy(dst + x, &v, sizeof v);
    }
    for (; x < w; ++x) dst[x] = static_cast<uint8_t>(-(src[x] & 1));
  }
}

// Zhang-Suen thinning of a whole image.
cv::Mat zhang_suen(const cv::Mat& mask, const Thinning& how) {
  std::vector<uint8_t> px;
  load_pixels(mask, cv::Rect(0, 0, mask.cols, mask.rows), how, px);
  thin(px.data(), mask.rows, mask.cols, how);
  cv::Mat out;
  framed_to_mat(px.data(), mask.rows, mask.cols, out);
  return out;
}

}  // namespace

cv::Mat skeletonize_zhang_suen(const cv::Mat& mask_uint8) {
  check_mask(mask_uint8, "skeletonize");
  return zhang_suen(mask_uint8, {});
}

cv::Mat skeletonize_ximgproc_exact(const cv::Mat& mask_uint8) {
  check_mask(mask_uint8, "skeletonize");
  return zhang_suen(mask_uint8, {.ximgproc_values = true, .fixed_edges = true});
}

cv::Mat skeletonize(const cv::Mat& mask_uint8) {
  check_mask(mask_uint8, "skeletonize");
  // OpenCV's own thinning rescans the whole image on every sub-iteration
  // (over 100 ms on a 1024 x 1024 mask); the same thinning over the list of
  // remaining pixels gives the identical image in a few milliseconds.
  const bool ximgproc = choose_backend() == kXImgProc;
  return zhang_suen(mask_uint8, {.ximgproc_values = ximgproc, .fixed_edges = ximgproc});
}

// ---- Staircase pixels ------------------------------------------------------

namespace {

// Ring neighbours as bits 0..7: N, NE, E, SE, S, SW, W, NW (the order of the
// thinning tables). A pixel may go when two perpendicular 4-neighbours of it
// are set (it is the corner of a step), it joins only two branches, and its
// set neighbours form one 8-connected group without it: ring neighbours i and
// i + 1 touch, and so do two 4-neighbours two places apart (N and E, ...).
// A branch is a set 4-neighbour, or a set diagonal neighbour beside no set
// 4-neighbour. Where three branches meet (the centre of a T: west, east and
// south) the neighbours would stay connected without the pixel too, but
// through a notch that bends the line running through.
struct StaircaseTable {
  uint8_t removable[256];
  StaircaseTable() {
    for (int code = 0; code < 256; ++code) {
      auto on = [code](int i) { return (code >> (i & 7)) & 1; };
      bool corner = false;
      for (int i = 0; i < 8; i += 2) corner = corner || (on(i) && on(i + 2));
      int branches = 0;
      for (int i = 0; i < 8; ++i) {
        if (on(i)) branches += i % 2 == 0 || (!on(i - 1 + 8) && !on(i + 1));
      }
      int parent[8];
      for (int i = 0; i < 8; ++i) parent[i] = i;
      auto find = [&parent](int x) {
        while (parent[x] != x) x = parent[x];
        return x;
      };
      int count = 0;
      for (int i = 0; i < 8; ++i) {
        if (!on(i)) continue;
        ++count;
        if (on(i + 1)) parent[find(i)] = find((i + 1) & 7);
        if (i % 2 == 0 && on(i + 2)) parent[find(i)] = find((i + 2) & 7);
      }
      int groups = 0;
      for (int i = 0; i < 8; ++i) groups += on(i) && find(i) == i;
      removable[code] = corner && branches == 2 && count >= 2 && groups == 1;
    }
  }
};

// Removes the staircase corners of the h x w framed array `px` (bit 0: set)
// in place, leaving 0 or 1 in every byte. Removal is immediate, in
// row-major order, so each decision sees the pixels removed before it, and
// the passes over the image go on until one removes nothing. A pixel's
// decision changes only once a neighbour goes, so after the first pass only
// the rows holding a pixel whose neighbour went since its last test are
// scanned: for a pixel gone on row y, rows y - 1 and y in the next pass (its
// earlier neighbours, tested before it went) and row y + 1 in this one.
void remove_staircase(uint8_t* px, int h, int w) {
  static const StaircaseTable table;
  const int stride = w + 2;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = px + static_cast<size_t>(y + 1) * stride + 1;
    for (int x = 0; x < w; ++x) row[x] &= 1;
  }
  // Rows to scan in this pass and in the next one (one extra row below).
  std::vector<uint8_t> now(static_cast<size_t>(h) + 1, 1), next(static_cast<size_t>(h) + 1, 0);
  uint8_t codes[8];
  for (bool more = h > 0; more;) {
    more = false;
    for (int y = 0; y < h; ++y) {
      if (!now[y]) continue;
      now[y] = 0;
      uint8_t* row = px + static_cast<size_t>(y + 1) * stride + 1;
      // The codes as the pass finds the row: the rows above are done, this
      // one and those below untouched, except the west neighbour, which the
      // pixel before may just have removed.
      uint8_t west_gone = 0, any = 0;
      for (int x0 = 0; x0 < w; x0 += 8) {
        const int len = std::min(8, w - x0);
        if (len == 8 && load8(row + x0) == 0) {  // nothing set, nothing removed
          west_gone = 0;
          continue;
        }
        neighbour_codes(row + x0, stride, len, codes);
        for (int x = x0; x < x0 + len; ++x) {
          // Both decisions, with and without the west neighbour, then the
          // one that holds.
          const uint8_t code = codes[x - x0];
          const uint8_t with_west = table.removable[code], without_west = table.removable[code & ~0x40];
          const uint8_t gone = row[x] & (west_gone ? without_west : with_west);
          row[x] ^= gone;
          west_gone = gone;
          any |= gone;
        }
      }
      if (any) {
        now[y + 1] = 1;
        if (y > 0) next[y - 1] = 1;
        next[y] = 1;
        more = true;
      }
    }
    now.swap(next);
  }
}

}  // namespace

cv::Mat remove_staircase_pixels(const cv::Mat& skel_uint8) {
  check_mask(skel_uint8, "remove_staircase_pixels");
  const int h = skel_uint8.rows, w = skel_uint8.cols;
  std::vector<uint8_t> px;
  load_pixels(skel_uint8, cv::Rect(0, 0, w, h), {}, px);
  remove_staircase(px.data(), h, w);
  cv::Mat out;
  framed_to_mat(px.data(), h, w, out);
  return out;
}

// ---- Chain tracing ---------------------------------------------------------

namespace {

struct Tracer {
  int h = 0;
  int w = 0;
  std::vector<uint8_t> skel;
  std::vector<int8_t> degree;
  std::vector<uint8_t> visited;

  bool is_skel(int y, int x) const {
    return y >= 0 && y < h && x >= 0 && x < w && skel[static_cast<size_t>(y) * w + x];
  }

  PixelChain walk(int start_y, int start_x) {
    PixelChain chain{{start_x, start_y}};
    visited[static_cast<size_t>(start_y) * w + start_x] = 1;
    int y = start_y, x = start_x;
    for (;;) {
      // Only the first unvisited neighbour in offset order is considered.
      int ny = -1, nx = -1;
      for (const auto& o : NEIGHBOR_OFFSETS) {
        const int yy = y + o[0], xx = x + o[1];
        if (is_skel(yy, xx) && !visited[static_cast<size_t>(yy) * w + xx]) {
          ny = yy;
          nx = xx;
          break;
        }
      }
      if (ny < 0) return chain;
      const size_t at = static_cast<size_t>(ny) * w + nx;
      visited[at] = 1;
      chain.push_back({nx, ny});
      if (degree[at] >= 3) return chain;  // stop on the junction, keeping it
      y = ny;
      x = nx;
    }
  }
};

}  // namespace

std::vector<PixelChain> trace_polylines(const cv::Mat& skel_uint8, int64_t min_len) {
  // An image of no dimensions (OpenCV's empty image) has no pixels either.
  if (skel_uint8.dims == 0) return {};
  if (skel_uint8.dims != 2 || skel_uint8.channels() != 1) {
    throw ValueError("trace_polylines expects a two-dimensional single-channel skeleton image");
  }
  cv::Mat src;
  if (skel_uint8.depth() == CV_8U) {
    src = skel_uint8;
  } else {
    cv::compare(skel_uint8, 0, src, cv::CMP_NE);
  }
  Tracer t;
  t.h = src.rows;
  t.w = src.cols;
  const size_t n = static_cast<size_t>(t.h) * t.w;
  t.skel.assign(n, 0);
  std::vector<size_t> on;  // skeleton pixels in row-major order
  for (int r = 0; r < t.h; ++r) {
    const uint8_t* p = src.ptr<uint8_t>(r);
    uint8_t* dst = t.skel.data() + static_cast<size_t>(r) * t.w;
    for (int c = 0; c < t.w; ++c) {
      if (p[c]) {
        dst[c] = 1;
        on.push_back(static_cast<size_t>(r) * t.w + c);
      }
    }
  }
  std::vector<PixelChain> result;
  if (on.empty()) return result;

  // Degree of every skeleton pixel, once; walking never updates it.
  t.degree.assign(n, 0);
  for (size_t i : on) {
    const int r = static_cast<int>(i / t.w), c = static_cast<int>(i % t.w);
    int d = 0;
    for (const auto& o : NEIGHBOR_OFFSETS) d += t.is_skel(r + o[0], c + o[1]);
    t.degree[i] = static_cast<int8_t>(d);
  }
  t.visited.assign(n, 0);

  auto keep = [&](PixelChain&& chain) {
    if (static_cast<int64_t>(chain.size()) >= min_len) result.push_back(std::move(chain));
  };
  // Endpoint pass: endpoints listed once, in row-major order; one already
  // visited was the far end of an earlier walk.
  std::vector<size_t> endpoints;
  for (size_t i : on) {
    if (t.degree[i] == 1) endpoints.push_back(i);
  }
  for (size_t i : endpoints) {
    if (t.visited[i]) continue;
    keep(t.walk(static_cast<int>(i / t.w), static_cast<int>(i % t.w)));
  }
  // Remainder pass: loops, pieces between junctions, isolated pixels.
  std::vector<size_t> rest;
  for (size_t i : on) {
    if (!t.visited[i]) rest.push_back(i);
  }
  for (size_t i : rest) {
    if (t.visited[i]) continue;
    keep(t.walk(static_cast<int>(i / t.w), static_cast<int>(i % t.w)));
  }
  return result;
}

PixelChain simplify_chain(const PixelChain& chain) {
  if (chain.size() < 3) return chain;
  std::vector<cv::Point> pts;
  pts.reserve(chain.size());
  for (const Pixel& p : chain) {
    if (p.x < std::numeric_limits<int>::min() || p.x > std::numeric_limits<int>::max() ||
        p.y < std::numeric_limits<int>::min() || p.y > std::numeric_limits<int>::max()) {
      throw ValueError("simplify_chain: point coordinates must fit in 32-bit integers");
    }
    pts.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  }
  std::vector<cv::Point> approx;
  cv::approxPolyDP(pts, approx, DP_EPSILON, false);
  PixelChain out;
  out.reserve(approx.size());
  for (const cv::Point& p : approx) out.push_back({p.x, p.y});
  return out;
}

namespace {

// polyline_skeleton thins the mask framed by one background pixel (the
// image edge counts as background), and works in the coordinates of that
// framed image. A rectangle of it, with its outside as background: its
// stroke half widths come from the mask pixels inside it.
struct MaskArea {
  static constexpr int kRadiusCap = 64;
  cv::Mat view;    // the mask pixels inside the rectangle
  cv::Point at;    // where view's (0, 0) lies in the rectangle
  MaskArea(const cv::Mat& mask, const cv::Rect& area) {
    const cv::Rect in = (area - cv::Point(1, 1)) & cv::Rect(0, 0, mask.cols, mask.rows);
    view = mask(in);
    at = in.tl() + cv::Point(1, 1) - area.tl();
  }
  double half_width(int r, int c) const { return detail::half_width(view, r - at.y, c - at.x, kRadiusCap); }
};

// Set pixels (bit 0) of a byte array: (row, column) at data[row * stride +
// column], for rows x cols pixels.
struct Bits {
  const uint8_t* data;
  int rows, cols, stride;
  bool operator()(int r, int c) const { return row(r)[c] & 1; }
  const uint8_t* row(int r) const { return data + static_cast<ptrdiff_t>(r) * stride; }
  Bits sub(const cv::Rect& r) const { return {data + static_cast<ptrdiff_t>(r.y) * stride + r.x, r.height, r.width, stride}; }
};

// The pixels of the h x w framed array `px` (see load_pixels), framed:
// the frame is the first and last row and column.
Bits framed_bits(const std::vector<uint8_t>& px, int h, int w) { return {px.data(), h + 2, w + 2, w + 2}; }

// Whether a pixel of the area lies farther from the skeleton than the
// stroke's half width there and a pixel.
bool far_from_skeleton(const MaskArea& mask, const Bits& skel, int r, int c) {
  const double reach = mask.half_width(r, c) + 1.0;
  const int span = static_cast<int>(reach);
  for (int y = std::max(0, r - span); y <= std::min(skel.rows - 1, r + span); ++y) {
    for (int x = std::max(0, c - span); x <= std::min(skel.cols - 1, c + span); ++x) {
      if (skel(y, x) && (y - r) * (y - r) + (x - c) * (x - c) <= reach * reach) return false;
    }
  }
  return true;
}

// Pixels of the thinning that keeps band ends (`kept`, inside `inner`) far
// from the Zhang-Suen skeleton `skel` (same size), in groups of two or more
// (a lone pixel is a corner the two thinnings cut differently, not a piece
// of stroke), as (column, row) points.
std::vector<cv::Point> erased_pixels(const MaskArea& mask, const Bits& skel, const Bits& kept, const cv::Rect& inner) {
  constexpr size_t kMinErased = 2;
  std::vector<cv::Point> found;
  for (int r = inner.y; r < inner.y + inner.height; ++r) {
    const uint8_t* k = kept.row(r);
    const uint8_t* sk = skel.row(r);
    int c = inner.x;
    auto test = [&](int x) {
      if ((k[x] & ~sk[x] & 1) && far_from_skeleton(mask, skel, r, x)) found.emplace_back(x, r);
    };
    // Eight at a time past runs where the two thinnings agree.
    for (; c + 8 <= inner.x + inner.width; c += 8) {
      if (!(load8(k + c) & ~load8(sk + c) & kEach)) continue;
      for (int x = c; x < c + 8; ++x) test(x);
    }
    for (; c < inner.x + inner.width; ++c) test(c);
  }
  // Groups of 8-connected pixels, found in row-major order: each pixel
  // joins those before it among its west and three upper neighbours.
  detail::DisjointSets groups(found.size());
  auto before = [](const cv::Point& a, const cv::Point& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; };
  for (size_t i = 0; i < found.size(); ++i) {
    const cv::Point p = found[i];
    for (const cv::Point q : {cv::Point(p.x - 1, p.y), cv::Point(p.x - 1, p.y - 1), cv::Point(p.x, p.y - 1),
                              cv::Point(p.x + 1, p.y - 1)}) {
      const auto it = std::lower_bound(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(i), q, before);
      if (it != found.begin() + static_cast<std::ptrdiff_t>(i) && *it == q) {
        groups.parent[groups.find(static_cast<int32_t>(i))] = groups.find(static_cast<int32_t>(it - found.begin()));
      }
    }
  }
  std::vector<size_t> size(found.size(), 0);
  for (size_t i = 0; i < found.size(); ++i) ++size[groups.find(static_cast<int32_t>(i))];
  std::vector<cv::Point> erased;
  for (size_t i = 0; i < found.size(); ++i) {
    if (size[groups.find(static_cast<int32_t>(i))] >= kMinErased) erased.push_back(found[i]);
  }
  return erased;
}

// Where thinning may have erased a stroke: around the band ends far from the
// skeleton. What holding the erased pixels changes lies within `reach` of
// them (`inner`, where the result is kept); the thinnings run again on
// `outer`, another `reach` wider, so that the strokes its edge cuts do not
// change the skeleton inside `inner`. Seeds whose windows meet share one.
struct Window {
  cv::Rect outer, inner;
};

std::vector<Window> erasure_windows(const std::vector<cv::Point>& seeds, int reach, cv::Size size) {
  const cv::Rect image(cv::Point(0, 0), size);
  auto grow = [&](const cv::Rect& r, int by) { return (r - cv::Point(by, by) + cv::Size(2 * by, 2 * by)) & image; };
  std::vector<cv::Rect> boxes;
  for (const cv::Point& p : seeds) boxes.emplace_back(p.x, p.y, 1, 1);
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.x < b.x; });
  for (bool merged = true; merged;) {
    merged = false;
    std::vector<cv::Rect> next;
    for (const cv::Rect& b : boxes) {
      bool joined = false;
      for (cv::Rect& n : next) {
        if ((grow(n, 2 * reach) & grow(b, 2 * reach)).area() > 0) {
          n |= b;
          joined = merged = true;
          break;
        }
      }
      if (!joined) next.push_back(b);
    }
    boxes = std::move(next);
  }
  std::vector<Window> out;
  for (const cv::Rect& b : boxes) out.push_back({grow(b, 2 * reach), grow(b, reach)});
  return out;
}

// The framed array of the last polyline skeleton made on this thread, handed
// to the next call there: a map's skeleton then needs no fresh memory when
// the maps keep their size. A call takes it (a nested call finds none and
// makes its own) and gives it back when done; one of another size is
// replaced, so a thread holds at most one, of its latest map's size.
std::vector<uint8_t>& thread_skeleton_pixels() {
  thread_local std::vector<uint8_t> px;
  return px;
}

}  // namespace

void detail::polyline_skeleton_into(const cv::Mat& mask_uint8, cv::Mat& skel_out) {
  check_mask(mask_uint8, "polyline_skeleton");
  if (mask_uint8.empty()) {  // no pixel: an empty image of the mask's shape, which the tracers take
    skel_out.create(mask_uint8.rows, mask_uint8.cols, CV_8U);
    return;
  }
  const int h = mask_uint8.rows, w = mask_uint8.cols;
  const bool ximgproc = choose_backend() == kXImgProc;
  // The thinning of the mask framed by background: the framed array is that
  // framed image, `skel` its pixels in the framed coordinates used below.
  std::vector<uint8_t> px = std::move(thread_skeleton_pixels());
  std::vector<cv::Point> band_ends;
  const Thinning plain{.ximgproc_values = ximgproc, .apart_at_corners = true, .band_ends = &band_ends};
  load_pixels(mask_uint8, cv::Rect(0, 0, w, h), plain, px);
  thin(px.data(), h, w, plain);
  const Bits skel = framed_bits(px, h, w);
  const MaskArea framed_mask(mask_uint8, cv::Rect(0, 0, w + 2, h + 2));

  // Zhang-Suen thinning erases a band two pixels wide at 45 degrees from its
  // ends inwards (each end pixel has two neighbours, and goes), and strokes
  // near that angle lose much of their length on the way to such a band. The
  // thinning that keeps such ends (`keep_band_ends`) keeps those strokes
  // whole: its pixels far from the skeleton are what was erased, and the
  // mask is thinned again with them held. Only where a pixel deleted with two
  // neighbours lies far from the skeleton can anything have been erased.
  std::vector<cv::Point> seeds;
  for (const cv::Point& p : band_ends) {
    const cv::Point q = p + cv::Point(1, 1);
    if (far_from_skeleton(framed_mask, skel, q.y, q.x)) seeds.push_back(q);
  }

  // The reach of a change, and of a window's edge, is a few of the widest
  // half widths of the strokes (found on the skeleton, which runs through
  // the middle of every stroke), so small windows around the seeds do.
  // Windows that cover much of the image, or seeds all over it (noise), make
  // one window, the whole image.
  constexpr size_t kMaxWindowSeeds = 1000;
  const cv::Rect all(0, 0, w + 2, h + 2);
  std::vector<Window> windows{{all, all}};
  if (seeds.empty()) {
    windows.clear();
  } else if (seeds.size() <= kMaxWindowSeeds) {
    double widest = 1.0;
    for (int r = 0; r < skel.rows; ++r) {
      for (int c = 0; c < skel.cols; ++c) {
        if (skel(r, c)) widest = std::max(widest, framed_mask.half_width(r, c));
      }
    }
    std::vector<Window> local = erasure_windows(seeds, 2 * static_cast<int>(std::ceil(widest)) + 4, all.size());
    double covered = 0;
    for (const Window& win : local) covered += win.outer.area();
    if (covered <= 0.5 * static_cast<double>(all.area())) windows = std::move(local);
  }
  std::vector<uint8_t> again;
  for (const Window& win : windows) {
    // The window of the framed mask, its edge rows and columns fixed as the
    // backend's thinning has them.
    const MaskArea area(mask_uint8, win.outer);
    const cv::Rect source = win.outer - cv::Point(1, 1);
    const int ah = win.outer.height, aw = win.outer.width;
    const cv::Rect inner = win.inner - win.outer.tl();
    const Thinning keeping{
        .ximgproc_values = ximgproc, .fixed_edges = ximgproc, .keep_band_ends = true, .apart_at_corners = true};
    load_pixels(mask_uint8, source, keeping, again);
    thin(again.data(), ah, aw, keeping);
    const Bits kept = framed_bits(again, ah, aw).sub(cv::Rect(1, 1, aw, ah));
    const std::vector<cv::Point> erased = erased_pixels(area, skel.sub(win.outer), kept, inner);
    if (erased.empty()) continue;
    const Thinning holding{
        .ximgproc_values = ximgproc, .fixed_edges = ximgproc, .apart_at_corners = true, .anchors = &erased};
    load_pixels(mask_uint8, source, holding, again);
    thin(again.data(), ah, aw, holding);
    const Bits redone = framed_bits(again, ah, aw).sub(cv::Rect(1, 1, aw, ah));
    for (int r = inner.y; r < inner.y + inner.height; ++r) {
      uint8_t* dst = px.data() + static_cast<size_t>(win.outer.y + r) * (w + 2) + win.outer.x;
      for (int c = inner.x; c < inner.x + inner.width; ++c) dst[c] = redone(r, c);
    }
  }
  remove_staircase(px.data(), h, w);
  framed_to_mat(px.data(), h, w, skel_out);
  thread_skeleton_pixels() = std::move(px);
}

cv::Mat polyline_skeleton(const cv::Mat& mask_uint8) {
  cv::Mat skel;
  detail::polyline_skeleton_into(mask_uint8, skel);
  return skel;
}

}  // namespace orvane::postprocess
