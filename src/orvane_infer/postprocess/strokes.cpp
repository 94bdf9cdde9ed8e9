// Strokes of a polyline skeleton: the skeleton as a graph of junctions and
// the pieces between them, each junction crossed by the pairs of pieces that
// continue each other.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "common/errors.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

namespace {

constexpr int32_t kNil = -1;

// One piece of skeleton between junctions (or line ends): `size` padded
// pixel indices in walk order from `begin` in the graph's pixel list.
// node[0] is the junction its head touches, node[1] the one its tail
// touches, kNil at a line end.
struct Piece {
  int32_t begin = 0, size = 0;
  int32_t node[2] = {kNil, kNil};
  bool dropped = false;  // a spur, or part of a junction
};

// Where a piece meets a junction: its end 0 (head) or 1 (tail).
struct Port {
  int32_t piece = 0;
  int end = 0;
  std::array<double, 2> at{};   // anchor: the piece's pixel past the junction's reach
  std::array<double, 2> dir{};  // unit direction at the anchor, towards the junction
  int32_t skip = 0;             // pixels between the anchor and the junction
  int32_t end_id() const { return 2 * piece + end; }
};

class StrokeGraph {
 public:
  StrokeGraph(const cv::Mat& skel, const cv::Mat& mask) : mask_(mask) {
    detail::FramedPixels framed = detail::framed_pixels(skel);
    pw_ = framed.stride;
    px_ = std::move(framed.on);
    pixels_ = std::move(framed.set);
    for (int k = 0; k < 8; ++k) off_[k] = NEIGHBOR_OFFSETS[k][0] * pw_ + NEIGHBOR_OFFSETS[k][1];
    // One byte per pixel: on a clean map, fresh memory the size of the image
    // costs more than the tracing itself.
    std::vector<uint8_t> degree(pixels_.size());
    for (size_t n = 0; n < pixels_.size(); ++n) {
      int d = 0;
      for (int k = 0; k < 8; ++k) d += px_[pixels_[n] + off_[k]] != 0;
      degree[n] = static_cast<uint8_t>(d);
    }
    for (size_t n = 0; n < pixels_.size(); ++n) {
      px_[pixels_[n]] = static_cast<uint8_t>(kOn | degree[n] | (degree[n] >= 3 ? kJunction : 0));
      if (degree[n] >= 3) junctions_.push_back(pixels_[n]);
    }
    find_junctions();
    find_pieces();
  }

  // The steps, in this order.
  std::vector<PixelChain> strokes(double max_turn_deg) {
    const double cos_gate = std::cos(max_turn_deg * std::numbers::pi / 180.0);
    measure_junctions();
    drop_spurs();
    merge_crossings(cos_gate);
    pair_through_crossings(cos_gate);
    return assemble();
  }

 private:
  // A junction, or several merged into one crossing.
  struct Group {
    double sx = 0, sy = 0, count = 0;  // sums of the member pixels' positions
    double radius = 1.0;
    std::vector<int32_t> ends;  // piece ends (2 * piece + end) attached to it
    double mean_x() const { return sx / count; }
    double mean_y() const { return sy / count; }
  };

  Port port(int32_t e, const Group& g) const;
  std::vector<Port> ports(const Group& g) const;
  void measure_junctions();
  void drop_spurs();
  void merge_crossings(double cos_gate);
  void pair_through_crossings(double cos_gate);
  std::vector<PixelChain> assemble();

  enum : uint8_t { kDegree = 0x0f, kOn = 0x10, kJunction = 0x20, kVisited = 0x40 };

  Pixel pixel(int32_t i) const { return {i % pw_ - 1, i / pw_ - 1}; }
  bool on(int32_t i) const { return px_[i] & kOn; }
  bool junction(int32_t i) const { return px_[i] & kJunction; }
  bool visited(int32_t i) const { return px_[i] & kVisited; }
  int degree(int32_t i) const { return px_[i] & kDegree; }
  std::span<const int32_t> px(const Piece& p) const { return {piece_px_.data() + p.begin, static_cast<size_t>(p.size)}; }
  std::span<const int32_t> node(size_t n) const {
    return {node_px_.data() + node_begin_[n], static_cast<size_t>(node_begin_[n + 1] - node_begin_[n])};
  }
  size_t nodes() const { return node_begin_.size() - 1; }
  // The node of a junction pixel.
  int32_t node_of(int32_t i) const {
    return junction_node_[std::lower_bound(junctions_.begin(), junctions_.end(), i) - junctions_.begin()];
  }

  // Junctions: 8-connected clusters of pixels with three or more skeleton
  // neighbours, labelled in one row-major sweep over the junction pixels
  // (each joined to those of its neighbours already passed: west, and the
  // three above), numbered in order of their first pixel.
  void find_junctions() {
    const size_t nj = junctions_.size();
    detail::DisjointSets sets(nj);
    auto unite = [&sets](int32_t a, int32_t b) {
      a = sets.find(a);
      b = sets.find(b);
      if (a != b) sets.parent[std::max(a, b)] = std::min(a, b);
    };
    size_t above = 0;  // the first junction pixel not left of the row above's neighbours
    for (size_t k = 0; k < nj; ++k) {
      const int32_t i = junctions_[k];
      if (k > 0 && junctions_[k - 1] == i - 1) unite(static_cast<int32_t>(k), static_cast<int32_t>(k - 1));
      const int32_t nw = i - pw_ - 1;
      while (above < k && junctions_[above] < nw) ++above;
      for (size_t q = above; q < k && junctions_[q] <= nw + 2; ++q) unite(static_cast<int32_t>(k), static_cast<int32_t>(q));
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
    node_begin_.assign(count.size() + 1, 0);
    for (size_t n = 0; n < count.size(); ++n) node_begin_[n + 1] = node_begin_[n] + count[n];
    node_px_.resize(nj);
    std::vector<int32_t> fill(node_begin_.begin(), node_begin_.end() - 1);
    for (size_t k = 0; k < nj; ++k) node_px_[fill[junction_node_[k]]++] = junctions_[k];
  }

  // Walks a piece from `start`, which the walk entered from `prev` (a
  // junction pixel, or kNil), until it reaches a junction, a line end or a
  // pixel already walked (a closed loop).
  Piece walk(int32_t start, int32_t prev, int32_t from_node) {
    Piece piece;
    piece.begin = static_cast<int32_t>(piece_px_.size());
    piece.node[0] = from_node;
    piece_px_.push_back(start);
    px_[start] |= kVisited;
    int32_t cur = start;
    for (;;) {
      int32_t next = kNil;
      bool into = false;
      for (int k = 0; k < 8; ++k) {
        const int32_t n = cur + off_[k];
        if (!on(n) || n == prev) continue;
        if (junction(n)) {
          if (!into) piece.node[1] = node_of(n);
          into = true;
        } else if (!visited(n) && next == kNil) {
          next = n;
        }
      }
      if (into || next == kNil) break;
      px_[next] |= kVisited;
      piece_px_.push_back(next);
      prev = cur;
      cur = next;
    }
    piece.size = static_cast<int32_t>(piece_px_.size()) - piece.begin;
    return piece;
  }

  void find_pieces() {
    // Pieces that touch a junction are walked from it, so their head is at
    // the junction; then lines with two ends, then closed loops.
    for (size_t n = 0; n < nodes(); ++n) {
      for (int32_t j : node(n)) {
        for (int k = 0; k < 8; ++k) {
          const int32_t q = j + off_[k];
          if (on(q) && !junction(q) && !visited(q)) pieces_.push_back(walk(q, j, static_cast<int32_t>(n)));
        }
      }
    }
    for (int32_t i : pixels_) {
      if (!visited(i) && !junction(i) && degree(i) <= 1) pieces_.push_back(walk(i, kNil, kNil));
    }
    for (int32_t i : pixels_) {
      if (!visited(i) && !junction(i)) pieces_.push_back(walk(i, kNil, kNil));
    }
  }

  cv::Mat mask_;
  int pw_ = 0;
  int32_t off_[8] = {};
  std::vector<uint8_t> px_;
  std::vector<int32_t> pixels_;
  std::vector<int32_t> junctions_, junction_node_;  // junction pixels (ascending) and their nodes
  std::vector<int32_t> node_px_, node_begin_;        // each node's pixels, row-major: node n from node_begin_[n]
  std::vector<int32_t> piece_px_;                    // every piece's pixels, piece after piece
  std::vector<Piece> pieces_;

  std::vector<Group> groups_;   // by node; a merged crossing's at its root
  detail::DisjointSets crossings_{0};
  // By piece end (2 * piece + end): the end it continues into through a
  // crossing, the pixels it loses there, the crossing's centre it runs on to.
  std::vector<int32_t> link_, trim_, tip_;
  std::vector<int32_t> blobs_;  // centres of the junctions no piece reaches
};

// Pairs of ports that continue each other: every pair within the gate on
// both sides, best aligned first, each port in one pair at most. Two ports
// alone are always paired.
std::vector<std::pair<int32_t, int32_t>> pair_ports(const std::vector<Port>& ps, double cos_gate) {
  struct Pair {
    double cost, dist;
    int32_t i, j;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < ps.size(); ++i) {
    for (size_t j = i + 1; j < ps.size(); ++j) {
      const detail::JoinFit fit = detail::join_fit(ps[i].at, ps[i].dir, ps[j].at, ps[j].dir);
      if (ps.size() > 2 && !fit.within(cos_gate)) continue;
      pairs.push_back({fit.cost(), fit.dist, static_cast<int32_t>(i), static_cast<int32_t>(j)});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return std::tie(a.cost, a.dist, a.i, a.j) < std::tie(b.cost, b.dist, b.i, b.j);
  });
  std::vector<std::pair<int32_t, int32_t>> out;
  std::vector<uint8_t> taken(ps.size(), 0);
  for (const Pair& pr : pairs) {
    if (taken[pr.i] || taken[pr.j]) continue;
    taken[pr.i] = taken[pr.j] = 1;
    out.emplace_back(pr.i, pr.j);
  }
  return out;
}

Port StrokeGraph::port(int32_t e, const Group& g) const {
  const Piece& piece = pieces_[e / 2];
  const int end = e % 2;
  const std::span<const int32_t> pp = px(piece);
  const auto len = static_cast<int32_t>(pp.size());
  auto at = [&](int32_t k) { return pixel(pp[end == 0 ? k : len - 1 - k]); };  // k-th from this end
  Port p;
  p.piece = e / 2;
  p.end = end;
  p.skip = std::min<int32_t>(len - 1, static_cast<int32_t>(std::ceil(g.radius)));
  const int32_t reach = std::max<int32_t>(static_cast<int32_t>(POLYLINE_TANGENT_PIXELS),
                                          static_cast<int32_t>(std::ceil(2.0 * g.radius)));
  const int32_t far = std::min<int32_t>(len - 1, p.skip + reach);
  const Pixel a = at(p.skip), b = at(far);
  p.at = {static_cast<double>(a.x), static_cast<double>(a.y)};
  double dx = p.at[0] - static_cast<double>(b.x), dy = p.at[1] - static_cast<double>(b.y);
  if (far == p.skip) {  // a piece of one pixel: from it towards the junction
    dx = g.mean_x() - p.at[0];
    dy = g.mean_y() - p.at[1];
  }
  const double norm = std::hypot(dx, dy);
  if (norm > 0.0) p.dir = {dx / norm, dy / norm};
  return p;
}

std::vector<Port> StrokeGraph::ports(const Group& g) const {
  std::vector<Port> out;
  out.reserve(g.ends.size());
  for (int32_t e : g.ends) out.push_back(port(e, g));
  return out;
}

// Each junction's reach is the stroke's half width there: thinning bends the
// pieces towards a junction over about that distance.
void StrokeGraph::measure_junctions() {
  constexpr int kRadiusCap = 64;
  groups_.assign(nodes(), Group{});
  crossings_ = detail::DisjointSets(nodes());
  for (size_t n = 0; n < nodes(); ++n) {
    Group& g = groups_[n];
    for (int32_t i : node(n)) {
      const Pixel p = pixel(i);
      g.sx += static_cast<double>(p.x);
      g.sy += static_cast<double>(p.y);
      g.count += 1.0;
      g.radius = std::max(g.radius, detail::half_width(mask_, static_cast<int>(p.y), static_cast<int>(p.x), kRadiusCap));
    }
  }
}

// Spurs: short pieces from a junction to a line end, left by thinning at the
// corners of a thick stroke. The other pieces' ends join their junctions.
void StrokeGraph::drop_spurs() {
  for (Piece& piece : pieces_) {
    if (piece.node[0] == kNil || piece.node[1] != kNil) continue;
    const double spur = std::max<double>(MIN_CHAIN_LEN - 1, std::ceil(groups_[piece.node[0]].radius));
    if (static_cast<double>(piece.size) <= spur) piece.dropped = true;
  }
  for (size_t s = 0; s < pieces_.size(); ++s) {
    const Piece& piece = pieces_[s];
    if (piece.dropped) continue;
    for (int end = 0; end < 2; ++end) {
      if (piece.node[end] != kNil) groups_[piece.node[end]].ends.push_back(static_cast<int32_t>(2 * s + end));
    }
  }
}

// A crossing of up to six lines; beyond, a tangle (noise) with no lines to
// pair through it.
constexpr size_t kMaxCrossingPorts = 12;

// Crossings: thinning splits the crossing of two strokes into two forks
// joined by a bridge, the longer the more acute the angle. Two junctions
// become one when the bridge is no longer than their two half widths, or
// when, taken as one, at least two lines run straight through from one
// junction's side to the other's (an X, not an H or two teeth of a comb).
// Shorter bridges are weighed first.
void StrokeGraph::merge_crossings(double cos_gate) {
  std::vector<int32_t> bridges;
  for (size_t s = 0; s < pieces_.size(); ++s) {
    const Piece& piece = pieces_[s];
    if (!piece.dropped && piece.node[0] != kNil && piece.node[1] != kNil) bridges.push_back(static_cast<int32_t>(s));
  }
  std::stable_sort(bridges.begin(), bridges.end(),
                   [&](int32_t a, int32_t b) { return pieces_[a].size < pieces_[b].size; });
  for (int32_t s : bridges) {
    Piece& piece = pieces_[s];
    const int32_t a = crossings_.find(piece.node[0]), b = crossings_.find(piece.node[1]);
    const bool short_bridge = static_cast<double>(piece.size) <= groups_[a].radius + groups_[b].radius + 1.0;
    if (a == b && !short_bridge) continue;  // a loop through the junction
    const size_t ports_left = groups_[a].ends.size() + (a != b ? groups_[b].ends.size() : 0) - 2;
    if (ports_left > kMaxCrossingPorts) continue;
    Group merged = groups_[a];
    merged.ends.clear();
    merged.radius = std::max(groups_[a].radius, groups_[b].radius);
    if (a != b) {
      merged.sx += groups_[b].sx;
      merged.sy += groups_[b].sy;
      merged.count += groups_[b].count;
    }
    std::vector<uint8_t> side;  // 0: a port of a, 1: of b
    for (int k = 0; k < (a != b ? 2 : 1); ++k) {
      for (int32_t e : groups_[k == 0 ? a : b].ends) {
        if (e / 2 == s) continue;
        merged.ends.push_back(e);
        side.push_back(static_cast<uint8_t>(k));
      }
    }
    bool merge = short_bridge;
    if (!merge) {
      int through = 0;
      for (const auto& [i, j] : pair_ports(ports(merged), cos_gate)) through += side[i] != side[j];
      merge = through >= 2;
    }
    if (!merge) continue;
    piece.dropped = true;
    groups_[a] = Group{};
    if (a != b) crossings_.parent[a] = b;
    groups_[b] = std::move(merged);
  }
}

// At each crossing the pieces that continue each other are paired; a paired
// end loses the bend that thinning left towards the junction, and an end
// left alone runs on to the crossing's centre (the stem of a T reaches the
// bar): its member pixel nearest the mean of its pixels.
void StrokeGraph::pair_through_crossings(double cos_gate) {
  const auto nn = static_cast<int32_t>(nodes());
  std::vector<int32_t> centre(nn, kNil);
  std::vector<double> centre_d2(nn, 0.0);
  for (int32_t n = 0; n < nn; ++n) {
    const int32_t g = crossings_.find(n);
    const double mx = groups_[g].mean_x(), my = groups_[g].mean_y();
    for (int32_t i : node(n)) {
      const Pixel p = pixel(i);
      const double d2 = (static_cast<double>(p.x) - mx) * (static_cast<double>(p.x) - mx) +
                        (static_cast<double>(p.y) - my) * (static_cast<double>(p.y) - my);
      if (centre[g] == kNil || d2 < centre_d2[g] || (d2 == centre_d2[g] && i < centre[g])) {
        centre[g] = i;
        centre_d2[g] = d2;
      }
    }
  }
  const size_t ne = 2 * pieces_.size();
  link_.assign(ne, kNil);
  trim_.assign(ne, 0);
  tip_.assign(ne, kNil);
  for (int32_t g = 0; g < nn; ++g) {
    if (crossings_.find(g) != g) continue;
    if (groups_[g].ends.empty()) {
      blobs_.push_back(centre[g]);
      continue;
    }
    if (groups_[g].ends.size() > kMaxCrossingPorts) continue;  // a tangle, left as it is
    const std::vector<Port> ps = ports(groups_[g]);
    for (const auto& [i, j] : pair_ports(ps, cos_gate)) {
      link_[ps[i].end_id()] = ps[j].end_id();
      link_[ps[j].end_id()] = ps[i].end_id();
      trim_[ps[i].end_id()] = ps[i].skip;
      trim_[ps[j].end_id()] = ps[j].skip;
    }
    for (const Port& p : ps) {
      if (link_[p.end_id()] == kNil) tip_[p.end_id()] = centre[g];
    }
  }
}

// Paths: from every free end through the pairs; what is left is closed
// (loops, and rings of paired pieces) and is opened at its first piece. Each
// path starts at whichever end comes first in row-major order, as a walk
// from the line ends of the skeleton would, and the paths come in the order
// of their starts.
std::vector<PixelChain> StrokeGraph::assemble() {
  std::vector<PixelChain> out;
  std::vector<uint8_t> used(pieces_.size(), 0);
  auto emit = [&](int32_t s, int end) {
    PixelChain path;
    if (tip_[2 * s + end] != kNil) path.push_back(pixel(tip_[2 * s + end]));
    for (;;) {
      used[s] = 1;
      const std::span<const int32_t> pp = px(pieces_[s]);
      const auto len = static_cast<int32_t>(pp.size());
      int32_t t0 = trim_[2 * s], t1 = trim_[2 * s + 1];
      if (t0 + t1 >= len) {  // every piece keeps a pixel
        t0 = std::min(t0, (len - 1) / 2);
        t1 = std::min(t1, len - 1 - t0);
      }
      if (end == 0) {
        for (int32_t k = t0; k < len - t1; ++k) path.push_back(pixel(pp[k]));
      } else {
        for (int32_t k = len - 1 - t1; k >= t0; --k) path.push_back(pixel(pp[k]));
      }
      const int32_t exit = 2 * s + (1 - end);
      const int32_t next = link_[exit];
      if (next == kNil) {
        if (tip_[exit] != kNil) path.push_back(pixel(tip_[exit]));
        break;
      }
      if (used[next / 2]) break;  // round a ring, back at its start
      s = next / 2;
      end = next % 2;
    }
    out.push_back(std::move(path));
  };
  for (size_t s = 0; s < pieces_.size(); ++s) {
    for (int end = 0; end < 2; ++end) {
      if (!pieces_[s].dropped && !used[s] && link_[2 * s + end] == kNil) emit(static_cast<int32_t>(s), end);
    }
  }
  for (size_t s = 0; s < pieces_.size(); ++s) {
    if (!pieces_[s].dropped && !used[s]) emit(static_cast<int32_t>(s), 0);
  }
  for (int32_t b : blobs_) out.push_back({pixel(b)});

  for (PixelChain& c : out) {
    if (std::tie(c.back().y, c.back().x) < std::tie(c.front().y, c.front().x)) std::reverse(c.begin(), c.end());
  }
  std::stable_sort(out.begin(), out.end(), [](const PixelChain& a, const PixelChain& b) {
    return std::tie(a.front().y, a.front().x) < std::tie(b.front().y, b.front().x);
  });
  return out;
}

}  // namespace

std::vector<PixelChain> trace_strokes(const cv::Mat& skel_uint8, const cv::Mat& mask_uint8,
                                      double max_turn_deg) {
  if (skel_uint8.type() != CV_8UC1 || mask_uint8.type() != CV_8UC1 || skel_uint8.size() != mask_uint8.size()) {
    throw ValueError("trace_strokes expects an 8-bit skeleton and an 8-bit mask of the same size");
  }
  if (skel_uint8.empty()) return {};
  StrokeGraph graph(skel_uint8, mask_uint8);
  return graph.strokes(max_turn_deg);
}

}  // namespace orvane::postprocess
