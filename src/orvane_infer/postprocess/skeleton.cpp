#include <algorithm>
#include <atomic>
#include <cstdint>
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

// How a thinning runs. `fixed_border`: the image's outermost rows and
// columns are never thinned but still count as neighbours, and a pixel is
// foreground when its value rounds to 1 after division by 255 (OpenCV's
// ximgproc thinning works this way); otherwise every nonzero pixel is
// foreground and the image is surrounded by background, so border pixels
// thin like any other. `keep_band_ends`: see ZhangSuenTables. `anchors`:
// nonzero pixels of this image (the mask's size) are never deleted.
// `band_ends`: when given, receives the pixels deleted with exactly two
// neighbours, as (row, column) pairs: where a band two pixels wide lost its
// end (or a thick stroke's end was shortened).
struct Thinning {
  bool fixed_border = false;
  bool keep_band_ends = false;
  const cv::Mat* anchors = nullptr;
  std::vector<cv::Point>* band_ends = nullptr;
};

// Zhang-Suen thinning over a padded copy of the mask.
cv::Mat zhang_suen(const cv::Mat& mask, const Thinning& how) {
  static const ZhangSuenTables zhang_suen_rules(2), band_end_rules(3);
  const ZhangSuenTables& t = how.keep_band_ends ? band_end_rules : zhang_suen_rules;
  const int h = mask.rows, w = mask.cols;
  const int pw = w + 2;
  // Whether a deletion was decided by a pixel's neighbourhood alone: a pixel
  // that one sub-iteration kept stays kept by it until a neighbour goes. So
  // each sub-iteration tests only the pixels whose neighbourhood changed
  // since its last test (at first: all of them), which peels a solid region
  // in time linear in its area instead of one full scan per layer.
  enum : uint8_t { kSet = 1, kThinnable = 2, kQueued = 4 };  // kQueued << pass
  std::vector<uint8_t> px(static_cast<size_t>(h + 2) * pw, 0);
  std::vector<int32_t> todo[2];
  for (int r = 0; r < h; ++r) {
    const uint8_t* src = mask.ptr<uint8_t>(r);
    const uint8_t* anchor = how.anchors ? how.anchors->ptr<uint8_t>(r) : nullptr;
    for (int c = 0; c < w; ++c) {
      const bool on = how.fixed_border ? src[c] >= 128 : src[c] != 0;
      if (!on) continue;
      const int32_t i = (r + 1) * pw + c + 1;
      px[i] = kSet;
      const bool border = r == 0 || c == 0 || r == h - 1 || c == w - 1;
      if ((how.fixed_border && border) || (anchor && anchor[c])) continue;
      px[i] |= kThinnable | kQueued | kQueued << 1;
      todo[0].push_back(i);
      todo[1].push_back(i);
    }
  }
  const int32_t off[8] = {-pw, -pw + 1, 1, pw + 1, pw, pw - 1, -1, -pw - 1};
  std::vector<int32_t> doomed;
  for (int pass = 0;; pass ^= 1) {
    const uint8_t* table = pass == 0 ? t.first : t.second;
    const uint8_t queued = kQueued << pass;
    doomed.clear();
    for (int32_t i : todo[pass]) {
      px[i] &= ~queued;
      if (!(px[i] & kSet)) continue;
      int code = 0;
      for (int k = 0; k < 8; ++k) code |= (px[i + off[k]] & kSet) << k;
      if (!table[code]) continue;
      doomed.push_back(i);
      if (how.band_ends && __builtin_popcount(code) == 2) how.band_ends->emplace_back(i % pw - 1, i / pw - 1);
    }
    todo[pass].clear();
    // A sub-iteration without a deletion, and nothing changed for the other
    // one since its last test: neither can delete anything more.
    if (doomed.empty()) {
      if (todo[pass ^ 1].empty()) break;
      continue;
    }
    // Removal after the whole sub-iteration: each one is parallel.
    for (int32_t i : doomed) px[i] &= ~kSet;
    for (int32_t i : doomed) {
      for (int k = 0; k < 8; ++k) {
        const int32_t n = i + off[k];
        if ((px[n] & (kSet | kThinnable)) != (kSet | kThinnable)) continue;
        for (int q = 0; q < 2; ++q) {
          if (px[n] & (kQueued << q)) continue;
          px[n] |= kQueued << q;
          todo[q].push_back(n);
        }
      }
    }
  }
  cv::Mat out(h, w, CV_8U);
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = px.data() + static_cast<size_t>(r + 1) * pw + 1;
    uint8_t* dst = out.ptr<uint8_t>(r);
    for (int c = 0; c < w; ++c) dst[c] = (row[c] & kSet) ? 255 : 0;
  }
  return out;
}

}  // namespace

cv::Mat skeletonize_zhang_suen(const cv::Mat& mask_uint8) {
  check_mask(mask_uint8, "skeletonize");
  return zhang_suen(mask_uint8, {});
}

cv::Mat skeletonize_ximgproc_exact(const cv::Mat& mask_uint8) {
  check_mask(mask_uint8, "skeletonize");
  return zhang_suen(mask_uint8, {.fixed_border = true});
}

cv::Mat skeletonize(const cv::Mat& mask_uint8) {
  check_mask(mask_uint8, "skeletonize");
  // OpenCV's own thinning rescans the whole image on every sub-iteration
  // (over 100 ms on a 1024 x 1024 mask); the same thinning over the list of
  // remaining pixels gives the identical image in a few milliseconds.
  return zhang_suen(mask_uint8, {.fixed_border = choose_backend() == kXImgProc});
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

}  // namespace

cv::Mat remove_staircase_pixels(const cv::Mat& skel_uint8) {
  check_mask(skel_uint8, "remove_staircase_pixels");
  static const StaircaseTable table;
  const int h = skel_uint8.rows, w = skel_uint8.cols;
  detail::FramedPixels framed = detail::framed_pixels(skel_uint8);
  const int pw = framed.stride;
  std::vector<uint8_t>& img = framed.on;
  std::vector<int32_t>& on = framed.set;  // the skeleton pixels, row-major
  const int32_t off[8] = {-pw, -pw + 1, 1, pw + 1, pw, pw - 1, -1, -pw - 1};
  // Removal is immediate, so each decision sees the pixels removed before
  // it; a pass that removes nothing ends the loop.
  bool changed = true;
  while (changed) {
    changed = false;
    size_t keep = 0;
    for (int32_t i : on) {
      int code = 0;
      for (int k = 0; k < 8; ++k) code |= img[i + off[k]] << k;
      if (table.removable[code]) {
        img[i] = 0;
        changed = true;
      } else {
        on[keep++] = i;
      }
    }
    on.resize(keep);
  }
  cv::Mat out = cv::Mat::zeros(h, w, CV_8U);
  for (int32_t i : on) out.at<uint8_t>(i / pw - 1, i % pw - 1) = 255;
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

// Whether a pixel of the mask lies farther from the skeleton than the
// stroke's half width there and a pixel.
bool far_from_skeleton(const cv::Mat& mask, const cv::Mat& skel, int r, int c) {
  constexpr int kRadiusCap = 64;
  const double reach = detail::half_width(mask, r, c, kRadiusCap) + 1.0;
  const int span = static_cast<int>(reach);
  for (int y = std::max(0, r - span); y <= std::min(skel.rows - 1, r + span); ++y) {
    const uint8_t* sk = skel.ptr<uint8_t>(y);
    for (int x = std::max(0, c - span); x <= std::min(skel.cols - 1, c + span); ++x) {
      if (sk[x] && (y - r) * (y - r) + (x - c) * (x - c) <= reach * reach) return false;
    }
  }
  return true;
}

// Pixels of the thinning that keeps band ends (`kept`, inside `inner`) far
// from the Zhang-Suen skeleton `skel` (same size), in groups of two or more
// (a lone pixel is a corner the two thinnings cut differently, not a piece
// of stroke): 0/255, or empty when there is none.
cv::Mat erased_pixels(const cv::Mat& mask, const cv::Mat& skel, const cv::Mat& kept, const cv::Rect& inner) {
  constexpr size_t kMinErased = 2;
  std::vector<cv::Point> found;
  for (int r = inner.y; r < inner.y + inner.height; ++r) {
    const uint8_t* k = kept.ptr<uint8_t>(r);
    const uint8_t* sk = skel.ptr<uint8_t>(r);
    for (int c = inner.x; c < inner.x + inner.width; ++c) {
      if (k[c] && !sk[c] && far_from_skeleton(mask, skel, r, c)) found.emplace_back(c, r);
    }
  }
  if (found.empty()) return cv::Mat();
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
  cv::Mat erased;
  for (size_t i = 0; i < found.size(); ++i) {
    if (size[groups.find(static_cast<int32_t>(i))] < kMinErased) continue;
    if (erased.empty()) erased = cv::Mat::zeros(mask.size(), CV_8U);
    erased.at<uint8_t>(found[i]) = 255;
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

}  // namespace

cv::Mat polyline_skeleton(const cv::Mat& mask_uint8) {
  check_mask(mask_uint8, "polyline_skeleton");
  cv::Mat padded;
  cv::copyMakeBorder(mask_uint8, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  const bool fixed_border = choose_backend() == kXImgProc;
  std::vector<cv::Point> band_ends;
  cv::Mat skel = zhang_suen(padded, {.fixed_border = fixed_border, .band_ends = &band_ends});

  // Zhang-Suen thinning erases a band two pixels wide at 45 degrees from its
  // ends inwards (each end pixel has two neighbours, and goes), and strokes
  // near that angle lose much of their length on the way to such a band. The
  // thinning that keeps such ends (`keep_band_ends`) keeps those strokes
  // whole: its pixels far from the skeleton are what was erased, and the
  // mask is thinned again with them held. Only where a pixel deleted with two
  // neighbours lies far from the skeleton can anything have been erased.
  std::vector<cv::Point> seeds;
  for (const cv::Point& p : band_ends) {
    if (far_from_skeleton(padded, skel, p.y, p.x)) seeds.push_back(p);
  }
  if (seeds.empty()) return remove_staircase_pixels(skel(cv::Rect(1, 1, mask_uint8.cols, mask_uint8.rows)));

  // The reach of a change, and of a window's edge, is a few of the widest
  // half widths of the strokes (found on the skeleton, which runs through
  // the middle of every stroke), so small windows around the seeds do.
  // Windows that cover much of the image, or seeds all over it (noise), make
  // one window, the whole image.
  constexpr size_t kMaxWindowSeeds = 1000;
  const cv::Rect all(cv::Point(0, 0), padded.size());
  std::vector<Window> windows{{all, all}};
  if (seeds.size() <= kMaxWindowSeeds) {
    constexpr int kRadiusCap = 64;
    double widest = 1.0;
    for (int r = 0; r < skel.rows; ++r) {
      const uint8_t* sk = skel.ptr<uint8_t>(r);
      for (int c = 0; c < skel.cols; ++c) {
        if (sk[c]) widest = std::max(widest, detail::half_width(padded, r, c, kRadiusCap));
      }
    }
    std::vector<Window> local = erasure_windows(seeds, 2 * static_cast<int>(std::ceil(widest)) + 4, padded.size());
    double covered = 0;
    for (const Window& w : local) covered += w.outer.area();
    if (covered <= 0.5 * static_cast<double>(padded.total())) windows = std::move(local);
  }
  for (const Window& w : windows) {
    const cv::Mat area = padded(w.outer);
    const cv::Rect inner = w.inner - w.outer.tl();
    const cv::Mat kept = zhang_suen(area, {.fixed_border = fixed_border, .keep_band_ends = true});
    const cv::Mat here = skel(w.outer);
    const cv::Mat erased = erased_pixels(area, here, kept, inner);
    if (erased.empty()) continue;
    const cv::Mat redone = zhang_suen(area, {.fixed_border = fixed_border, .anchors = &erased});
    redone(inner).copyTo(skel(w.inner));
  }
  return remove_staircase_pixels(skel(cv::Rect(1, 1, mask_uint8.cols, mask_uint8.rows)));
}

}  // namespace orvane::postprocess
