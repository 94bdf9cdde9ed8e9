#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

std::array<double, 2> endpoint_tangent(const PixelChain& chain, bool at_tail, int64_t k) {
  const int64_t n = static_cast<int64_t>(chain.size());
  if (n < 2) return {0.0, 0.0};
  const Pixel& end = at_tail ? chain[n - 1] : chain[0];
  // Reference point k steps inside the chain, clamped to its far end.
  const int64_t ref_i = at_tail ? std::max<int64_t>(0, n - 1 - k) : std::min<int64_t>(n - 1, k);
  const Pixel& ref = chain[ref_i];
  const double dx = static_cast<double>(end.x - ref.x);
  const double dy = static_cast<double>(end.y - ref.y);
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

struct CellHash {
  size_t operator()(const std::pair<double, double>& k) const {
    const size_t h1 = std::hash<double>{}(k.first);
    const size_t h2 = std::hash<double>{}(k.second);
    return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
  }
};

}  // namespace

namespace {

std::vector<PixelChain> stitch(const std::vector<PixelChain>& chains, const std::vector<int32_t>* crossing,
                               double gap_bridge, double max_turn_deg) {
  const int64_t n = static_cast<int64_t>(chains.size());
  if (gap_bridge <= 0 || n < 2) return chains;
  if (std::isnan(gap_bridge)) throw ValueError("cannot convert float NaN to integer");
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

  // Grid with the gap as its cell side: every pair within the gap lies in
  // neighbouring cells. Keys stay doubles so huge quotients cannot overflow.
  const double cell = gap_bridge;
  auto key_of = [&](int64_t e) {
    return std::make_pair(std::floor(pts[e][0] / cell), std::floor(pts[e][1] / cell));
  };
  // Each cell lists its endpoints with their positions, read in one sweep.
  struct Cached {
    double x, y;
    int64_t e;
  };
  std::unordered_map<std::pair<double, double>, std::vector<Cached>, CellHash> grid;
  for (int64_t e : joinable) grid[key_of(e)].push_back({pts[e][0], pts[e][1], e});
  const double gap2 = cell * cell;

  // Candidates: every joinable endpoint keeps its kMaxCandidates best
  // partners (by cost, distance, then the lower pair). Wherever no endpoint
  // has more, that is every pair within the gap and the gate; on a dense map
  // (noise, stipple), where every end sees hundreds, it bounds the list.
  constexpr size_t kMaxCandidates = 4;
  std::vector<JoinCandidate> cands, mine;
  std::vector<std::pair<double, double>> cells;
  for (int64_t a : joinable) {
    const double ax = pts[a][0], ay = pts[a][1];
    const auto [acx, acy] = key_of(a);
    // The 3 x 3 cells around a's cell, each once (very large keys can make
    // neighbouring keys equal).
    cells.clear();
    for (double gx : {acx - 1, acx, acx + 1}) {
      for (double gy : {acy - 1, acy, acy + 1}) {
        const std::pair<double, double> k{gx, gy};
        if (std::find(cells.begin(), cells.end(), k) == cells.end()) cells.push_back(k);
      }
    }
    mine.clear();
    for (const auto& k : cells) {
      auto it = grid.find(k);
      if (it == grid.end()) continue;
      for (const Cached& c : it->second) {
        const int64_t other = c.e;
        const double ddx = c.x - ax, ddy = c.y - ay;
        if (ddx * ddx + ddy * ddy > gap2 || other / 2 == a / 2) continue;
        if (crossing && (*crossing)[a] >= 0 && (*crossing)[a] == (*crossing)[other]) continue;
        // The pair as (lower, higher) endpoint, computed the same way from
        // either end.
        const int64_t lo = std::min(a, other), hi = std::max(a, other);
        const detail::JoinFit fit = detail::join_fit(pts[lo], tan[lo], pts[hi], tan[hi]);
        if (!fit.within(cos_gate)) continue;
        mine.push_back({fit.cost(), fit.dist, lo, hi});
      }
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
    PixelChain path;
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
