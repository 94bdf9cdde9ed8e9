// Strokes of a polyline skeleton: the skeleton as a graph of junctions and
// the pieces between them. The graph is first cleaned of what thinning adds
// to a stroke (spurs towards its corners and ragged edges, small loops round
// holes in it), then junctions that are one crossing are merged, and each
// crossing is passed by the pairs of pieces that continue each other.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <numeric>
#include <optional>
#include <queue>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/errors.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

namespace {

constexpr int32_t kNil = -1;
constexpr int kRadiusCap = 64;
// A crossing of up to six lines; beyond, a tangle (noise) with no lines to
// pair through it.
constexpr size_t kMaxCrossingPorts = 12;
// Pixels over which a piece's direction at a junction is measured, at least.
constexpr int32_t kDirectionPixels = 8;

using Vec2 = std::array<double, 2>;

// Padded pixel indices in the graph's pixel list, from `begin`, in the
// order they were walked, and the runs joined to the first and to the last
// of them.
struct Run {
  int32_t begin = 0, size = 0;
  int32_t link[2] = {kNil, kNil};
};

// One piece of skeleton between junctions (or line ends): `size` pixels
// from end 0 to end 1, as runs joined end to end. Settling a junction joins
// the runs of its two pieces through the junction's own pixels rather than
// copying them, so a stroke settled at junction after junction along it
// costs its length once. run[e] is the run at end e, and side[e] which of
// its ends (0: its first pixel, 1: its last) that is. node[e] is the
// junction end e touches, kNil at a line end.
struct Piece {
  int32_t size = 0;
  int32_t run[2] = {kNil, kNil};
  uint8_t side[2] = {0, 1};
  int32_t node[2] = {kNil, kNil};
  int32_t touch[2] = {kNil, kNil};  // the junction pixel each end touches
  // The shoelace sum along the piece from end 0 to end 1 (twice the signed
  // area it sweeps about the origin, a whole number), so that the area a
  // loop of pieces encloses costs nothing to find.
  int64_t twice_area = 0;
  bool alive = true;
};

// A junction: an 8-connected cluster of skeleton pixels with three or more
// neighbours, and the piece ends (2 * piece + end) that touch it: a list in
// the order they came, linked through the graph (StrokeGraph::ends), so that
// an end leaves or is replaced in constant time while the others keep their
// order, which pairing and merging read. A tangle of noise has thousands.
struct Node {
  int32_t begin = 0, size = 0;  // its pixels in the node pixel list
  int32_t first = kNil, last = kNil, count = 0;  // its piece ends
  double radius = -1.0;  // the stroke's half width there, once measured
  bool alive = true;
};

// Where a piece meets a crossing.
struct Port {
  int32_t end = 0;    // 2 * piece + end
  int32_t skip = 0;   // pixels between the anchor and the junction
  Vec2 at{};          // anchor: the piece's pixel past the junction's reach
  Vec2 dir{};         // unit direction of the piece at the anchor, towards the junction
};

double dist(const Vec2& a, const Vec2& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

class StrokeGraph {
 public:
  // Takes this thread's pixel array; the graph is built by strokes(), so
  // that whatever a step leaves in the array is cleared by the destructor,
  // whether the steps finish or throw.
  StrokeGraph(const cv::Mat& skel, const cv::Mat& mask) : mask_(mask) {
    pw_ = skel.cols + 2;
    for (int k = 0; k < 8; ++k) off_[k] = NEIGHBOR_OFFSETS[k][0] * pw_ + NEIGHBOR_OFFSETS[k][1];
    take_pixels(skel.rows, skel.cols);
  }

  StrokeGraph(const StrokeGraph&) = delete;
  StrokeGraph& operator=(const StrokeGraph&) = delete;
  ~StrokeGraph() { give_back_pixels(); }

  // The steps, in this order.
  detail::TracedStrokes strokes(const cv::Mat& skel, double max_turn_deg) {
    cos_gate_ = std::cos(max_turn_deg * std::numbers::pi / 180.0);
    read_skeleton(skel);
    read_mask();
    link_pixels();
    find_junctions();
    find_pieces();
    clean();
    merge_crossings();
    pair_through_crossings();
    return assemble();
  }

 private:
  // Per pixel: bits 0-7 the skeleton neighbours it is linked to (in the
  // order of NEIGHBOR_OFFSETS), then flags.
  enum : uint16_t {
    kLinks = 0xff, kOn = 0x100, kMask = 0x200, kJunction = 0x400, kVisited = 0x800, kMark = 0x1000, kThick = 0x2000,
    kBeyond = 0x4000  // the frame: beyond the image edge
  };
  static constexpr int kOnBit = 8, kMaskBit = 9, kThickBit = 13;

  // The pixel array a thread reuses: that of its latest map, all zero but
  // the frame, which marks where that map's rows begin and end. It is
  // reused only for a map of the same rows and columns: the frame of
  // another shape lies elsewhere, even where the array has the same size.
  struct ThreadPixels {
    int rows = -1, cols = -1;
    std::vector<uint16_t> px;
  };
  static ThreadPixels& thread_pixels() {
    thread_local ThreadPixels mine;
    return mine;
  }

  void take_pixels(int rows, int cols) {
    ThreadPixels& mine = thread_pixels();
    const bool same = mine.rows == rows && mine.cols == cols;
    // Until it is given back the thread has none (a graph built meanwhile
    // on this thread, or after this one failed to get its own, makes its
    // own).
    mine.rows = mine.cols = -1;
    if (same) {
      px_ = std::move(mine.px);
      return;
    }
    // A fresh one: the thread's goes (it holds one array, of its latest
    // map's shape).
    mine.px = std::vector<uint16_t>();
    const size_t n_px = static_cast<size_t>(rows + 2) * pw_;
    px_ = std::vector<uint16_t>(n_px);
    for (int x = 0; x < pw_; ++x) px_[x] = px_[n_px - pw_ + x] = kBeyond;
    for (int y = 1; y <= rows; ++y) {
      px_[static_cast<size_t>(y) * pw_] = px_[static_cast<size_t>(y) * pw_ + pw_ - 1] = kBeyond;
    }
  }

  // Clears what the graph set (only where it set anything: around the
  // skeleton, or everywhere on a dense one) and hands the array back to the
  // thread for its next map.
  void give_back_pixels() noexcept {
    if (px_.empty()) return;
    const int rows = static_cast<int>(px_.size() / pw_) - 2;
    if (dense_) {
      for (int y = 1; y <= rows; ++y) {
        std::fill_n(px_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * pw_ + 1), pw_ - 2, uint16_t{0});
      }
    } else {
      for (int32_t i : pixels_) {
        for (int k = 0; k < 8; ++k) px_[i + off_[k]] &= kBeyond;
        px_[i] = 0;
      }
    }
    ThreadPixels& mine = thread_pixels();
    mine.rows = rows;
    mine.cols = pw_ - 2;
    mine.px = std::move(px_);
  }

  // The skeleton's pixels, in row-major order, set on in the array.
  void read_skeleton(const cv::Mat& skel) {
    const size_t n_px = px_.size();
    std::vector<int32_t> row_px(static_cast<size_t>(skel.cols));
    for (int r = 0; r < skel.rows; ++r) {
      const uint8_t* s = skel.ptr<uint8_t>(r);
      const int32_t at = (r + 1) * pw_ + 1;
      size_t n = 0;
      for (int c = 0; c < skel.cols; ++c) {
        row_px[n] = at + c;
        n += s[c] != 0;
      }
      pixels_.insert(pixels_.end(), row_px.begin(), row_px.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Dense before any bit is set, so that the destructor clears all a
    // step may have set.
    dense_ = pixels_.size() > n_px / 16;
    for (int32_t i : pixels_) px_[i] = kOn | kMask;
  }

  // The mask where linking reads it: around each skeleton pixel, or, on a
  // dense skeleton, all of it.
  void read_mask() {
    if (dense_) {
      for (int r = 0; r < mask_.rows; ++r) {
        const uint8_t* m = mask_.ptr<uint8_t>(r);
        uint16_t* row = px_.data() + static_cast<size_t>(r + 1) * pw_ + 1;
        for (int c = 0; c < mask_.cols; ++c) row[c] |= static_cast<uint16_t>((m[c] != 0) * kMask);
      }
      return;
    }
    for (int32_t i : pixels_) {
      for (int k = 0; k < 8; ++k) {
        const int32_t j = i + off_[k];
        if (!(px_[j] & kBeyond)) px_[j] |= static_cast<uint16_t>(mask_at(j / pw_ - 1, j % pw_ - 1) * kMask);
      }
    }
  }

  // Each pixel's links, and the junction pixels (three links or more), with
  // where each row's begin in their list.
  void link_pixels() {
    for (int32_t i : pixels_) px_[i] |= static_cast<uint16_t>(thick(i) ? kThick : 0);
    for (int32_t i : pixels_) px_[i] |= links(i);
    for (int32_t i : pixels_) {
      if (degree(i) >= 3) {
        px_[i] |= kJunction;
        junctions_.push_back(i);
      }
    }
    row_first_.assign(static_cast<size_t>(mask_.rows + 3), 0);
    for (int32_t j : junctions_) ++row_first_[j / pw_ + 1];
    for (size_t r = 1; r < row_first_.size(); ++r) row_first_[r] += row_first_[r - 1];
  }

  // ---- Pixels ----------------------------------------------------------------

  Pixel pixel(int32_t i) const { return {i % pw_ - 1, i / pw_ - 1}; }
  Vec2 pos(int32_t i) const { return {static_cast<double>(i % pw_ - 1), static_cast<double>(i / pw_ - 1)}; }
  bool on(int32_t i) const { return px_[i] & kOn; }
  // Mask pixel (y, x) of the image; false beyond its edge.
  bool mask_at(int y, int x) const {
    return y >= 0 && y < mask_.rows && x >= 0 && x < mask_.cols && mask_.ptr<uint8_t>(y)[x] != 0;
  }
  bool junction(int32_t i) const { return px_[i] & kJunction; }
  bool visited(int32_t i) const { return px_[i] & kVisited; }
  // detail::half_width of the mask at pixel i.
  double radius_at(int32_t i) {
    // The eight neighbours of a skeleton pixel carry their mask bit (the
    // frame none): most pixels of a ragged or noisy map end here.
    auto out = [&](int32_t j) { return !(px_[j] & kMask); };
    if (out(i - 1) || out(i + 1) || out(i - pw_) || out(i + pw_)) return 1.0;
    if (out(i - pw_ - 1) || out(i - pw_ + 1) || out(i + pw_ - 1) || out(i + pw_ + 1)) return std::numbers::sqrt2;
    return deep_radius(i / pw_ - 1, i % pw_ - 1);
  }
  // A search around a pixel deep inside a stroke costs about the square of
  // its result. Once the searches have cost as much as the image has pixels
  // (a skeleton that is no skeleton, such as a solid block), the half widths
  // of all pixels are read from one distance transform instead: the cost
  // stays linear in the pixels, the values are the same.
  double deep_radius(int y, int x) {
    if (widths_) return widths_->at(y, x);
    const double r = detail::half_width(mask_, y, x, kRadiusCap);
    searched_ += 4.0 * r * r;
    if (searched_ > static_cast<double>(px_.size())) widths_.emplace(mask_, kRadiusCap);
    return r;
  }

  // A pixel inside a stroke at least two pixels wide: two of its
  // 4-neighbours are in the mask or beyond the image edge.
  bool thick(int32_t i) const {
    auto counts = [&](int32_t j) { return (px_[j] & (kMask | kBeyond)) != 0; };
    return counts(i - pw_) + counts(i + pw_) + counts(i - 1) + counts(i + 1) >= 2;
  }
  // The skeleton neighbours that skeleton pixel i is joined to. Two strokes
  // that touch only at the corners of their pixels (the mask pinched between
  // two pixels, each inside a stroke two or more pixels wide) are apart, as
  // polyline_skeleton thins them (Thinning::apart_at_corners in skeleton.cpp).
  // Without branches on the pixels' values: on noise they go either way.
  uint16_t links(int32_t i) const {
    uint32_t on8 = 0, thick8 = 0;
    for (int k = 0; k < 8; ++k) {
      const uint32_t v = px_[i + off_[k]];
      on8 |= ((v >> kOnBit) & 1u) << k;
      thick8 |= ((v >> kThickBit) & 1u) << k;
    }
    auto m = [&](int k) { return (static_cast<uint32_t>(px_[i + off_[k]]) >> kMaskBit) & 1u; };
    const uint32_t north = m(1), west = m(3), east = m(4), south = m(6);
    const uint32_t me = (static_cast<uint32_t>(px_[i]) >> kThickBit) & 1u;
    // A diagonal neighbour (NW, NE, SW, SE) is cut off when neither
    // 4-neighbour between them is in the mask and both are thick.
    const uint32_t open_nw = 1u ^ (north | west), open_ne = 1u ^ (north | east);
    const uint32_t open_sw = 1u ^ (south | west), open_se = 1u ^ (south | east);
    const uint32_t cut = me * ((open_nw << 0) | (open_ne << 2) | (open_sw << 5) | (open_se << 7)) & thick8;
    return static_cast<uint16_t>(on8 & ~cut);
  }
  bool linked(int32_t i, int k) const { return (px_[i] >> k) & 1; }
  int degree(int32_t i) const { return __builtin_popcount(px_[i] & kLinks); }

  // Whether the straight segment between two pixels stays in the mask.
  bool segment_in_mask(int32_t a, int32_t b) const {
    const Pixel pa = pixel(a), pb = pixel(b);
    const int64_t dx = pb.x - pa.x, dy = pb.y - pa.y;
    const int64_t n = std::max(std::abs(dx), std::abs(dy));
    for (int64_t k = 1; k < n; ++k) {
      const int64_t x = pa.x + static_cast<int64_t>(std::lround(static_cast<double>(dx * k) / static_cast<double>(n)));
      const int64_t y = pa.y + static_cast<int64_t>(std::lround(static_cast<double>(dy * k) / static_cast<double>(n)));
      if (!mask_at(static_cast<int>(y), static_cast<int>(x))) return false;
    }
    return true;
  }

  // A breadth-first tree over the linked pixels of a domain, from its root
  // until `stop` is reached (kNil: all of the domain): the pixels in the
  // order reached, each one's parent in parent_ (plus one; 0 for none).
  // One lives at a time: a search never meets another's entries, so the
  // way back from any pixel it reached ends at its root. While it lives the
  // domain's pixels are marked; it clears its entries and the marks when it
  // goes, whether or not the step that grew it finishes.
  class Tree {
   public:
    Tree(StrokeGraph& g, std::span<const int32_t> domain, int32_t root, int32_t stop = kNil) : Tree(g, domain) {
      // The tree is whole here (the constructor it delegates to has run), so
      // a search that throws is cleared by the destructor.
      g_.grow(domain_, root, stop, order_);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() { clear(); }

    // The last pixel reached.
    int32_t last() const { return order_.back(); }
    // The way from the root to `to` (both included); empty when the search
    // did not reach it.
    std::vector<int32_t> path_to(int32_t to) const {
      std::vector<int32_t> path;
      if (g_.parent_[to] == 0) return path;
      for (int32_t i = to;; i = g_.parent_[i] - 1) {
        path.push_back(i);
        if (g_.parent_[i] - 1 == i) break;
      }
      std::reverse(path.begin(), path.end());
      return path;
    }

   private:
    Tree(StrokeGraph& g, std::span<const int32_t> domain) : g_(g), domain_(domain) {
      if (g_.tree_alive_) throw std::logic_error("stroke tracer: a second search while one is alive");
      g_.tree_alive_ = true;
    }
    void clear() noexcept {
      for (int32_t i : order_) g_.parent_[i] = 0;
      g_.mark(domain_, false);
      g_.tree_alive_ = false;
    }

    StrokeGraph& g_;
    std::span<const int32_t> domain_;
    std::vector<int32_t> order_;
  };

  void grow(std::span<const int32_t> domain, int32_t root, int32_t stop, std::vector<int32_t>& order) {
    if (!parent_) {
      // Zeroed pages from the system: only those a search reaches are touched.
      parent_.reset(static_cast<int32_t*>(std::calloc(px_.size(), sizeof(int32_t))));
      if (!parent_) throw std::bad_alloc();
    }
    mark(domain, true);
    // Each pixel is listed before its entry is set: whatever a search set,
    // its tree clears.
    order.push_back(root);
    parent_[root] = root + 1;
    for (size_t q = 0; q < order.size(); ++q) {
      const int32_t i = order[q];
      if (i == stop) break;
      for (int k = 0; k < 8; ++k) {
        const int32_t n = i + off_[k];
        if (!(px_[n] & kMark) || !linked(i, k) || parent_[n] != 0) continue;
        order.push_back(n);
        parent_[n] = i + 1;
      }
    }
  }

  // The shortest path of linked pixels from `from` to `to` (both included)
  // within `domain`; empty when there is none.
  std::vector<int32_t> path_within(std::span<const int32_t> domain, int32_t from, int32_t to) {
    constexpr size_t kSmall = 32;
    if (domain.size() > kSmall) return Tree(*this, domain, from, to).path_to(to);
    // A junction of a few pixels: breadth first over their positions.
    int32_t parent[kSmall], queue[kSmall];
    const auto n = static_cast<int32_t>(domain.size());
    auto index = [&](int32_t i) {
      for (int32_t k = 0; k < n; ++k) {
        if (domain[k] == i) return k;
      }
      return kNil;
    };
    const int32_t start = index(from), goal = index(to);
    if (start == kNil || goal == kNil) return {};
    std::fill(parent, parent + n, -2);
    parent[start] = kNil;
    int32_t head = 0, tail = 0;
    queue[tail++] = start;
    while (head < tail && parent[goal] == -2) {
      const int32_t q = queue[head++];
      for (int k = 0; k < 8; ++k) {
        if (!linked(domain[q], k)) continue;
        const int32_t m = index(domain[q] + off_[k]);
        if (m == kNil || parent[m] != -2) continue;
        parent[m] = q;
        queue[tail++] = m;
      }
    }
    std::vector<int32_t> path;
    if (parent[goal] == -2) return path;
    for (int32_t k = goal; k != kNil; k = parent[k]) path.push_back(domain[k]);
    std::reverse(path.begin(), path.end());
    return path;
  }
  void mark(std::span<const int32_t> pxs, bool on) {
    for (int32_t i : pxs) px_[i] = static_cast<uint16_t>(on ? px_[i] | kMark : px_[i] & ~kMark);
  }

  // ---- The graph -------------------------------------------------------------

  // The pixels of a piece from one of its ends (piece end e), one at a time.
  class PieceWalk {
   public:
    PieceWalk(const StrokeGraph& g, int32_t e) : g_(g) {
      const Piece& p = g.pieces_[e / 2];
      enter(p.run[e % 2], p.side[e % 2]);
    }
    // The next pixel; no more than the piece has.
    int32_t next() {
      if (left_ == 0) on_to_next_run();
      --left_;
      const int32_t i = g_.arena_[at_];
      at_ += step_;
      return i;
    }
    // Passes over the next k pixels.
    void skip(int32_t k) {
      while (k > left_) {
        k -= left_;
        on_to_next_run();
      }
      at_ += step_ * k;
      left_ -= k;
    }

   private:
    void enter(int32_t run, int side) {
      const Run& r = g_.runs_[run];
      run_ = run;
      step_ = side == 0 ? 1 : -1;
      at_ = side == 0 ? r.begin : r.begin + r.size - 1;
      left_ = r.size;
    }
    // The run joined where this one is left; it is entered at its end that
    // is joined to this one.
    void on_to_next_run() {
      const int32_t from = run_, to = g_.runs_[from].link[step_ > 0 ? 1 : 0];
      enter(to, g_.runs_[to].link[0] == from ? 0 : 1);
    }

    const StrokeGraph& g_;
    int32_t run_ = kNil, at_ = 0, step_ = 1, left_ = 0;
  };

  std::span<const int32_t> node_px(const Node& n) const {
    return {node_px_.data() + n.begin, static_cast<size_t>(n.size)};
  }
  // The node of a junction pixel.
  int32_t node_of(int32_t i) const {
    const int32_t row = i / pw_;
    const auto first = junctions_.begin() + row_first_[row], last = junctions_.begin() + row_first_[row + 1];
    return junction_node_[std::lower_bound(first, last, i) - junctions_.begin()];
  }
  // A piece end's pixel at the junction, and the k-th pixel inwards from it
  // (walked to from the nearer end).
  int32_t end_px(int32_t e, int32_t k = 0) const {
    const int32_t size = pieces_[e / 2].size;
    if (k > size / 2) {
      e ^= 1;
      k = size - 1 - k;
    }
    PieceWalk w(*this, e);
    w.skip(k);
    return w.next();
  }
  // Twice the signed area the shoelace sum gives along piece end e's piece,
  // walked from e.
  int64_t twice_area_from(int32_t e) const {
    const int64_t a = pieces_[e / 2].twice_area;
    return e % 2 == 0 ? a : -a;
  }
  // The shoelace term of the step from pixel i to pixel j.
  int64_t cross(int32_t i, int32_t j) const {
    const int64_t xi = i % pw_ - 1, yi = i / pw_ - 1, xj = j % pw_ - 1, yj = j / pw_ - 1;
    return xi * yj - xj * yi;
  }
  int64_t twice_area_along(std::span<const int32_t> pxs) const {
    int64_t twice = 0;
    for (size_t k = 1; k < pxs.size(); ++k) twice += cross(pxs[k - 1], pxs[k]);
    return twice;
  }
  // The junction pixel that piece end e touches.
  int32_t attach(int32_t e) const { return pieces_[e / 2].touch[e % 2]; }
  // A junction of more pieces than a crossing has: noise, left as it is.
  bool tangle(int32_t n) const { return static_cast<size_t>(nodes_[n].count) > kMaxCrossingPorts; }
  double node_radius(int32_t n) {
    Node& node = nodes_[n];
    if (node.radius < 0) {
      node.radius = 1.0;
      for (int32_t i : node_px(node)) node.radius = std::max(node.radius, radius_at(i));
    }
    return node.radius;
  }
  Vec2 node_centre(const Node& n) const {
    Vec2 c{0, 0};
    for (int32_t i : node_px(n)) {
      const Vec2 p = pos(i);
      c[0] += p[0];
      c[1] += p[1];
    }
    return {c[0] / n.size, c[1] / n.size};
  }
  // The node pixel nearest its centre, the first in row-major order of
  // equally near ones.
  int32_t centre_pixel(std::span<const int32_t> pxs, const Vec2& c) const {
    int32_t best = pxs[0];
    double best_d = 1e300;
    for (int32_t i : pxs) {
      const double d = dist(pos(i), c);
      if (d < best_d || (d == best_d && i < best)) {
        best = i;
        best_d = d;
      }
    }
    return best;
  }

  // Junctions: 8-connected clusters of junction pixels, numbered in order of
  // their first pixel.
  void find_junctions() {
    const size_t nj = junctions_.size();
    detail::DisjointSets sets(nj);
    auto unite = [&sets](int32_t a, int32_t b) {
      a = sets.find(a);
      b = sets.find(b);
      if (a != b) sets.parent[std::max(a, b)] = std::min(a, b);
    };
    // Each joins the linked junction pixels passed already (west, and the
    // three above), found in one sweep.
    size_t above = 0;  // the first junction pixel not left of the row above's neighbours
    for (size_t k = 0; k < nj; ++k) {
      const int32_t i = junctions_[k];
      if (k > 0 && junctions_[k - 1] == i - 1 && linked(i, 3)) unite(static_cast<int32_t>(k), static_cast<int32_t>(k - 1));
      const int32_t nw = i - pw_ - 1;
      while (above < k && junctions_[above] < nw) ++above;
      for (size_t q = above; q < k && junctions_[q] <= nw + 2; ++q) {
        if (linked(i, static_cast<int>(junctions_[q] - nw))) unite(static_cast<int32_t>(k), static_cast<int32_t>(q));
      }
    }
    junction_node_.assign(nj, kNil);
    std::vector<int32_t> count;
    for (size_t k = 0; k < nj; ++k) {
      const int32_t r = sets.find(static_cast<int32_t>(k));
      if (r == static_cast<int32_t>(k)) {
        junction_node_[k] = static_cast<int32_t>(count.size());
        count.push_back(0);
      } else {
        junction_node_[k] = junction_node_[r];  // a root comes before its members
      }
      ++count[junction_node_[k]];
    }
    nodes_.resize(count.size());
    int32_t at = 0;
    for (size_t n = 0; n < count.size(); ++n) {
      nodes_[n].begin = at;
      at += count[n];
    }
    node_px_.resize(nj);
    std::vector<int32_t> fill(count.size());
    for (size_t k = 0; k < nj; ++k) {
      const int32_t n = junction_node_[k];
      node_px_[nodes_[n].begin + fill[n]++] = junctions_[k];
    }
    for (size_t n = 0; n < count.size(); ++n) nodes_[n].size = count[n];
  }

  // Walks a piece from `start`, which the walk entered from `prev` (a
  // junction pixel, or kNil), until it reaches a junction, a line end or a
  // pixel already walked (a closed loop).
  Piece walk(int32_t start, int32_t prev, int32_t from_node) {
    Piece piece;
    const auto begin = static_cast<int32_t>(arena_.size());
    piece.node[0] = from_node;
    piece.touch[0] = from_node == kNil ? kNil : prev;
    arena_.push_back(start);
    px_[start] |= kVisited;
    int32_t cur = start;
    for (;;) {
      int32_t next = kNil;
      bool into = false;
      for (int k = 0; k < 8; ++k) {
        const int32_t n = cur + off_[k];
        if (n == prev || !linked(cur, k)) continue;
        if (junction(n)) {
          if (!into) {
            piece.node[1] = node_of(n);
            piece.touch[1] = n;
          }
          into = true;
        } else if (!visited(n) && next == kNil) {
          next = n;
        }
      }
      if (into || next == kNil) break;
      px_[next] |= kVisited;
      arena_.push_back(next);
      prev = cur;
      cur = next;
    }
    piece.size = static_cast<int32_t>(arena_.size()) - begin;
    piece.run[0] = piece.run[1] = push_run(begin);
    piece.twice_area = twice_area_along({arena_.data() + begin, static_cast<size_t>(piece.size)});
    return piece;
  }
  // A run of the arena's pixels from `begin` to its end.
  int32_t push_run(int32_t begin) {
    Run r;
    r.begin = begin;
    r.size = static_cast<int32_t>(arena_.size()) - begin;
    runs_.push_back(r);
    return static_cast<int32_t>(runs_.size()) - 1;
  }

  void add_piece(const Piece& p) {
    const auto s = static_cast<int32_t>(pieces_.size());
    push_piece(p);
    for (int end = 0; end < 2; ++end) {
      if (p.node[end] != kNil) append_end(p.node[end], 2 * s + end);
    }
  }
  void push_piece(const Piece& p) {
    pieces_.push_back(p);
    end_next_.resize(2 * pieces_.size(), kNil);
    end_prev_.resize(2 * pieces_.size(), kNil);
  }

  // The piece ends at a junction, in order.
  class EndList {
   public:
    struct Iterator {
      const std::vector<int32_t>* next;
      int32_t e;
      int32_t operator*() const { return e; }
      Iterator& operator++() {
        e = (*next)[e];
        return *this;
      }
      bool operator!=(const Iterator& o) const { return e != o.e; }
    };
    EndList(const std::vector<int32_t>& next, int32_t first) : next_(next), first_(first) {}
    Iterator begin() const { return {&next_, first_}; }
    Iterator end() const { return {&next_, kNil}; }

   private:
    const std::vector<int32_t>& next_;
    int32_t first_;
  };
  EndList ends(int32_t n) const { return {end_next_, nodes_[n].first}; }
  std::vector<int32_t> ends_copy(int32_t n) const {
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(nodes_[n].count));
    for (int32_t e : ends(n)) out.push_back(e);
    return out;
  }
  void append_end(int32_t n, int32_t e) {
    Node& node = nodes_[n];
    end_prev_[e] = node.last;
    end_next_[e] = kNil;
    (node.last != kNil ? end_next_[node.last] : node.first) = e;
    node.last = e;
    ++node.count;
  }

  void find_pieces() {
    // Pieces that touch a junction are walked from it, so their head is at
    // the junction; then lines with two ends, then closed loops.
    for (size_t n = 0; n < nodes_.size(); ++n) {
      for (int32_t j : node_px(nodes_[n])) {
        for (int k = 0; k < 8; ++k) {
          const int32_t q = j + off_[k];
          if (linked(j, k) && !junction(q) && !visited(q)) add_piece(walk(q, j, static_cast<int32_t>(n)));
        }
      }
    }
    // A pixel alone makes no line (nor can it be joined to one): none.
    for (int32_t i : pixels_) {
      if (!visited(i) && !junction(i) && degree(i) == 1) add_piece(walk(i, kNil, kNil));
    }
    for (int32_t i : pixels_) {
      if (!visited(i) && !junction(i) && degree(i) != 0) add_piece(walk(i, kNil, kNil));
    }
  }

  // ---- Cleaning: spurs and small loops -----------------------------------------

  // A new piece through a junction: piece end ea's piece walked from its
  // other end to ea, the pixels `mid` (at least one), then, unless eb is
  // kNil, piece end eb's piece walked from eb. Its ends touch node0 at touch0
  // and node1 at touch1. Returns its number.
  int32_t joined_piece(int32_t ea, const std::vector<int32_t>& mid, int32_t eb, int32_t node0, int32_t touch0,
                       int32_t node1, int32_t touch1) {
    const auto begin = static_cast<int32_t>(arena_.size());
    arena_.insert(arena_.end(), mid.begin(), mid.end());
    const int32_t m = push_run(begin);
    auto join = [&](int32_t e, int mid_side) {
      const Piece& q = pieces_[e / 2];
      runs_[q.run[e % 2]].link[q.side[e % 2]] = m;
      runs_[m].link[mid_side] = q.run[e % 2];
    };
    Piece p;
    const Piece& a = pieces_[ea / 2];
    p.size = a.size + static_cast<int32_t>(mid.size());
    p.run[0] = a.run[1 - ea % 2];
    p.side[0] = a.side[1 - ea % 2];
    p.twice_area = twice_area_from(ea ^ 1) + cross(end_px(ea), mid.front()) + twice_area_along(mid);
    join(ea, 0);
    if (eb == kNil) {
      p.run[1] = m;
      p.side[1] = 1;
    } else {
      const Piece& b = pieces_[eb / 2];
      p.size += b.size;
      p.run[1] = b.run[1 - eb % 2];
      p.side[1] = b.side[1 - eb % 2];
      p.twice_area += cross(mid.back(), end_px(eb)) + twice_area_from(eb);
      join(eb, 1);
    }
    p.node[0] = node0;
    p.node[1] = node1;
    p.touch[0] = touch0;
    p.touch[1] = touch1;
    push_piece(p);
    return static_cast<int32_t>(pieces_.size()) - 1;
  }
  // A piece's pixels, from its end `from` to the other.
  void append_from(std::vector<int32_t>& out, int32_t piece, int from) const {
    PieceWalk w(*this, 2 * piece + from);
    for (int32_t k = 0; k < pieces_[piece].size; ++k) out.push_back(w.next());
  }
  // The path through node n from its pixel a to its pixel b.
  std::vector<int32_t> through_node(int32_t n, int32_t a, int32_t b) {
    std::vector<int32_t> path = path_within(node_px(nodes_[n]), a, b);
    if (path.empty()) path = {a, b};
    return path;
  }
  // A junction whose pieces changed: its loops are looked at again.
  void touched(int32_t node) {
    if (node == kNil || is_dirty_[node]) return;
    is_dirty_[node] = 1;
    dirty_.push_back(node);
  }
  // Piece end `new_end` takes the place of `old_end` (which is at `node`)
  // in its list.
  void replace_end(int32_t node, int32_t old_end, int32_t new_end) {
    if (node == kNil) return;
    touched(node);
    Node& n = nodes_[node];
    const int32_t before = end_prev_[old_end], after = end_next_[old_end];
    end_prev_[new_end] = before;
    end_next_[new_end] = after;
    (before != kNil ? end_next_[before] : n.first) = new_end;
    (after != kNil ? end_prev_[after] : n.last) = new_end;
    end_prev_[old_end] = end_next_[old_end] = kNil;
  }
  void erase_end(int32_t node, int32_t end) {
    touched(node);
    Node& n = nodes_[node];
    const int32_t before = end_prev_[end], after = end_next_[end];
    (before != kNil ? end_next_[before] : n.first) = after;
    (after != kNil ? end_prev_[after] : n.last) = before;
    end_prev_[end] = end_next_[end] = kNil;
    --n.count;
  }

  // A junction left with two piece ends is no junction: the two pieces
  // become one, through the junction's pixels. With one end left, the piece
  // runs on into the junction to its centre and ends there.
  void settle(int32_t n) {
    Node& node = nodes_[n];
    if (!node.alive) return;
    if (node.count == 2) {
      const int32_t ea = node.first, eb = end_next_[ea];
      const int32_t a = ea / 2, b = eb / 2;
      const std::vector<int32_t> mid = through_node(n, attach(ea), attach(eb));
      if (a == b) {  // a loop through the junction: closed, without ends
        node.alive = false;
        pieces_[a].alive = false;
        joined_piece(ea, mid, kNil, kNil, kNil, kNil, kNil);
        return;
      }
      const int32_t na = pieces_[a].node[1 - ea % 2], nb = pieces_[b].node[1 - eb % 2];
      node.alive = false;
      pieces_[a].alive = pieces_[b].alive = false;
      const int32_t s = joined_piece(ea, mid, eb, na, pieces_[a].touch[1 - ea % 2], nb, pieces_[b].touch[1 - eb % 2]);
      // The far ends keep their junctions (which may be one and the same).
      replace_end(na, a * 2 + (1 - ea % 2), 2 * s);
      replace_end(nb, b * 2 + (1 - eb % 2), 2 * s + 1);
      queue_spur(s);
    } else if (node.count == 1) {
      const int32_t e = node.first;
      const int32_t a = e / 2;
      const std::vector<int32_t> mid = through_node(n, attach(e), centre_pixel(node_px(node), node_centre(node)));
      const int32_t na = pieces_[a].node[1 - e % 2];
      node.alive = false;
      pieces_[a].alive = false;
      const int32_t s = joined_piece(e, mid, kNil, na, pieces_[a].touch[1 - e % 2], kNil, kNil);
      replace_end(na, a * 2 + (1 - e % 2), 2 * s);
      queue_spur(s);
    }
  }

  void remove_piece(int32_t s) {
    pieces_[s].alive = false;
    const int32_t nodes[2] = {pieces_[s].node[0], pieces_[s].node[1]};
    for (int end = 0; end < 2; ++end) {
      if (nodes[end] != kNil) erase_end(nodes[end], 2 * s + end);
    }
    // Settling adds pieces (the list may move).
    for (int32_t n : nodes) {
      if (n != kNil) settle(n);
    }
  }

  // How far a piece from junction n to a free end reaches beyond the
  // junction's own disk: the most any of its pixels' disks does. Thinning
  // grows a spur from a junction towards a corner of a thick stroke or a
  // bump on its edge, whose disks stay within about a pixel or two of the
  // junction's; a stroke that runs on beyond a crossing reaches out by
  // about its own width. Returns a large value without measuring when the
  // free end alone lies beyond any spur's reach.
  double reach_beyond(int32_t s, int end_at_node) {
    const Piece& p = pieces_[s];
    const int32_t n = p.node[end_at_node];
    const double radius = node_radius(n);
    const double limit = spur_limit(radius);
    const int32_t e = 2 * s + end_at_node;
    const Vec2 a = pos(attach(e));
    if (dist(pos(end_px(e ^ 1)), a) + 1.0 - radius > limit || p.size > 2 * (radius + limit) + 4) return 1e9;
    double most = 0.0;
    PieceWalk w(*this, e);
    for (int32_t k = 0; k < p.size; ++k) {
      const int32_t i = w.next();
      most = std::max(most, dist(pos(i), a) + radius_at(i));
    }
    return most - radius;
  }
  static double spur_limit(double radius) { return std::max(2.0, radius + 1.0); }
  static double through_limit(double radius) { return std::max(1.0, 0.25 * radius); }

  // A piece with one end at a junction and the other free is a candidate.
  void queue_spur(int32_t s) {
    const Piece& p = pieces_[s];
    if (!p.alive || (p.node[0] == kNil) == (p.node[1] == kNil)) return;
    const int end = p.node[0] != kNil ? 0 : 1;
    if (tangle(p.node[end])) return;
    const double reach = reach_beyond(s, end);
    if (reach <= spur_limit(node_radius(p.node[end]))) spurs_.push({reach, s});
  }

  // Spurs go first, the least reaching first. A piece that another piece
  // at its junction runs straight on into (continued) is a stroke running
  // on past a crossing, or the end of a stroke whose end thinning forked:
  // it goes only when it barely leaves the junction's disk. Any other
  // reaches out sideways: a spur towards a corner or a bump of the edge,
  // dropped when it reaches no more than the junction's half width and a
  // pixel beyond its disk. A junction left with two pieces joins them
  // (settle). Then small loops (round a hole in a thick stroke, left by
  // noise): of two pieces between the same two junctions whose loop
  // encloses less than a square of the stroke's width, the longer goes; a
  // small loop from a junction back to itself goes. Repeated until nothing
  // changes.
  void clean() {
    is_dirty_.assign(nodes_.size(), 1);
    dirty_.resize(nodes_.size());
    std::iota(dirty_.begin(), dirty_.end(), 0);
    for (size_t n = 0; n < nodes_.size(); ++n) settle(static_cast<int32_t>(n));
    for (size_t s = 0; s < pieces_.size(); ++s) queue_spur(static_cast<int32_t>(s));
    for (bool changed = true; changed;) {
      changed = false;
      while (!spurs_.empty()) {
        const auto [reach, s] = spurs_.top();
        spurs_.pop();
        const Piece& p = pieces_[s];
        if (!p.alive) continue;
        const int end = p.node[0] != kNil ? 0 : 1;
        const int32_t n = p.node[end];
        if (n == kNil || p.node[1 - end] != kNil) continue;
        if (reach > through_limit(node_radius(n)) && continued(2 * s + end, n)) continue;
        remove_piece(s);
        changed = true;
      }
      changed = drop_small_loops() || changed;
    }
  }

  // Whether another piece at junction n runs straight on into the short
  // piece whose end e is there: the piece's free end lies on that piece's
  // line, and the piece, from its free end to the junction, runs along it.
  bool continued(int32_t e, int32_t n) {
    constexpr double kStraight = 0.94;  // cos 20 degrees
    const double radius = node_radius(n);
    const Vec2 tip = pos(end_px(e ^ 1));
    const Vec2 at = pos(attach(e));
    const double len = dist(tip, at);
    if (len == 0.0) return false;
    const Vec2 dir{(at[0] - tip[0]) / len, (at[1] - tip[1]) / len};
    for (int32_t f : ends(n)) {
      if (f / 2 == e / 2) continue;
      const Port q = port(f, radius);
      if (-(q.dir[0] * dir[0] + q.dir[1] * dir[1]) < kStraight) continue;
      const double off = std::abs(q.dir[0] * (tip[1] - q.at[1]) - q.dir[1] * (tip[0] - q.at[0]));
      if (off <= std::max(1.5, 0.25 * radius)) return true;
    }
    return false;
  }

  bool drop_small_loops() {
    bool dropped = false;
    std::vector<int32_t> nodes;
    nodes.swap(dirty_);
    for (int32_t n : nodes) is_dirty_[n] = 0;
    std::vector<std::pair<int32_t, int32_t>> by_other;  // (junction at the far end, end here)
    for (int32_t n : nodes) {
      if (!nodes_[n].alive) continue;
      by_other.clear();
      for (int32_t e : ends(n)) {
        const int32_t other = pieces_[e / 2].node[1 - e % 2];
        if (other != kNil && (other != n || e % 2 == 0)) by_other.emplace_back(other, e);  // each loop once
      }
      std::sort(by_other.begin(), by_other.end());
      // The stroke's width there: at a tangle, where the pieces meet it.
      auto width = [&](int32_t e, int32_t other) {
        if (!tangle(n) && !tangle(other)) return 2.0 * std::max(node_radius(n), node_radius(other));
        return 2.0 * std::max(radius_at(attach(e)), radius_at(attach(e ^ 1)));
      };
      for (size_t i = 0; i < by_other.size() && nodes_[n].alive; ++i) {
        const auto [other, ea] = by_other[i];
        const int32_t a = ea / 2;
        if (!pieces_[a].alive) continue;
        const double side = width(ea, other);
        if (other == n) {
          // The piece from its end 0, closed back to it.
          if (loop_area(twice_area_from(2 * a) + cross(end_px(2 * a + 1), end_px(2 * a))) <= side * side) {
            remove_piece(a);
            dropped = true;
          }
          continue;
        }
        for (size_t j = i + 1; j < by_other.size() && by_other[j].first == other; ++j) {
          const int32_t eb = by_other[j].second, b = eb / 2;
          if (b == a || !pieces_[b].alive || !pieces_[a].alive) continue;
          // From n to the other junction along one piece, and back along the other.
          const int64_t twice = twice_area_from(ea) + cross(end_px(ea ^ 1), end_px(eb ^ 1)) + twice_area_from(eb ^ 1) +
                                cross(end_px(eb), end_px(ea));
          if (loop_area(twice) > side * side) continue;
          remove_piece(pieces_[a].size >= pieces_[b].size ? a : b);
          dropped = true;
          break;
        }
      }
    }
    return dropped;
  }
  // The area of a closed ring of pixels, from its shoelace sum.
  static double loop_area(int64_t twice) { return std::abs(static_cast<double>(twice)) / 2.0; }

  // ---- Crossings -------------------------------------------------------------

  // A junction, or several merged into one crossing: the pixels of its
  // junctions and of the bridges between them, and the piece ends that
  // leave it.
  struct Group {
    int32_t node = kNil;          // its one junction, until it takes in another
    std::vector<int32_t> pixels;  // once it has: all of them, and the bridges
    std::vector<int32_t> ends;
    double sx = 0, sy = 0, count = 0;  // sums over its junctions' pixels
    double radius = 1.0;
    Vec2 centre() const { return {sx / count, sy / count}; }
  };

  std::span<const int32_t> pixels_of(const Group& g) const {
    return g.node != kNil ? node_px(nodes_[g.node]) : std::span<const int32_t>(g.pixels);
  }

  Port port(int32_t e, double radius) const {
    const Piece& piece = pieces_[e / 2];
    const int32_t len = piece.size;
    Port p;
    p.end = e;
    p.skip = std::min<int32_t>(len - 1, static_cast<int32_t>(std::ceil(radius)));
    const int32_t reach = std::max<int32_t>(kDirectionPixels, static_cast<int32_t>(std::ceil(2.0 * radius)));
    const int32_t far = std::min<int32_t>(len - 1, p.skip + reach);
    // The direction is the piece's own, over pixels of its own: a short
    // piece is measured from its free end to its end at the junction.
    const int32_t near = far - p.skip >= 2 ? p.skip : 0;
    p.at = pos(end_px(e, p.skip));
    const Vec2 a = pos(end_px(e, near)), b = pos(end_px(e, far));
    double dx = a[0] - b[0], dy = a[1] - b[1];
    if (far == near) {  // one pixel: from it to the junction pixel it touches
      const Vec2 j = pos(attach(e));
      dx = j[0] - a[0];
      dy = j[1] - a[1];
    }
    const double norm = std::sqrt(dx * dx + dy * dy);
    if (norm > 0.0) p.dir = {dx / norm, dy / norm};
    return p;
  }
  std::vector<Port> ports(const Group& g) const {
    std::vector<Port> out;
    out.reserve(g.ends.size());
    for (int32_t e : g.ends) out.push_back(port(e, g.radius));
    return out;
  }

  // Whether two ports continue each other. Near each other: the turn
  // between their own directions within the gate, and each anchor on the
  // other's line within the crossing's half width (two parallel strokes side
  // by side do not continue each other). Far apart, either side of an acute
  // crossing, where thinning bends the pieces towards each other over much
  // of their length, the way between the anchors holds better: each
  // direction within the gate of it, and of each other within twice the
  // gate.
  struct Fit {
    bool ok = false;
    double cost = 0.0;
  };
  Fit fit(const Port& a, const Port& b, double radius) const {
    Fit f;
    const double turn = -(a.dir[0] * b.dir[0] + a.dir[1] * b.dir[1]);
    const Vec2 d{b.at[0] - a.at[0], b.at[1] - a.at[1]};
    const double apart = std::sqrt(d[0] * d[0] + d[1] * d[1]);
    if (apart > 4.0 * radius + 4.0) {
      const detail::JoinFit jf = detail::join_fit(a.at, a.dir, b.at, b.dir);
      if (!jf.within(cos_gate_) || turn < 2.0 * cos_gate_ * cos_gate_ - 1.0) return f;
      f.ok = true;
      f.cost = jf.cost();
      return f;
    }
    if (turn < cos_gate_) return f;
    const double off_a = std::abs(a.dir[0] * d[1] - a.dir[1] * d[0]);
    const double off_b = std::abs(b.dir[0] * d[1] - b.dir[1] * d[0]);
    const double off = std::max(off_a, off_b);
    if (off > radius + 1.5) return f;
    f.ok = true;
    f.cost = (1.0 - turn) + 0.05 * off / (radius + 1.0);
    return f;
  }

  // Pairs of ports that continue each other, best first, each port in one
  // pair at most. Two ports alone are always paired: a bend.
  std::vector<std::pair<int32_t, int32_t>> pair_ports(const std::vector<Port>& ps, double radius) const {
    struct Pair {
      double cost;
      int32_t i, j;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < ps.size(); ++i) {
      for (size_t j = i + 1; j < ps.size(); ++j) {
        if (ps[i].end / 2 == ps[j].end / 2 && ps.size() > 2) continue;
        const Fit f = fit(ps[i], ps[j], radius);
        if (!f.ok && ps.size() > 2) continue;
        pairs.push_back({f.cost, static_cast<int32_t>(i), static_cast<int32_t>(j)});
      }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return std::tie(a.cost, a.i, a.j) < std::tie(b.cost, b.i, b.j); });
    std::vector<std::pair<int32_t, int32_t>> out;
    std::vector<uint8_t> taken(ps.size(), 0);
    for (const Pair& pr : pairs) {
      if (taken[pr.i] || taken[pr.j]) continue;
      taken[pr.i] = taken[pr.j] = 1;
      out.emplace_back(pr.i, pr.j);
    }
    // Four ports, one pair: the other two are the other stroke of an X when
    // the way between them crosses the first pair's and they turn by at most
    // twice the gate (curved strokes through a crossing whose directions
    // are measured apart).
    if (ps.size() == 4 && out.size() == 1) {
      int32_t k[2], n = 0;
      for (int32_t i = 0; i < 4; ++i) {
        if (!taken[i]) k[n++] = i;
      }
      const Port &a = ps[out[0].first], &b = ps[out[0].second], &c = ps[k[0]], &d = ps[k[1]];
      const double turn = -(c.dir[0] * d.dir[0] + c.dir[1] * d.dir[1]);
      if (turn >= 2.0 * cos_gate_ * cos_gate_ - 1.0 && segments_cross(a.at, b.at, c.at, d.at)) out.emplace_back(k[0], k[1]);
    }
    return out;
  }
  static bool segments_cross(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d) {
    auto side = [](const Vec2& p, const Vec2& q, const Vec2& r) {
      return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]);
    };
    return side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0;
  }

  // Crossings: thinning splits the crossing of two thick strokes into two
  // junctions a bridge apart, the farther the more acute the angle. Two
  // junctions are one crossing when the bridge lies within the stroke's
  // disk at either (the merged crossing no wider than its strokes), or when
  // two lines run straight through from one junction's side to the other's
  // and cross each other on the bridge (an X, not an H, a ladder or the
  // teeth of a comb). Shorter bridges are weighed first.
  void merge_crossings() {
    groups_.assign(nodes_.size(), Group{});
    crossings_ = detail::DisjointSets(nodes_.size());
    for (size_t n = 0; n < nodes_.size(); ++n) {
      if (!nodes_[n].alive) continue;
      Group& g = groups_[n];
      g.node = static_cast<int32_t>(n);
      for (int32_t i : node_px(nodes_[n])) {
        const Vec2 p = pos(i);
        g.sx += p[0];
        g.sy += p[1];
        g.count += 1.0;
      }
      g.ends = ends_copy(static_cast<int32_t>(n));
      if (!tangle(static_cast<int32_t>(n))) g.radius = node_radius(static_cast<int32_t>(n));
    }
    std::vector<int32_t> bridges;
    for (size_t s = 0; s < pieces_.size(); ++s) {
      const Piece& p = pieces_[s];
      if (p.alive && p.node[0] != kNil && p.node[1] != kNil && p.node[0] != p.node[1]) {
        bridges.push_back(static_cast<int32_t>(s));
      }
    }
    std::stable_sort(bridges.begin(), bridges.end(),
                     [&](int32_t a, int32_t b) { return pieces_[a].size < pieces_[b].size; });
    for (int32_t s : bridges) {
      Piece& piece = pieces_[s];
      const int32_t a = crossings_.find(piece.node[0]), b = crossings_.find(piece.node[1]);
      if (a == b) continue;
      const Group& ga = groups_[a];
      const Group& gb = groups_[b];
      if (ga.ends.size() + gb.ends.size() - 2 > kMaxCrossingPorts) continue;
      if (!within_disks(s, ga, gb) && !split_crossing(s, ga, gb) && !crossed_through(s, a, b, false) &&
          !crossed_through(s, a, b, true)) {
        continue;
      }
      Group merged;
      merged.sx = ga.sx + gb.sx;
      merged.sy = ga.sy + gb.sy;
      merged.count = ga.count + gb.count;
      merged.radius = std::max(ga.radius, gb.radius);
      for (const Group* g : {&ga, &gb}) {
        const std::span<const int32_t> them = pixels_of(*g);
        merged.pixels.insert(merged.pixels.end(), them.begin(), them.end());
      }
      append_from(merged.pixels, s, 0);  // the bridge
      for (const Group* g : {&ga, &gb}) {
        for (int32_t e : g->ends) {
          if (e / 2 != s) merged.ends.push_back(e);
        }
      }
      piece.alive = false;
      groups_[a] = Group{};
      crossings_.parent[a] = b;
      groups_[b] = std::move(merged);
    }
  }

  // Each junction's centre lies within the wider one's disk, and the two
  // junctions and the bridge all lie within that disk (and a pixel) of the
  // merged centre.
  bool within_disks(int32_t s, const Group& ga, const Group& gb) const {
    const double radius = std::max(ga.radius, gb.radius);
    if (static_cast<double>(pieces_[s].size) > radius + 1.0) return false;
    if (dist(ga.centre(), gb.centre()) > radius) return false;
    const Vec2 c{(ga.sx + gb.sx) / (ga.count + gb.count), (ga.sy + gb.sy) / (ga.count + gb.count)};
    for (const Group* g : {&ga, &gb}) {
      for (int32_t i : pixels_of(*g)) {
        if (dist(pos(i), c) > radius + 1.0) return false;
      }
    }
    return true;
  }

  // Two forks a bridge apart, each opening away from the other like a V
  // whose sides lie either side of the bridge's line and about equally far
  // from it: two strokes crossing at an angle, which thinning has split.
  // Measured at each fork on its own, so strokes that curve through the
  // crossing (two rings that overlap: one V opens wider, the other less)
  // are found too.
  bool split_crossing(int32_t s, const Group& ga, const Group& gb) const {
    constexpr double kMaxSide = 65.0 * std::numbers::pi / 180.0;
    constexpr double kMaxAsymmetry = 25.0 * std::numbers::pi / 180.0;
    if (ga.ends.size() != 3 || gb.ends.size() != 3) return false;
    const Vec2 ca = ga.centre(), cb = gb.centre();
    const double len = dist(ca, cb);
    if (len == 0.0) return false;
    for (int k = 0; k < 2; ++k) {
      const Group& g = k == 0 ? ga : gb;
      // The way out of this fork, away from the other.
      const Vec2 out{(k == 0 ? ca[0] - cb[0] : cb[0] - ca[0]) / len, (k == 0 ? ca[1] - cb[1] : cb[1] - ca[1]) / len};
      double side[2];
      int n = 0;
      for (int32_t e : g.ends) {
        if (e / 2 == s) continue;
        const Port p = port(e, g.radius);
        const Vec2 away{-p.dir[0], -p.dir[1]};
        side[n++] = std::atan2(out[0] * away[1] - out[1] * away[0], out[0] * away[0] + out[1] * away[1]);
      }
      if (n != 2 || side[0] * side[1] >= 0.0) return false;
      if (std::abs(side[0]) > kMaxSide || std::abs(side[1]) > kMaxSide) return false;
      if (std::abs(std::abs(side[0]) - std::abs(side[1])) > kMaxAsymmetry) return false;
    }
    return true;
  }

  // Lines through count from the ports on either side. Looking ahead, a
  // bridge on from either junction to a third one of a few ports stands for
  // that junction's ports, and the lines may cross on it too: where a third
  // stroke crosses two that cross each other at an acute angle, the two
  // share the bridges of their long overlap.
  bool crossed_through(int32_t s, int32_t a, int32_t b, bool look_ahead) {
    constexpr size_t kMaxAhead = 4;
    double radius = std::max(groups_[a].radius, groups_[b].radius);
    // Two lines through need two more pieces at each junction, or ahead of
    // it; and no two strokes overlap over more than 60 widths (an angle
    // under 2 degrees).
    if (!look_ahead && (groups_[a].ends.size() < 3 || groups_[b].ends.size() < 3)) return false;
    if (static_cast<double>(pieces_[s].size) > 60.0 * 2.0 * (radius + 1.0)) return false;
    std::vector<Port> ps;
    std::vector<uint8_t> side;
    std::vector<int32_t> bridges{s};
    // The junctions a bridge leads on to from each side; one reached from
    // both (three strokes crossing in a triangle) stands for neither.
    auto ahead = [&](int32_t root, int32_t other, int32_t e) {
      const Piece& piece = pieces_[e / 2];
      const int32_t beyond = piece.node[1 - e % 2];
      const int32_t c = beyond == kNil ? kNil : crossings_.find(beyond);
      const bool ok = look_ahead && c != kNil && c != root && c != other && groups_[c].ends.size() <= kMaxAhead &&
                      static_cast<double>(piece.size) <= 12.0 * radius + 12.0;
      return ok ? c : kNil;
    };
    std::vector<int32_t> reached[2];
    for (int k = 0; k < 2; ++k) {
      const int32_t root = k == 0 ? a : b, other = k == 0 ? b : a;
      for (int32_t e : groups_[root].ends) {
        if (e / 2 != s && ahead(root, other, e) != kNil) reached[k].push_back(ahead(root, other, e));
      }
    }
    if (look_ahead && reached[0].empty() && reached[1].empty()) return false;  // nothing more to see
    for (int k = 0; k < 2; ++k) {
      const int32_t root = k == 0 ? a : b, other = k == 0 ? b : a;
      for (int32_t e : groups_[root].ends) {
        if (e / 2 == s) continue;
        const int32_t c = ahead(root, other, e);
        const std::vector<int32_t>& there = reached[1 - k];
        if (c != kNil && std::count(reached[k].begin(), reached[k].end(), c) == 1 &&
            std::find(there.begin(), there.end(), c) == there.end()) {
          for (int32_t f : groups_[c].ends) {
            if (f / 2 == e / 2) continue;
            ps.push_back(port(f, groups_[c].radius));
            side.push_back(static_cast<uint8_t>(k));
          }
          bridges.push_back(e / 2);
          radius = std::max(radius, groups_[c].radius);
          continue;
        }
        ps.push_back(port(e, groups_[root].radius));
        side.push_back(static_cast<uint8_t>(k));
      }
    }
    std::vector<std::pair<int32_t, int32_t>> through;
    for (const auto& [i, j] : pair_ports(ps, radius)) {
      if (side[i] != side[j] && fit(ps[i], ps[j], radius).ok) through.emplace_back(i, j);
    }
    // Two of the lines through must cross each other near a bridge.
    for (size_t u = 0; u < through.size(); ++u) {
      for (size_t v = u + 1; v < through.size(); ++v) {
        // Each line as the way between its two anchors.
        const Vec2 p = ps[through[u].first].at, q = ps[through[v].first].at;
        const Vec2 pd{ps[through[u].second].at[0] - p[0], ps[through[u].second].at[1] - p[1]};
        const Vec2 qd{ps[through[v].second].at[0] - q[0], ps[through[v].second].at[1] - q[1]};
        const double det = pd[0] * qd[1] - pd[1] * qd[0];
        if (std::abs(det) < 1e-9) continue;
        const Vec2 d{q[0] - p[0], q[1] - p[1]};
        const double t = (d[0] * qd[1] - d[1] * qd[0]) / det;
        const Vec2 x{p[0] + t * pd[0], p[1] + t * pd[1]};
        // Two strokes of width w crossing at an angle a overlap over w /
        // sin(a / 2): the junctions thinning leaves lie within that.
        const double sine = std::abs(det) / (std::sqrt(pd[0] * pd[0] + pd[1] * pd[1]) * std::sqrt(qd[0] * qd[0] + qd[1] * qd[1]));
        const double half = std::sqrt(std::max(0.0, (1.0 - std::sqrt(std::max(0.0, 1.0 - sine * sine))) / 2.0));
        if (half > 0.0 && dist(groups_[a].centre(), groups_[b].centre()) > 2.0 * radius / half + 2.0 * radius) continue;
        for (int32_t b : bridges) {
          // Where two lines at an acute angle cross is uncertain along them.
          const int32_t size = pieces_[b].size;
          const double near = std::max(radius + 1.0, 0.3 * static_cast<double>(size));
          PieceWalk bridge(*this, 2 * b);
          for (int32_t k = 0; k < size; ++k) {
            if (dist(pos(bridge.next()), x) <= near) return true;
          }
        }
      }
    }
    return false;
  }

  // ---- Strokes through crossings ---------------------------------------------

  // At each crossing the pieces that continue each other are paired. An end
  // left alone runs on to the crossing's centre (the stem of a T reaches the
  // bar): its junction pixel nearest the mean of its junctions' pixels. An
  // end loses the bend that thinning left towards the junction where the
  // straight way from its anchor (to the paired anchor, or to the centre)
  // stays on the stroke; elsewhere the way follows the crossing's pixels.
  void pair_through_crossings() {
    const size_t ne = 2 * pieces_.size();
    link_.assign(ne, kNil);
    trim_.assign(ne, 0);
    via_begin_.assign(ne, 0);
    via_size_.assign(ne, 0);
    for (size_t n = 0; n < nodes_.size(); ++n) {
      if (!nodes_[n].alive || crossings_.find(static_cast<int32_t>(n)) != static_cast<int32_t>(n)) continue;
      const Group& g = groups_[n];
      const std::span<const int32_t> pixels = pixels_of(g);
      const int32_t centre = centre_pixel(pixels, g.centre());
      if (g.ends.empty()) {
        blobs_.push_back(blob_path(g));
        continue;
      }
      if (g.ends.size() > kMaxCrossingPorts) continue;  // a tangle, left as it is
      const std::vector<Port> ps = ports(g);
      // Ways through the crossing's pixels, where needed: the paths from its
      // centre (one search), joined where they part. The search lives
      // until the pairs are done.
      std::optional<Tree> from_centre_tree;
      auto from_centre = [&](int32_t e) {
        if (!from_centre_tree) from_centre_tree.emplace(*this, pixels, centre);
        return from_centre_tree->path_to(attach(e));
      };
      for (const auto& [i, j] : pair_ports(ps, g.radius)) {
        const int32_t ei = ps[i].end, ej = ps[j].end;
        link_[ei] = ej;
        link_[ej] = ei;
        if (segment_in_mask(end_px(ei, ps[i].skip), end_px(ej, ps[j].skip))) {
          trim_[ei] = ps[i].skip;
          trim_[ej] = ps[j].skip;
          continue;
        }
        const std::vector<int32_t> a = from_centre(ei), b = from_centre(ej);
        size_t shared = 0;
        while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
        std::vector<int32_t> way(a.rbegin(), a.rend() - static_cast<std::ptrdiff_t>(std::max<size_t>(shared, 1) - 1));
        way.insert(way.end(), b.begin() + static_cast<std::ptrdiff_t>(std::min(shared, b.size())), b.end());
        if (way.empty()) way = {attach(ej)};
        set_via(ei, way);
      }
      from_centre_tree.reset();
      for (const Port& p : ps) {
        const int32_t e = p.end;
        if (link_[e] != kNil) continue;
        if (segment_in_mask(end_px(e, p.skip), centre)) {
          trim_[e] = p.skip;
          set_via(e, {centre});
          continue;
        }
        // Not in a straight line: the end stops at its own junction's centre
        // rather than running along the crossing's bridges, which other
        // strokes' lines already follow.
        const Node& own = nodes_[pieces_[e / 2].node[e % 2]];
        set_via(e, through_node(pieces_[e / 2].node[e % 2], attach(e),
                                centre_pixel(node_px(own), node_centre(own))));
      }
    }
  }

  void set_via(int32_t e, const std::vector<int32_t>& pxs) {
    via_begin_[e] = static_cast<int32_t>(via_.size());
    via_size_[e] = static_cast<int32_t>(pxs.size());
    via_.insert(via_.end(), pxs.begin(), pxs.end());
  }

  // A crossing no piece leaves: traced along its extent, the longest of the
  // shortest paths through its pixels (a single pixel stays one).
  std::vector<int32_t> blob_path(const Group& g) {
    const std::span<const int32_t> pixels = pixels_of(g);
    if (pixels.size() <= 1) return {pixels.begin(), pixels.end()};
    const int32_t far = Tree(*this, pixels, pixels[0]).last();
    const Tree from_far(*this, pixels, far);
    return from_far.path_to(from_far.last());
  }

  // Paths: from every free end through the pairs; what is left is closed
  // (loops, and rings of paired pieces) and is opened at its first piece. Each
  // path starts at whichever end comes first in row-major order, as a walk
  // from the line ends of the skeleton would, and the paths come in the order
  // of their starts. Each path end that stops at a crossing has the
  // crossing's number.
  detail::TracedStrokes assemble() {
    struct Path {
      PixelChain px;
      int32_t at[2] = {kNil, kNil};
    };
    std::vector<Path> out;
    std::vector<uint8_t> used(pieces_.size(), 0);
    auto via = [&](PixelChain& path, int32_t e, bool forward) {
      const int32_t b = via_begin_[e], n = via_size_[e];
      if (forward) {
        for (int32_t k = 0; k < n; ++k) path.push_back(pixel(via_[b + k]));
      } else {
        for (int32_t k = n - 1; k >= 0; --k) path.push_back(pixel(via_[b + k]));
      }
    };
    auto crossing = [&](int32_t e) {
      const int32_t n = pieces_[e / 2].node[e % 2];
      return n == kNil ? kNil : crossings_.find(n);
    };
    auto emit = [&](int32_t s, int end) {
      Path path;
      // A lone start at a crossing begins at the crossing's centre.
      if (link_[2 * s + end] == kNil) {
        via(path.px, 2 * s + end, false);
        path.at[0] = crossing(2 * s + end);
      }
      for (;;) {
        used[s] = 1;
        const int32_t len = pieces_[s].size;
        int32_t t0 = trim_[2 * s], t1 = trim_[2 * s + 1];
        if (t0 + t1 >= len) {  // every piece keeps a pixel
          t0 = std::min(t0, (len - 1) / 2);
          t1 = std::min(t1, len - 1 - t0);
        }
        // From the end entered, less what each end loses.
        PieceWalk w(*this, 2 * s + end);
        w.skip(end == 0 ? t0 : t1);
        for (int32_t k = t0; k < len - t1; ++k) path.px.push_back(pixel(w.next()));
        const int32_t exit = 2 * s + (1 - end);
        const int32_t next = link_[exit];
        if (next == kNil) {
          via(path.px, exit, true);
          path.at[1] = crossing(exit);
          break;
        }
        if (used[next / 2]) break;  // round a ring, back at its start
        // The way through the crossing, stored at one of the two ends.
        if (via_size_[exit] > 0) {
          via(path.px, exit, true);
        } else if (via_size_[next] > 0) {
          via(path.px, next, false);
        }
        s = next / 2;
        end = next % 2;
      }
      out.push_back(std::move(path));
    };
    for (size_t s = 0; s < pieces_.size(); ++s) {
      for (int end = 0; end < 2; ++end) {
        if (pieces_[s].alive && !used[s] && link_[2 * s + end] == kNil) emit(static_cast<int32_t>(s), end);
      }
    }
    for (size_t s = 0; s < pieces_.size(); ++s) {
      if (pieces_[s].alive && !used[s]) emit(static_cast<int32_t>(s), 0);
    }
    for (const std::vector<int32_t>& b : blobs_) {
      Path path;
      for (int32_t i : b) path.px.push_back(pixel(i));
      out.push_back(std::move(path));
    }

    for (Path& c : out) {
      if (std::tie(c.px.back().y, c.px.back().x) < std::tie(c.px.front().y, c.px.front().x)) {
        std::reverse(c.px.begin(), c.px.end());
        std::swap(c.at[0], c.at[1]);
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const Path& a, const Path& b) {
      return std::tie(a.px.front().y, a.px.front().x) < std::tie(b.px.front().y, b.px.front().x);
    });
    detail::TracedStrokes traced;
    traced.chains.reserve(out.size());
    traced.crossing.reserve(2 * out.size());
    for (Path& c : out) {
      traced.chains.push_back(std::move(c.px));
      traced.crossing.push_back(c.at[0]);
      traced.crossing.push_back(c.at[1]);
    }
    return traced;
  }

  cv::Mat mask_;
  int pw_ = 0;
  int32_t off_[8] = {};
  double cos_gate_ = 1.0;
  std::vector<uint16_t> px_;
  bool dense_ = false;  // the whole mask in px_, not only around the skeleton
  std::optional<detail::HalfWidths> widths_;  // once the searches for half widths have cost enough
  double searched_ = 0.0;                     // what they have cost, in pixels looked at
  std::unique_ptr<int32_t[], decltype(&std::free)> parent_{nullptr, &std::free};
  bool tree_alive_ = false;
  std::vector<int32_t> pixels_;
  std::vector<int32_t> junctions_, junction_node_;  // junction pixels (ascending) and their nodes
  std::vector<int32_t> row_first_;                   // by padded row: its first junction pixel's place
  std::vector<int32_t> node_px_;                     // each node's pixels, node after node
  std::vector<Node> nodes_;
  std::vector<int32_t> end_next_, end_prev_;  // by piece end: the ends after and before it at its junction
  std::vector<int32_t> dirty_;  // junctions whose pieces changed since their loops were looked at
  std::vector<uint8_t> is_dirty_;
  std::vector<int32_t> arena_;                       // every piece's pixels, run after run
  std::vector<Run> runs_;
  std::vector<Piece> pieces_;
  std::priority_queue<std::pair<double, int32_t>, std::vector<std::pair<double, int32_t>>, std::greater<>> spurs_;

  std::vector<Group> groups_;  // by node; a merged crossing's at its root
  detail::DisjointSets crossings_{0};
  // By piece end (2 * piece + end): the end it continues into through a
  // crossing, the pixels it loses there, and the pixels of its way on (to
  // the paired end, or to the centre of the crossing).
  std::vector<int32_t> link_, trim_, via_begin_, via_size_, via_;
  std::vector<std::vector<int32_t>> blobs_;
};

}  // namespace

detail::TracedStrokes detail::trace_strokes_with_crossings(const cv::Mat& skel_uint8, const cv::Mat& mask_uint8,
                                                            double max_turn_deg) {
  if (skel_uint8.type() != CV_8UC1 || mask_uint8.type() != CV_8UC1 || skel_uint8.size() != mask_uint8.size()) {
    throw ValueError("trace_strokes expects an 8-bit skeleton and an 8-bit mask of the same size");
  }
  if (skel_uint8.empty()) return {};
  StrokeGraph graph(skel_uint8, mask_uint8);
  return graph.strokes(skel_uint8, max_turn_deg);
}

std::vector<PixelChain> trace_strokes(const cv::Mat& skel_uint8, const cv::Mat& mask_uint8,
                                      double max_turn_deg) {
  return detail::trace_strokes_with_crossings(skel_uint8, mask_uint8, max_turn_deg).chains;
}

}  // namespace orvane::postprocess
