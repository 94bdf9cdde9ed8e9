#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

namespace {

// b - a, rounded once to a double: two coordinates can lie further apart
// than a 64-bit integer holds.
double difference(int64_t b, int64_t a) {
  return b >= a ? static_cast<double>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a))
                : -static_cast<double>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

std::array<double, 2> endpoint_tangent(const PixelChain& chain, bool at_tail, int64_t k) {
  if (k < 0) throw ValueError("endpoint_tangent: k must be at least 0, got " + std::to_string(k));
  const int64_t n = static_cast<int64_t>(chain.size());
  if (n < 2) return {0.0, 0.0};
  const Pixel& end = at_tail ? chain[n - 1] : chain[0];
  // Reference point k steps inside the chain, clamped to its far end.
  const int64_t ref_i = at_tail ? std::max<int64_t>(0, n - 1 - k) : std::min<int64_t>(n - 1, k);
  const Pixel& ref = chain[ref_i];
  const double dx = difference(end.x, ref.x);
  const double dy = difference(end.y, ref.y);
  const double norm = std::sqrt(dx * dx + dy * dy);
  if (norm == 0.0) return {0.0, 0.0};
  return {dx / norm, dy / norm};
}

namespace {

struct JoinCandidate {
  double cost;
  double distance;
  int64_t a;
  int64_t b;
  bool operator<(const JoinCandidate& o) const {
    return std::tie(cost, distance, a, b) < std::tie(o.cost, o.distance, o.a, o.b);
  }
};

// The joinable endpoints by grid cell: the cell of (x, y) is (floor(x /
// cell), floor(y / cell)), kept as doubles so that huge quotients cannot
// overflow; every pair within the cell side lies in neighbouring cells.
// Where the cells are small integers over a small range (any map's
// endpoints), they are numbered column by column and the endpoints sorted
// by number, so that the 3 x 3 cells around one are three runs; otherwise
// the endpoints are sorted by cell and the runs found by binary search.
class EndpointGrid {
 public:
  // An endpoint with what judging a join to it reads: its position,
  // direction and crossing (-1 for none).
  struct Entry {
    double x, y, tx, ty;
    int64_t e;
    int32_t crossing;
  };

  EndpointGrid(const std::vector<std::array<double, 2>>& pts, const std::vector<std::array<double, 2>>& tan,
               const std::vector<int32_t>* crossing, const std::vector<int64_t>& endpoints, double cell)
      : pts_(pts), tan_(tan), crossing_(crossing), cell_(cell) {
    constexpr double kSmall = 1 << 30;
    bool small = true;
    double lo[2] = {0, 0}, hi[2] = {0, 0};
    for (size_t j = 0; j < endpoints.size(); ++j) {
      const auto k = key(endpoints[j]);
      small = small && std::abs(k[0]) <= kSmall && std::abs(k[1]) <= kSmall;
      for (int d = 0; d < 2; ++d) {
        lo[d] = j == 0 ? k[d] : std::min(lo[d], k[d]);
        hi[d] = j == 0 ? k[d] : std::max(hi[d], k[d]);
      }
    }
    if (small) {
      lo_x_ = static_cast<int64_t>(lo[0]);
      lo_y_ = static_cast<int64_t>(lo[1]);
      nx_ = static_cast<int64_t>(hi[0]) - lo_x_ + 1;
      ny_ = static_cast<int64_t>(hi[1]) - lo_y_ + 1;
      small = nx_ * ny_ <= 4 * static_cast<int64_t>(endpoints.size()) + 1024;
    }
    dense_ = small;
    entries_.resize(endpoints.size());
    if (dense_) {
      // Counting sort by cell number.
      start_.assign(static_cast<size_t>(nx_ * ny_) + 1, 0);
      std::vector<int64_t> number(endpoints.size());
      for (size_t j = 0; j < endpoints.size(); ++j) {
        const auto k = key(endpoints[j]);
        number[j] = (static_cast<int64_t>(k[0]) - lo_x_) * ny_ + (static_cast<int64_t>(k[1]) - lo_y_);
        ++start_[number[j] + 1];
      }
      for (size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
      std::vector<size_t> fill(start_.begin(), start_.end() - 1);
      for (size_t j = 0; j < endpoints.size(); ++j) entries_[fill[number[j]]++] = entry(endpoints[j]);
    } else {
      keys_.resize(endpoints.size());
      std::vector<size_t> order(endpoints.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::vector<std::array<double, 2>> k(endpoints.size());
      for (size_t j = 0; j < endpoints.size(); ++j) k[j] = key(endpoints[j]);
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return k[a] < k[b]; });
      for (size_t j = 0; j < order.size(); ++j) {
        entries_[j] = entry(endpoints[order[j]]);
        keys_[j] = k[order[j]];
      }
    }
  }

  // The endpoints in the 3 x 3 cells around endpoint e's cell, each cell
  // once (very large keys can make neighbouring keys equal), as up to three
  // runs [first, last) of entries: one per column of cells. Returns the
  // number of runs.
  int around(int64_t e, std::array<std::pair<const Entry*, const Entry*>, 3>& runs) const {
    const auto [kx, ky] = key(e);
    int n = 0;
    if (dense_) {
      const int64_t cx = static_cast<int64_t>(kx) - lo_x_, cy = static_cast<int64_t>(ky) - lo_y_;
      const int64_t y0 = std::max<int64_t>(cy - 1, 0), y1 = std::min<int64_t>(cy + 1, ny_ - 1);
      for (int64_t gx = std::max<int64_t>(cx - 1, 0); gx <= std::min<int64_t>(cx + 1, nx_ - 1); ++gx) {
        runs[n++] = {entries_.data() + start_[gx * ny_ + y0], entries_.data() + start_[gx * ny_ + y1 + 1]};
      }
      return n;
    }
    // The keys from ky - 1 to ky + 1 are those cells' keys, and only those.
    double columns[3];
    int m = 0;
    for (double gx : {kx - 1, kx, kx + 1}) {
      if (std::find(columns, columns + m, gx) == columns + m) columns[m++] = gx;
    }
    for (int c = 0; c < m; ++c) {
      const std::array<double, 2> first{columns[c], ky - 1}, last{columns[c], ky + 1};
      const auto from = std::lower_bound(keys_.begin(), keys_.end(), first);
      const auto to = std::upper_bound(from, keys_.end(), last);
      runs[n++] = {entries_.data() + (from - keys_.begin()), entries_.data() + (to - keys_.begin())};
    }
    return n;
  }

  // Every endpoint, cell by cell.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::array<double, 2> key(int64_t e) const { return {std::floor(pts_[e][0] / cell_), std::floor(pts_[e][1] / cell_)}; }
  Entry entry(int64_t e) const {
    return {pts_[e][0], pts_[e][1], tan_[e][0], tan_[e][1], e, crossing_ ? (*crossing_)[e] : -1};
  }

  const std::vector<std::array<double, 2>>& pts_;
  const std::vector<std::array<double, 2>>& tan_;
  const std::vector<int32_t>* crossing_;
  double cell_;
  bool dense_ = false;
  int64_t lo_x_ = 0, lo_y_ = 0, nx_ = 0, ny_ = 0;
  std::vector<Entry> entries_;
  std::vector<size_t> start_;                 // dense: cell number -> first entry
  std::vector<std::array<double, 2>> keys_;  // otherwise: each entry's cell
};

}  // namespace

namespace {

std::vector<PixelChain> stitch(const std::vector<PixelChain>& chains, const std::vector<int32_t>* crossing,
                               double gap_bridge, double max_turn_deg) {
  // A gap that is no number is refused whatever the chains: it says
  // neither "off" nor how far a join may reach.
  if (std::isnan(gap_bridge)) throw ValueError("stitch_chains: gap_bridge must be a number, got " + pytext::float_str(gap_bridge));
  const int64_t n = static_cast<int64_t>(chains.size());
  if (gap_bridge <= 0 || n < 2) return chains;
  for (int64_t i = 0; i < n; ++i) {
    if (chains[i].empty()) {
      throw IndexError("stitch_chains: chain " + std::to_string(i) + " has no points");
    }
  }

  // Endpoint tables: row 2i is the head of chain i, row 2i + 1 its tail.
  std::vector<std::array<double, 2>> pts(2 * n), tan(2 * n);
  std::vector<int64_t> joinable;
  for (int64_t i = 0; i < n; ++i) {
    const PixelChain& c = chains[i];
    pts[2 * i] = {static_cast<double>(c.front().x), static_cast<double>(c.front().y)};
    pts[2 * i + 1] = {static_cast<double>(c.back().x), static_cast<double>(c.back().y)};
    tan[2 * i] = endpoint_tangent(c, false);
    tan[2 * i + 1] = endpoint_tangent(c, true);
    if (c.size() >= 2) {
      joinable.push_back(2 * i);
      joinable.push_back(2 * i + 1);
    }
  }

  const double cos_gate = std::cos(max_turn_deg * std::numbers::pi / 180.0);
  // A cosine of at least this much is positive whatever the rounding.
  const bool sharp_gate = cos_gate > 1e-6;

  // Grid with the gap as its cell side: every pair within the gap lies in
  // neighbouring cells.
  const double cell = gap_bridge;
  const EndpointGrid grid(pts, tan, crossing, joinable, cell);
  const double gap2 = cell * cell;

  // Candidates: every joinable endpoint keeps its kMaxCandidates best
  // partners (by cost, distance, then the lower pair). Wherever no endpoint
  // has more, that is every pair within the gap and the gate; on a dense map
  // (noise, stipple), where every end sees hundreds, it bounds the list.
  constexpr size_t kMaxCandidates = 4;
  std::vector<JoinCandidate> cands, mine;
  std::vector<const EndpointGrid::Entry*> near;
  // Endpoints in the grid's order, so that one after another reads the same
  // cells; each endpoint's candidates do not depend on the order.
  for (const EndpointGrid::Entry& self : grid.entries()) {
    const int64_t a = self.e;
    const std::array<double, 2>& pa = pts[a];
    const std::array<double, 2>& ta = tan[a];
    const int32_t cross = crossing ? (*crossing)[a] : -1;
    std::array<std::pair<const EndpointGrid::Entry*, const EndpointGrid::Entry*>, 3> runs;
    const int nruns = grid.around(a, runs);
    size_t total = 0;
    for (int r = 0; r < nruns; ++r) total += static_cast<size_t>(runs[r].second - runs[r].first);
    if (near.size() < total) near.resize(total);
    // The ends within the gap, of another chain, not stopping at the same
    // crossing as a. With a gate under 90 degrees, a pair where an end faces
    // away from the other (or has no direction) fails it, and is passed
    // over here (whichever end is the lower, the products only change sign).
    size_t n = 0;
    for (int r = 0; r < nruns; ++r) {
      for (const EndpointGrid::Entry* c = runs[r].first; c != runs[r].second; ++c) {
        const double ddx = c->x - pa[0], ddy = c->y - pa[1];
        const bool facing = (ta[0] * ddx + ta[1] * ddy > 0) & (c->tx * ddx + c->ty * ddy < 0);
        near[n] = c;
        n += (ddx * ddx + ddy * ddy <= gap2) & (c->e / 2 != a / 2) & (cross < 0 || cross != c->crossing) &
             (!sharp_gate || facing || (ddx == 0 && ddy == 0));
      }
    }
    mine.clear();
    for (size_t j = 0; j < n; ++j) {
      const EndpointGrid::Entry& c = *near[j];
      const std::array<double, 2> pc{c.x, c.y}, tc{c.tx, c.ty};
      // The pair as (lower, higher) endpoint, computed the same way from
      // either end.
      const bool a_first = a < c.e;
      const detail::JoinFit fit = a_first ? detail::join_fit(pa, ta, pc, tc) : detail::join_fit(pc, tc, pa, ta);
      if (!fit.within(cos_gate)) continue;
      mine.push_back({fit.cost(), fit.dist, std::min(a, c.e), std::max(a, c.e)});
    }
    if (mine.size() > kMaxCandidates) {
      std::nth_element(mine.begin(), mine.begin() + kMaxCandidates, mine.end());
      mine.resize(kMaxCandidates);
    }
    cands.insert(cands.end(), mine.begin(), mine.end());
  }
  // A pair kept by both its ends comes twice, computed alike.
  std::sort(cands.begin(), cands.end());
  cands.erase(std::unique(cands.begin(), cands.end(),
                          [](const JoinCandidate& x, const JoinCandidate& y) { return x.a == y.a && x.b == y.b; }),
              cands.end());

  // Greedy joins, best aligned first; a join between chains that are already
  // connected would close a loop and is refused.
  std::vector<int64_t> parent(n);
  for (int64_t i = 0; i < n; ++i) parent[i] = i;
  auto find = [&](int64_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  std::vector<uint8_t> consumed(2 * n, 0);
  std::vector<int64_t> join_of(2 * n, -1);
  for (const JoinCandidate& c : cands) {
    if (consumed[c.a] || consumed[c.b]) continue;
    const int64_t ra = find(c.a / 2), rb = find(c.b / 2);
    if (ra == rb) continue;
    consumed[c.a] = consumed[c.b] = 1;
    join_of[c.a] = c.b;
    join_of[c.b] = c.a;
    parent[ra] = rb;
  }

  // Assembly: each group of joined chains is walked from its lower-numbered
  // free end.
  std::vector<PixelChain> out;
  std::vector<uint8_t> used(n, 0);
  for (int64_t start = 0; start < 2 * n; ++start) {
    if (join_of[start] >= 0 || used[start / 2]) continue;
    size_t length = 0;
    for (int64_t cur = start;;) {
      length += chains[cur / 2].size();
      const int64_t exit = cur ^ 1;
      if (join_of[exit] < 0) break;
      cur = join_of[exit];
    }
    PixelChain path;
    path.reserve(length);
    int64_t cur = start;
    for (;;) {
      const int64_t i = cur / 2;
      used[i] = 1;
      const PixelChain& c = chains[i];
      int64_t exit;
      if (cur % 2 == 0) {
        path.insert(path.end(), c.begin(), c.end());
        exit = 2 * i + 1;
      } else {
        path.insert(path.end(), c.rbegin(), c.rend());
        exit = 2 * i;
      }
      if (join_of[exit] < 0) break;
      cur = join_of[exit];
    }
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

std::vector<PixelChain> stitch_chains(const std::vector<PixelChain>& chains, double gap_bridge,
                                      double max_turn_deg) {
  return stitch(chains, nullptr, gap_bridge, max_turn_deg);
}

std::vector<PixelChain> detail::stitch_chains(const std::vector<PixelChain>& chains,
                                              const std::vector<int32_t>& crossing, double gap_bridge,
                                              double max_turn_deg) {
  return stitch(chains, &crossing, gap_bridge, max_turn_deg);
}

}  // namespace orvane::postprocess
