// The polyline decoder's quality harness: synthetic probability maps in
// families, each with the strokes painted on it, and the judge that says
// whether a decoder's lines are right for a map. Nothing here knows a
// decoder: it is a function from a map to lines (polyline_harness_main.h runs
// one over every map), so that today's decoder and an earlier one from the
// history are judged by the same code.
//
// Maps: single-channel 32-bit float, zeros with strokes painted as
// round-capped bands at 0.9 (the pixels whose centres lie within w/2 of the
// stroke's centreline), unless the family says otherwise. Every map and
// every random choice comes from fixed seeds: a run is repeatable.
//
// Judging (judge() below). A map is right when:
//   - it has as many lines as true strokes, and the lines and strokes pair
//     up one to one so that, for each pair,
//       * every point along the line (its vertices and the segments between,
//         every half pixel) lies within w/2 + 3 px of the stroke's
//         centreline: no line wanders across empty space or onto another
//         stroke;
//       * an open stroke: the line's two ends lie within 2 + w/2 + 1 px of
//         the stroke's two ends, either way round (a stroke leaving the image
//         ends where its centreline does: its ends are clipped to the image);
//       * a closed stroke (a circle, an ellipse, a ring): the line covers at
//         least 90 % of it, a centreline point counting as covered within
//         w/2 + 2 px of the line;
//     where w is the stroke's painted width (its widest, for a taper);
//   - or, for the families judged by cover (ragged, touching): between a
//     least and a most number of lines, every point along every line within
//     w/2 + 3 px of some stroke's centreline, and each stroke covered to
//     90 % by the lines together.
//
// Families: maps, what is painted, what is right ("1/stroke": one line per
// stroke by the rule above; "cover": judged by cover). Widths w in px;
// jittered copies vary angles, positions and lengths around each case.
// | family            | maps | scene                                                          | right            |
// |-------------------|------|----------------------------------------------------------------|------------------|
// | tee               | 180  | a bar and a stem from its centreline, w 1-9, 4 orientations,   | 1/stroke: 2      |
// |                   |      | each square and at 4 rotations within 40 deg                   |                  |
// | crosses           | 147  | two strokes crossing at 20-90 deg (7 angles, 3 copies each),   | 1/stroke: 2      |
// |                   |      | w 1-13, arms reaching well past the overlap                    |                  |
// | x3-x4             | 18   | 3 or 4 strokes through one point, evenly spread, w 3-7         | 1/stroke         |
// | y-forks           | 96   | three arms from one point, 120/120/120 or skewed (at most 135  | 1/stroke: 3      |
// |                   |      | deg between two arms), w 1-9                                   |                  |
// | branches          | 45   | a straight line and a branch leaving it at 30-80 deg, w 3-7    | 1/stroke: 2      |
// | combs             | 40   | a spine and 4-5 teeth from it, 2-10 px apart in the mask, w 3-9 | 1/stroke        |
// | ladders           | 24   | two rails past two end posts, the posts past the rails, w 3-7  | 1/stroke: 4      |
// | overhang          | 48   | a stroke ending w to 3w past a crossing stroke (65-115 deg),   | 1/stroke: 2, end |
// |                   |      | w 3-7                                                          | slack 0: 2 + w/2 |
// | both-overhanging  | 48   | two strokes each ending w to 3w past the other, w 3-7          | 1/stroke: 2      |
// | gap-near-crossing | 27   | a stroke with a 3-7 px gap cut 4-11 px past a crossing stroke  | 1/stroke: 2      |
// |                   |      | (the truth: the whole stroke), w 3-7                           |                  |
// | touching          | 48   | two parallel strokes at 30-60 deg (and turned by right         | cover: 1-2 lines |
// |                   |      | angles), w 2-4, whose pixels touch only at their corners       |                  |
// | ragged            | 160  | a sine (130) or ring (30) drawn w 5-9 with cv::polylines,      | cover: 1-2 lines |
// |                   |      | blurred (sigma 2.5 w/7), peak 0.85, speckled with noise,       |                  |
// |                   |      | clipped to 0-1                                                 |                  |
// | curves            | 25   | arcs, circles, ellipses, sines, spirals, w 3-9                 | 1/stroke: 1      |
// | diagonals-45      | 42   | straight strokes at 45 deg and within 3 of it, w 2-12          | 1/stroke: 1      |
// | blurred           | 30   | a line, T, cross, Y or arc, w 3-7, blurred sigma 1-2.5 and     | 1/stroke         |
// |                   |      | scaled to a peak of 0.9                                        |                  |
// | tee-short-stem    | 15   | a T whose stem is 1.5-4 widths long, w 5-9                     | 1/stroke: 2      |
// | rings             | 9    | two rings overlapping by 30-70 % of their diameter, w 5-7      | 1/stroke: 2      |
// | random-scenes     | 40   | 3-8 random lines and arcs, w 3-7, 200 x 200, crossing at 25    | 1/stroke         |
// |                   |      | deg or more, no end on or beside another stroke                |                  |
// | posts-connector   | 9    | two posts, a connector between them level to 12 deg, w 1-5     | 1/stroke: 3      |
// | edge-leaving      | 12   | a stroke leaving the image at one end, across it, or leaving   | 1/stroke         |
// |                   |      | it while crossing another, w 3-9                               |                  |
// | close-parallels   | 10   | two parallel strokes 2-4 px apart, half of them crossed by a   | 1/stroke         |
// |                   |      | third, w 3-7                                                   |                  |
// | shallow-crossings | 10   | two strokes crossing at 10-18 deg, w 1-4                       | 1/stroke: 2      |
// | stars             | 8    | 5 or 6 strokes through one point, w 1-3                        | 1/stroke         |
// | zigzags           | 8    | one stroke of 3-6 legs turning by 60-120 deg, w 3-7            | 1/stroke: 1      |
// | dashes            | 8    | a straight or gently curved stroke cut into dashes 4-8 px      | 1/stroke: 1,     |
// |                   |      | apart (the truth: first dash to last), w 3-5                   | bridged          |
// | hatching-crossed  | 8    | 4-6 parallel strokes and one crossing them all, w 3-5          | 1/stroke         |
// | tapers            | 8    | a straight or curved stroke narrowing from 7-12 to 1-4 px      | 1/stroke: 1      |
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace polyline_harness {

using Pt = cv::Point2d;
// A decoded polyline: its points in order, x the column, y the row.
using Line = std::vector<Pt>;
using Lines = std::vector<Line>;
// A decoder: the lines of a single-channel float map (read, not changed).
using Decoder = std::function<Lines(const cv::Mat& map)>;

// A painted stroke and its truth: the centreline through `centre` (closed
// back to its first point when `closed`), `width` px wide; a taper narrows or
// widens linearly along it to `end_width` at its last point.
struct Stroke {
  std::vector<Pt> centre;
  double width = 5;
  bool closed = false;
  double end_width = 0;  // 0: the same width all along

  double widest() const { return std::max(width, end_width); }
};

// How a family's maps are judged (see the top of the file).
struct Rule {
  bool cover = false;      // judged by cover, not one line per stroke
  int min_lines = 1;       // cover: the fewest lines that are right
  int max_lines = 2;       // cover: the most
  double end_slack = 1.0;  // px allowed at an end beyond 2 + w/2
};

struct Scene {
  std::string family;
  std::string name;  // unique over the harness
  int rows = 160, cols = 160;
  std::vector<Stroke> strokes;
  Rule rule;
  // Draws the map on zeros; unset, the strokes are painted at 0.9.
  std::function<void(cv::Mat&)> draw;
};

// ---- Geometry ----------------------------------------------------------------

inline double distance_to_segment(Pt p, Pt a, Pt b) {
  const Pt d = b - a;
  const double len2 = d.dot(d);
  const double t = len2 > 0 ? std::clamp((p - a).dot(d) / len2, 0.0, 1.0) : 0.0;
  return cv::norm(p - (a + t * d));
}

inline double distance_to_polyline(Pt p, const std::vector<Pt>& v, bool closed) {
  if (v.empty()) return 1e9;
  if (v.size() == 1) return cv::norm(p - v[0]);
  double best = 1e9;
  for (size_t i = 0; i + 1 < v.size(); ++i) best = std::min(best, distance_to_segment(p, v[i], v[i + 1]));
  if (closed) best = std::min(best, distance_to_segment(p, v.back(), v.front()));
  return best;
}

// Points along a polyline no more than `step` apart, vertices included.
inline std::vector<Pt> along(const std::vector<Pt>& v, bool closed, double step) {
  std::vector<Pt> out;
  if (v.empty()) return out;
  const size_t n = v.size(), segments = closed && n > 2 ? n : n - 1;
  out.push_back(v[0]);
  for (size_t i = 0; i < segments; ++i) {
    const Pt a = v[i], b = v[(i + 1) % n];
    const int k = std::max(1, static_cast<int>(std::ceil(cv::norm(b - a) / step)));
    for (int j = 1; j <= k; ++j) out.push_back(a + (b - a) * (static_cast<double>(j) / k));
  }
  return out;
}

inline Pt polar(Pt c, double deg, double r) {
  const double t = deg * std::numbers::pi / 180;
  return c + r * Pt(std::cos(t), std::sin(t));
}

inline Pt turned(Pt p, double deg, Pt c) {
  const double t = deg * std::numbers::pi / 180, cs = std::cos(t), sn = std::sin(t);
  const Pt d = p - c;
  return c + Pt(d.x * cs - d.y * sn, d.x * sn + d.y * cs);
}

// The strokes turned by `deg` about `c`.
inline std::vector<Stroke> turned(std::vector<Stroke> strokes, double deg, Pt c) {
  for (Stroke& s : strokes)
    for (Pt& p : s.centre) p = turned(p, deg, c);
  return strokes;
}

inline Stroke band(Pt a, Pt b, double width) { return Stroke{{a, b}, width}; }

// The centreline of an arc about `c`, from `from` degrees through `sweep`.
inline std::vector<Pt> arc(Pt c, double rx, double ry, double from, double sweep, double tilt = 0) {
  std::vector<Pt> out;
  const int k = std::max(8, static_cast<int>(std::ceil(std::abs(sweep) * std::max(rx, ry) / 90)));  // ~1.5 px steps
  for (int i = 0; i <= k; ++i) {
    const double t = (from + sweep * i / k) * std::numbers::pi / 180;
    out.push_back(turned(c + Pt(rx * std::cos(t), ry * std::sin(t)), tilt, c));
  }
  return out;
}

// ---- Painting ----------------------------------------------------------------

// Sets the pixels within the stroke's half width of its centreline to
// `value` (round caps and joints).
inline void paint(cv::Mat& m, const Stroke& s, float value = 0.9f) {
  const std::vector<Pt>& c = s.centre;
  const size_t n = c.size();
  if (n == 0) return;
  std::vector<double> at(n, 0.0);  // length along the centreline, for a taper
  for (size_t i = 1; i < n; ++i) at[i] = at[i - 1] + cv::norm(c[i] - c[i - 1]);
  const bool closed = s.closed && n > 2;
  const double total = closed ? at.back() + cv::norm(c.front() - c.back()) : at.back();
  auto radius = [&](double pos) {
    const double w = s.end_width > 0 && total > 0 ? s.width + (s.end_width - s.width) * pos / total : s.width;
    return w / 2;
  };
  const size_t segments = n == 1 ? 1 : (closed ? n : n - 1);
  for (size_t i = 0; i < segments; ++i) {
    const Pt a = c[i], b = n == 1 ? c[0] : c[(i + 1) % n];
    const double ra = radius(at[i]), rb = radius(i + 1 < n ? at[i + 1] : total), r = std::max(ra, rb);
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - r)));
    const int x1 = std::min(m.cols - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + r)));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - r)));
    const int y1 = std::min(m.rows - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + r)));
    const Pt d = b - a;
    const double len2 = d.dot(d);
    for (int y = y0; y <= y1; ++y) {
      float* row = m.ptr<float>(y);
      for (int x = x0; x <= x1; ++x) {
        const Pt p(x, y);
        const double t = len2 > 0 ? std::clamp((p - a).dot(d) / len2, 0.0, 1.0) : 0.0;
        if (cv::norm(p - (a + t * d)) <= ra + t * (rb - ra)) row[x] = value;
      }
    }
  }
}

// The scene's map: its own drawing, or its strokes at 0.9 on zeros.
inline cv::Mat render(const Scene& s) {
  cv::Mat m = cv::Mat::zeros(s.rows, s.cols, CV_32F);
  if (s.draw) {
    s.draw(m);
  } else {
    for (const Stroke& st : s.strokes) paint(m, st);
  }
  return m;
}

// ---- Judging -------------------------------------------------------------------

constexpr double kCovered = 0.9;  // share of a stroke its line(s) must cover
constexpr double kStep = 0.5;     // px between the points judged along a line

inline double end_tolerance(const Stroke& s, const Rule& r) { return 2 + s.widest() / 2 + r.end_slack; }
inline double stray_tolerance(const Stroke& s) { return s.widest() / 2 + 3; }
inline double near_distance(const Stroke& s) { return s.widest() / 2 + 2; }

// The part of a stroke's centreline inside the image, as points every
// quarter pixel (the strokes of the harness leave the image at most once at
// each end, so it is one piece).
inline std::vector<Pt> visible(const Stroke& s, int rows, int cols) {
  std::vector<Pt> out;
  for (const Pt& p : along(s.centre, s.closed, 0.25))
    if (p.x >= 0 && p.y >= 0 && p.x <= cols - 1 && p.y <= rows - 1) out.push_back(p);
  return out;
}

// The share of `points` within `near` of some line.
inline double covered(const std::vector<Pt>& points, const Lines& lines, double near) {
  if (points.empty()) return 1.0;
  size_t n = 0;
  for (const Pt& p : points) {
    for (const Line& l : lines) {
      if (distance_to_polyline(p, l, false) <= near) {
        ++n;
        break;
      }
    }
  }
  return static_cast<double>(n) / static_cast<double>(points.size());
}

// How one line answers one stroke.
struct Fit {
  double ends = 0;   // open stroke: the larger end distance, the line taken the better way round
  double stray = 0;  // the farthest point along the line from the stroke's centreline
  double cover = 0;  // closed stroke: the share of it the line covers
  bool ok = false;
};

inline Fit fit(const Stroke& s, const std::vector<Pt>& shown, const Line& line, const std::vector<Pt>& line_points,
               const Rule& rule) {
  Fit f;
  if (line.empty()) {
    f.ends = f.stray = 1e9;
    return f;
  }
  for (const Pt& p : line_points) f.stray = std::max(f.stray, distance_to_polyline(p, s.centre, s.closed));
  if (s.closed) {
    f.cover = covered(shown, {line}, near_distance(s));
    f.ok = f.stray <= stray_tolerance(s) && f.cover >= kCovered;
  } else {
    const Pt a = shown.empty() ? s.centre.front() : shown.front(), b = shown.empty() ? s.centre.back() : shown.back();
    const Pt p = line.front(), q = line.back();
    f.ends = std::min(std::max(cv::norm(p - a), cv::norm(q - b)), std::max(cv::norm(p - b), cv::norm(q - a)));
    f.ok = f.stray <= stray_tolerance(s) && f.ends <= end_tolerance(s, rule);
  }
  return f;
}

template <typename... A>
std::string text(const char* format, A... a) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, a...);
  return buf;
}

inline std::string describe(const Stroke& s, size_t i) {
  const Pt a = s.centre.front(), b = s.centre.back();
  if (s.closed) return text("stroke %zu (closed, from %.0f,%.0f, w%g)", i, a.x, a.y, s.widest());
  return text("stroke %zu (%.0f,%.0f to %.0f,%.0f, w%g)", i, a.x, a.y, b.x, b.y, s.widest());
}

// Kuhn's augmenting path: stroke i takes a line, moving others along.
inline bool take_line(size_t i, const std::vector<std::vector<Fit>>& fits, std::vector<int>& stroke_of,
                      std::vector<char>& tried) {
  for (size_t j = 0; j < stroke_of.size(); ++j) {
    if (!fits[i][j].ok || tried[j]) continue;
    tried[j] = 1;
    if (stroke_of[j] < 0 || take_line(static_cast<size_t>(stroke_of[j]), fits, stroke_of, tried)) {
      stroke_of[j] = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

struct Verdict {
  bool right = false;
  std::string why;  // what is wrong, for a wrong map
};

// Whether `lines` are right for `s` (see the top of the file).
inline Verdict judge(const Scene& s, const Lines& lines) {
  const size_t ns = s.strokes.size(), nl = lines.size();
  std::vector<std::vector<Pt>> shown(ns), points(nl);
  for (size_t i = 0; i < ns; ++i) shown[i] = visible(s.strokes[i], s.rows, s.cols);
  for (size_t j = 0; j < nl; ++j) points[j] = along(lines[j], false, kStep);

  if (s.rule.cover) {
    if (static_cast<int>(nl) < s.rule.min_lines || static_cast<int>(nl) > s.rule.max_lines)
      return {false, text("%zu lines (right: %d to %d)", nl, s.rule.min_lines, s.rule.max_lines)};
    for (size_t j = 0; j < nl; ++j) {
      double worst = 0;  // how far past its tolerance the point farthest from every stroke lies
      Pt at;
      for (const Pt& p : points[j]) {
        double past = 1e9;
        for (const Stroke& st : s.strokes)
          past = std::min(past, distance_to_polyline(p, st.centre, st.closed) - stray_tolerance(st));
        if (past > worst) worst = past, at = p;
      }
      if (worst > 0)
        return {false, text("line %zu strays %.1f px past the allowed distance from every stroke at %.0f,%.0f", j,
                            worst, at.x, at.y)};
    }
    for (size_t i = 0; i < ns; ++i) {
      const double c = covered(shown[i], lines, near_distance(s.strokes[i]));
      if (c < kCovered)
        return {false,
                text("%s covered %.0f%% (right: %.0f%%)", describe(s.strokes[i], i).c_str(), 100 * c, 100 * kCovered)};
    }
    return {true, ""};
  }

  if (nl != ns) return {false, text("%zu lines for %zu strokes", nl, ns)};
  std::vector<std::vector<Fit>> fits(ns, std::vector<Fit>(nl));
  for (size_t i = 0; i < ns; ++i)
    for (size_t j = 0; j < nl; ++j) fits[i][j] = fit(s.strokes[i], shown[i], lines[j], points[j], s.rule);
  std::vector<int> stroke_of(nl, -1);
  std::vector<size_t> alone;
  for (size_t i = 0; i < ns; ++i) {
    std::vector<char> tried(nl, 0);
    if (!take_line(i, fits, stroke_of, tried)) alone.push_back(i);
  }
  if (alone.empty()) return {true, ""};
  // The first stroke without a line, and the line that comes nearest to
  // answering it, by the larger of its figures over their tolerances.
  const size_t i = alone.front();
  const Stroke& st = s.strokes[i];
  size_t best = 0;
  double best_score = 1e18;
  for (size_t j = 0; j < nl; ++j) {
    const Fit& f = fits[i][j];
    const double score = std::max(f.stray / stray_tolerance(st),
                                  st.closed ? kCovered / std::max(f.cover, 1e-6) : f.ends / end_tolerance(st, s.rule));
    if (score < best_score) best_score = score, best = j;
  }
  const Fit& f = fits[i][best];
  std::string why = text("%zu of %zu strokes without a line of their own; %s: nearest is line %zu, ", alone.size(), ns,
                         describe(st, i).c_str(), best);
  if (st.closed) why += text("covering %.0f%% (right: %.0f%%)", 100 * f.cover, 100 * kCovered);
  else why += text("ends %.1f px off (right: %.1f)", f.ends, end_tolerance(st, s.rule));
  why += text(", straying %.1f px (right: %.1f)", f.stray, stray_tolerance(st));
  return {false, why};
}

// ---- Families --------------------------------------------------------------------

struct Family {
  const char* name;
  std::vector<Scene> (*build)();
};

inline Scene scene(const char* family, std::string name, int side, std::vector<Stroke> strokes, Rule rule = {}) {
  Scene s;
  s.family = family;
  s.name = std::string(family) + " " + std::move(name);
  s.rows = s.cols = side;
  s.strokes = std::move(strokes);
  s.rule = rule;
  return s;
}

// Paints the scene's strokes, then blurs the map by `sigma` and scales it to
// a peak of 0.9.
inline void blur_strokes(Scene& s, double sigma) {
  const std::vector<Stroke> strokes = s.strokes;
  s.draw = [strokes, sigma](cv::Mat& m) {
    for (const Stroke& st : strokes) paint(m, st);
    cv::GaussianBlur(m, m, cv::Size(0, 0), sigma);
    double top = 0;
    cv::minMaxLoc(m, nullptr, &top);
    if (top > 0) m *= 0.9 / top;
  };
}

inline std::vector<Scene> tees() {
  std::vector<Scene> out;
  cv::RNG rng(101);
  const char* orientation[] = {"down", "right", "up", "left"};
  for (int w = 1; w <= 9; ++w) {
    for (int o = 0; o < 4; ++o) {
      for (int k = 0; k < 5; ++k) {
        const double tilt = k == 0 ? 0.0 : rng.uniform(-40.0, 40.0);
        const double x = rng.uniform(60.0, 100.0), stem = rng.uniform(45.0, 65.0);
        const std::vector<Stroke> t = {band({30, 60}, {130, 60}, w), band({x, 60}, {x, 60 + stem}, w)};
        out.push_back(scene("tee", text("w%d %s %+.0fdeg #%d", w, orientation[o], tilt, k), 160,
                            turned(t, o * 90 + tilt, {80, 80})));
      }
    }
  }
  return out;
}

// Two strokes through `c` at `deg` and `deg + angle`, each arm `lo` to `hi` px.
inline std::vector<Stroke> crossing(cv::RNG& rng, Pt c, double deg, double angle, double w, double lo, double hi) {
  std::vector<Stroke> s;
  for (const double d : {deg, deg + angle})
    s.push_back(band(polar(c, d, -rng.uniform(lo, hi)), polar(c, d, rng.uniform(lo, hi)), w));
  return s;
}

inline std::vector<Scene> crosses() {
  std::vector<Scene> out;
  cv::RNG rng(102);
  for (const int angle : {20, 30, 40, 50, 60, 75, 90}) {
    for (const int w : {1, 3, 5, 7, 9, 11, 13}) {
      for (int k = 0; k < 3; ++k) {
        const double a = std::clamp(angle + (k == 0 ? 0.0 : rng.uniform(-3.0, 3.0)), 20.0, 90.0);
        // Arms reach well past the overlap, so no end lies in the other stroke.
        const double reach = std::max(35.0, w / std::sin(a * std::numbers::pi / 180) + 15);
        const Pt c(100 + rng.uniform(-8.0, 8.0), 100 + rng.uniform(-8.0, 8.0));
        out.push_back(scene("crosses", text("%.0fdeg w%d #%d", a, w, k), 200,
                            crossing(rng, c, rng.uniform(0.0, 180.0), a, w, reach, 80)));
      }
    }
  }
  return out;
}

// `n` strokes through `c`, evenly spread from `deg`, each arm `lo` to `hi` px.
inline std::vector<Stroke> star(cv::RNG& rng, Pt c, int n, double deg, double w, double lo, double hi) {
  std::vector<Stroke> s;
  for (int i = 0; i < n; ++i) {
    const double d = deg + 180.0 * i / n;
    s.push_back(band(polar(c, d, -rng.uniform(lo, hi)), polar(c, d, rng.uniform(lo, hi)), w));
  }
  return s;
}

inline std::vector<Scene> x3_x4() {
  std::vector<Scene> out;
  cv::RNG rng(103);
  for (const int n : {3, 4})
    for (const int w : {3, 5, 7})
      for (int k = 0; k < 3; ++k)
        out.push_back(scene("x3-x4", text("X%d w%d #%d", n, w, k), 200,
                            star(rng, {100, 100}, n, rng.uniform(0.0, 180.0), w, 55, 80)));
  return out;
}

inline std::vector<Scene> y_forks() {
  std::vector<Scene> out;
  cv::RNG rng(104);
  // The angles between neighbouring arms: none over 135, so no two arms
  // continue each other (they would turn by 45 degrees or more).
  const double gaps[4][2] = {{120, 120}, {100, 130}, {110, 115}, {95, 130}};
  for (const int w : {1, 2, 3, 4, 5, 6, 7, 9}) {
    for (const auto& g : gaps) {
      for (int k = 0; k < 3; ++k) {
        const double d0 = rng.uniform(0.0, 360.0);
        std::vector<Stroke> arms;
        for (const double d : {d0, d0 + g[0], d0 + g[0] + g[1]})
          arms.push_back(band({80, 80}, polar({80, 80}, d, rng.uniform(45.0, 65.0)), w));
        out.push_back(scene("y-forks", text("w%d %.0f/%.0f/%.0f #%d", w, g[0], g[1], 360 - g[0] - g[1], k), 160, arms));
      }
    }
  }
  return out;
}

inline std::vector<Scene> branches() {
  std::vector<Scene> out;
  cv::RNG rng(105);
  for (const int angle : {30, 42, 55, 68, 80}) {
    for (const int w : {3, 5, 7}) {
      for (int k = 0; k < 3; ++k) {
        const double a = std::clamp(angle + rng.uniform(-3.0, 3.0), 30.0, 80.0);
        const Pt from(rng.uniform(70.0, 120.0), 100);
        const std::vector<Stroke> s = {band({30, 100}, {170, 100}, w),
                                       band(from, polar(from, -a, rng.uniform(45.0, 55.0)), w)};
        out.push_back(
            scene("branches", text("%.0fdeg w%d #%d", a, w, k), 200, turned(s, rng.uniform(0.0, 360.0), {100, 100})));
      }
    }
  }
  return out;
}

inline std::vector<Scene> combs() {
  std::vector<Scene> out;
  cv::RNG rng(106);
  int k = 0;
  for (const int w : {3, 5, 7, 9}) {
    for (const int gap : {2, 4, 5, 6, 10}) {  // w5 teeth 10 apart, w9 15 apart among them
      for (const int teeth : {4, 5}) {
        std::vector<Stroke> s = {band({25, 60}, {175, 60}, w)};
        const double x0 = rng.uniform(45.0, 60.0);
        for (int i = 0; i < teeth; ++i) {
          const double x = x0 + i * (w + gap);
          s.push_back(band({x, 60}, {x, 60 + rng.uniform(50.0, 70.0)}, w));
        }
        const double deg = (k++ % 4) * 90 + rng.uniform(-12.0, 12.0);
        out.push_back(scene("combs", text("w%d %d teeth %d px apart %+.0fdeg", w, teeth, gap, deg), 200,
                            turned(s, deg, {100, 100})));
      }
    }
  }
  return out;
}

inline std::vector<Scene> ladders() {
  std::vector<Scene> out;
  cv::RNG rng(107);
  for (const int w : {3, 5, 7}) {
    for (int v = 0; v < 2; ++v) {
      for (int o = 0; o < 4; ++o) {
        // Rails past the posts by `past_posts`, posts past the rails by `past_rails`.
        const double past_posts = v == 0 ? 8.0 : rng.uniform(w + 2.0, 2.0 * w + 4);
        const double past_rails = v == 0 ? 10.0 : rng.uniform(w + 2.0, 2.0 * w + 4);
        const double r = rng.uniform(22.0, 32.0);
        const double left = 30 + past_posts, right = 170 - past_posts;
        const std::vector<Stroke> s = {band({30, 100 - r}, {170, 100 - r}, w), band({30, 100 + r}, {170, 100 + r}, w),
                                       band({left, 100 - r - past_rails}, {left, 100 + r + past_rails}, w),
                                       band({right, 100 - r - past_rails}, {right, 100 + r + past_rails}, w)};
        const double deg = o * 90 + rng.uniform(-12.0, 12.0);
        out.push_back(scene("ladders",
                            text("w%d rails %.0f px past, posts %.0f px past %+.0fdeg", w, past_posts, past_rails, deg),
                            200, turned(s, deg, {100, 100})));
      }
    }
  }
  return out;
}

// Overhangs past the other stroke's centreline, in widths: w to 3w.
constexpr double kOverhangs[4][2] = {{1, 1}, {1.4, 1.4}, {2, 1.4}, {3, 2}};

inline std::vector<Scene> overhang() {
  std::vector<Scene> out;
  cv::RNG rng(108);
  Rule strict;
  strict.end_slack = 0;
  for (const int w : {3, 5, 7}) {
    for (const auto& over : kOverhangs) {
      for (int k = 0; k < 4; ++k) {
        const Pt c(80 + rng.uniform(-15.0, 15.0), 80);
        const double cross = rng.uniform(65.0, 115.0);
        const std::vector<Stroke> s = {band({20, 80}, {140, 80}, w),
                                       band(polar(c, cross, -60), polar(c, cross, over[0] * w), w)};
        out.push_back(scene("overhang", text("w%d %.0f px past at %.0fdeg #%d", w, over[0] * w, cross, k), 160,
                            turned(s, rng.uniform(0.0, 360.0), {80, 80}), strict));
      }
    }
  }
  return out;
}

inline std::vector<Scene> both_overhanging() {
  std::vector<Scene> out;
  cv::RNG rng(109);
  for (const int w : {3, 5, 7}) {
    for (const auto& over : kOverhangs) {
      for (int k = 0; k < 4; ++k) {
        const Pt c(80 + rng.uniform(-10.0, 10.0), 80 + rng.uniform(-10.0, 10.0));
        const double cross = rng.uniform(65.0, 115.0);
        const std::vector<Stroke> s = {band(polar(c, 0, -60), polar(c, 0, over[0] * w), w),
                                       band(polar(c, cross, -60), polar(c, cross, over[1] * w), w)};
        out.push_back(scene("both-overhanging",
                            text("w%d %.0f and %.0f px past at %.0fdeg #%d", w, over[0] * w, over[1] * w, cross, k),
                            160, turned(s, rng.uniform(0.0, 360.0), {80, 80})));
      }
    }
  }
  return out;
}

inline std::vector<Scene> gap_near_crossing() {
  std::vector<Scene> out;
  cv::RNG rng(110);
  for (const int gap : {3, 5, 7}) {
    for (const int offset : {4, 7, 11}) {
      for (const int w : {3, 5, 7}) {
        const double cross = rng.uniform(60.0, 120.0), t = cross * std::numbers::pi / 180;
        const double side = rng.uniform(0, 2) ? 1.0 : -1.0;
        // Where the crossing stroke's band ends along the long stroke, over its whole width.
        const double edge = w / 2.0 / std::sin(t) + w / 2.0 * std::abs(std::cos(t) / std::sin(t));
        const double from = edge + offset;
        const double deg = rng.uniform(0.0, 360.0);
        const Pt c(80, 80);
        const std::vector<Stroke> s =
            turned({band({15, 80}, {145, 80}, w), band(polar(c, cross, -62), polar(c, cross, 62), w)}, deg, c);
        Scene sc =
            scene("gap-near-crossing", text("w%d %d px gap %d px past at %.0fdeg", w, gap, offset, cross), 160, s);
        const Pt u = turned(Pt(side, 0), deg, {0, 0}), n(-u.y, u.x);
        sc.draw = [s, u, n, c, from, gap, w](cv::Mat& m) {
          paint(m, s[0]);
          for (int y = 0; y < m.rows; ++y)
            for (int x = 0; x < m.cols; ++x) {
              const Pt d = Pt(x, y) - c;
              const double a = d.dot(u);
              if (a >= from && a < from + gap && std::abs(d.dot(n)) <= w / 2.0 + 1.5) m.at<float>(y, x) = 0;
            }
          paint(m, s[1]);
        };
        out.push_back(sc);
      }
    }
  }
  return out;
}

// A distance apart, at random among those tried (w to w + 3 px, every
// 0.05), at which two parallel strokes `w` wide at `deg`, 120 px long, share
// no pixel and no pixel side but touch at some pixel corner; 0 when none does.
inline double corner_touching_gap(cv::RNG& rng, double w, double deg) {
  const Pt along = polar({0, 0}, deg, 1), across(-along.y, along.x);
  const Pt a0 = Pt(80, 80) - 60 * along, a1 = Pt(80, 80) + 60 * along;
  cv::Mat a = cv::Mat::zeros(160, 160, CV_32F);
  paint(a, band(a0, a1, w), 1);
  const cv::Rect box = cv::Rect(cv::Point(a0), cv::Point(a1)) |
                       cv::Rect(cv::Point(a0 + (w + 3) * across), cv::Point(a1 + (w + 3) * across));
  const int x0 = std::max(1, box.x - 2 * static_cast<int>(w)), x1 = std::min(158, box.br().x + 2 * static_cast<int>(w));
  const int y0 = std::max(0, box.y - 2 * static_cast<int>(w)), y1 = std::min(158, box.br().y + 2 * static_cast<int>(w));
  std::vector<double> found;
  for (int k = 0; k <= 60; ++k) {
    const double d = w + 0.05 * k;
    cv::Mat b = cv::Mat::zeros(160, 160, CV_32F);
    paint(b, band(a0 + d * across, a1 + d * across, w), 1);
    bool shared = false, side = false, corner = false;
    for (int y = y0; y <= y1 && !shared && !side; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const bool pa = a.at<float>(y, x) > 0, pb = b.at<float>(y, x) > 0;
        if (pa && pb) shared = true;
        auto meets = [&](int dy, int dx, bool& flag) {
          if ((pa && b.at<float>(y + dy, x + dx) > 0) || (pb && a.at<float>(y + dy, x + dx) > 0)) flag = true;
        };
        meets(0, 1, side);
        meets(1, 0, side);
        meets(1, 1, corner);
        meets(1, -1, corner);
      }
    }
    if (!shared && !side && corner) found.push_back(d);
  }
  return found.empty() ? 0.0 : found[static_cast<size_t>(rng.uniform(0, static_cast<int>(found.size())))];
}

inline std::vector<Scene> touching() {
  std::vector<Scene> out;
  cv::RNG rng(111);
  Rule cover;
  cover.cover = true;
  for (const int w : {2, 3, 4}) {
    for (int deg = 30; deg <= 60; deg += 2) {
      const double d = corner_touching_gap(rng, w, deg);
      if (d == 0) continue;
      const Pt along = polar({0, 0}, deg, 1), across(-along.y, along.x);
      const Pt a0 = Pt(80, 80) - 60 * along, a1 = Pt(80, 80) + 60 * along;
      const int quarter = rng.uniform(0, 4);
      const std::vector<Stroke> s = {band(a0, a1, w), band(a0 + d * across, a1 + d * across, w)};
      out.push_back(scene("touching", text("w%d %ddeg %.2f px apart", w, deg + 90 * quarter, d), 160,
                          turned(s, 90 * quarter, {80, 80}), cover));
    }
  }
  return out;
}

// A thick stroke as a weak head draws it: `centre` drawn `w` wide with
// cv::polylines, blurred (sigma 2.5 for 7 px), scaled to a peak of 0.85,
// then speckled with blurred and fine noise and clipped to 0..1.
inline void draw_ragged(cv::Mat& m, const std::vector<cv::Point>& centre, bool closed, int w, uint64_t seed) {
  cv::polylines(m, std::vector<std::vector<cv::Point>>{centre}, closed, cv::Scalar(1.0), w);
  cv::GaussianBlur(m, m, cv::Size(0, 0), 2.5 * w / 7);
  double top = 0;
  cv::minMaxLoc(m, nullptr, &top);
  m *= 0.85 / top;
  cv::RNG rng(seed);
  cv::Mat coarse(m.size(), CV_32F), fine(m.size(), CV_32F);
  rng.fill(coarse, cv::RNG::NORMAL, 0.0, 0.12);
  rng.fill(fine, cv::RNG::NORMAL, 0.0, 0.06);
  cv::GaussianBlur(coarse, coarse, cv::Size(0, 0), 1);
  m += 2 * coarse + fine;
  cv::min(cv::max(m, 0.0), 1.0, m);
}

inline std::vector<Scene> ragged() {
  std::vector<Scene> out;
  cv::RNG rng(112);
  Rule cover;
  cover.cover = true;
  for (int i = 0; i < 160; ++i) {
    const bool ring = i >= 130;
    const int w = ring ? (i < 150 ? 9 : 7) : 5 + (i + 2) % 5;
    std::vector<cv::Point> centre;
    std::string name;
    if (ring) {
      const int r = rng.uniform(42, 56);
      cv::ellipse2Poly(cv::Point(80, 80), cv::Size(r, r), 0, 0, 360, 2, centre);
      centre.pop_back();  // the first point again
      name = text("ring w%d r%d #%d", w, r, i);
    } else {
      // The first is y = 80 + 20 sin(2 pi x / 70), 7 px wide, as it is.
      double amp = rng.uniform(16.0, 22.0), period = rng.uniform(60.0, 80.0), phase = rng.uniform(0.0, period);
      if (i == 0) amp = 20, period = 70, phase = 0;
      const int quarter = i % 4;
      for (int x = 15; x <= 145; ++x) {
        const Pt p =
            turned(Pt(x, 80 + amp * std::sin(2 * std::numbers::pi * (x - phase) / period)), 90 * quarter, {80, 80});
        centre.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
      }
      name = text("sine w%d amplitude %.0f period %.0f #%d", w, amp, period, i);
    }
    Stroke truth;
    for (const cv::Point& p : centre) truth.centre.emplace_back(p.x, p.y);
    truth.width = w;
    truth.closed = ring;
    Scene s = scene("ragged", name, 160, {truth}, cover);
    const uint64_t seed = 1000 + static_cast<uint64_t>(i);
    s.draw = [centre, ring, w, seed](cv::Mat& m) { draw_ragged(m, centre, ring, w, seed); };
    out.push_back(s);
  }
  return out;
}

inline std::vector<Scene> curves() {
  std::vector<Scene> out;
  cv::RNG rng(113);
  const Pt c(80, 80);
  const int widths[] = {3, 5, 7, 9, 4};
  for (int k = 0; k < 5; ++k) {
    const int w = widths[k];
    Stroke s;
    s.width = w;
    const double r = rng.uniform(35.0, 60.0), from = rng.uniform(0.0, 360.0), sweep = rng.uniform(90.0, 270.0);
    s.centre = arc(c, r, r, from, sweep);
    out.push_back(scene("curves", text("arc r%.0f %.0fdeg w%d", r, sweep, w), 160, {s}));

    const double rc = rng.uniform(25.0, 60.0);
    s.centre = arc(c, rc, rc, 0, 360);
    s.centre.pop_back();
    s.closed = true;
    out.push_back(scene("curves", text("circle r%.0f w%d", rc, w), 160, {s}));

    const double ra = rng.uniform(45.0, 65.0), rb = rng.uniform(25.0, 40.0), tilt = rng.uniform(0.0, 180.0);
    s.centre = arc(c, ra, rb, 0, 360, tilt);
    s.centre.pop_back();
    out.push_back(scene("curves", text("ellipse %.0fx%.0f w%d", ra, rb, w), 160, {s}));
    s.closed = false;

    const double amp = rng.uniform(10.0, 25.0), period = rng.uniform(50.0, 90.0), phase = rng.uniform(0.0, period);
    s.centre.clear();
    for (int x = 15; x <= 145; ++x)
      s.centre.push_back(turned(Pt(x, 80 + amp * std::sin(2 * std::numbers::pi * (x - phase) / period)), 90 * k, c));
    out.push_back(scene("curves", text("sine amplitude %.0f period %.0f w%d", amp, period, w), 160, {s}));

    // An Archimedean spiral whose turns stay two widths and more apart.
    const double r0 = w + rng.uniform(6.0, 10.0), pitch = 2 * w + 10, turns = rng.uniform(1.2, 1.6);
    const double start = rng.uniform(0.0, 360.0);
    s.centre.clear();
    for (double a = 0; a <= 360 * turns; a += 3) s.centre.push_back(polar(c, start + a, r0 + pitch * a / 360));
    out.push_back(scene("curves", text("spiral %.1f turns w%d", turns, w), 160, {s}));
  }
  return out;
}

inline std::vector<Scene> diagonals() {
  std::vector<Scene> out;
  cv::RNG rng(114);
  for (const int w : {2, 3, 4, 6, 8, 10, 12}) {
    for (const double deg : {45.0, 43.0, 47.5, 135.0, 137.0, 132.5}) {
      const Pt c(80 + rng.uniform(-10.0, 10.0), 80 + rng.uniform(-10.0, 10.0));
      const double half = rng.uniform(35.0, 60.0);
      out.push_back(scene("diagonals-45", text("w%d %.1fdeg %.0f px", w, deg, 2 * half), 160,
                          {band(polar(c, deg, -half), polar(c, deg, half), w)}));
    }
  }
  return out;
}

inline std::vector<Scene> blurred() {
  std::vector<Scene> out;
  cv::RNG rng(115);
  const char* kinds[] = {"line", "tee", "cross", "Y", "arc"};
  const Pt c(80, 80);
  int k = 0;
  for (const double sigma : {1.0, 1.3, 1.6, 1.9, 2.2, 2.5}) {
    for (int kind = 0; kind < 5; ++kind, ++k) {
      const int w = rng.uniform(3, 8);
      std::vector<Stroke> s;
      switch (kind) {
        case 0: s = {band({25, 80}, {135, 80}, w)}; break;
        case 1: s = {band({30, 60}, {130, 60}, w), band({80, 60}, {80, 120}, w)}; break;
        case 2: s = crossing(rng, c, 0, rng.uniform(40.0, 90.0), w, 40, 60); break;
        case 3:
          for (const double d : {90.0, 210.0, 330.0}) s.push_back(band(c, polar(c, d, 50), w));
          break;
        default: s = {Stroke{arc(c, 50, 50, 0, rng.uniform(120.0, 240.0)), static_cast<double>(w)}}; break;
      }
      Scene sc = scene("blurred", text("%s w%d sigma %.1f", kinds[kind], w, sigma), 160,
                       turned(s, rng.uniform(0.0, 360.0), c));
      blur_strokes(sc, sigma);
      out.push_back(sc);
    }
  }
  return out;
}

inline std::vector<Scene> tee_short_stem() {
  std::vector<Scene> out;
  cv::RNG rng(116);
  for (const int w : {5, 7, 9}) {
    for (const double f : {1.5, 2.0, 2.5, 3.0, 4.0}) {
      const double x = rng.uniform(60.0, 100.0);
      const std::vector<Stroke> t = {band({30, 75}, {130, 75}, w), band({x, 75}, {x, 75 + f * w}, w)};
      out.push_back(scene("tee-short-stem", text("w%d stem %.1f widths", w, f), 160,
                          turned(t, rng.uniform(0.0, 360.0), {80, 80})));
    }
  }
  return out;
}

inline std::vector<Scene> rings() {
  std::vector<Scene> out;
  cv::RNG rng(117);
  for (const double overlap : {0.3, 0.5, 0.7}) {
    for (const int w : {5, 6, 7}) {
      const double r = rng.uniform(30.0, 40.0), r2 = r + rng.uniform(-3.0, 3.0), d = (r + r2) * (1 - overlap);
      const double deg = rng.uniform(0.0, 180.0);
      std::vector<Stroke> s;
      for (const auto& [at, radius] : {std::pair{-d / 2, r}, std::pair{d / 2, r2}}) {
        Stroke ring{arc(polar({100, 100}, deg, at), radius, radius, 0, 360), static_cast<double>(w), true};
        ring.centre.pop_back();
        s.push_back(ring);
      }
      out.push_back(scene("rings", text("%.0f%% overlap w%d", 100 * overlap, w), 200, s));
    }
  }
  return out;
}

// The length of `a`'s centreline within `near` of `b`'s.
inline double run_near(const Stroke& a, const Stroke& b, double near) {
  const std::vector<Pt> pts = along(a.centre, a.closed, 1.0);
  double n = 0;
  for (const Pt& p : pts) n += distance_to_polyline(p, b.centre, b.closed) <= near;
  return n;
}

inline std::vector<Scene> random_scenes() {
  std::vector<Scene> out;
  cv::RNG rng(118);
  for (int k = 0; k < 40; ++k) {
    const int n = rng.uniform(3, 9);
    std::vector<Stroke> s;
    int lines = 0, arcs = 0;
    for (int tries = 0; static_cast<int>(s.size()) < n && tries < 2000; ++tries) {
      Stroke st;
      st.width = rng.uniform(3, 8);
      if (rng.uniform(0.0, 1.0) < 0.6) {
        const Pt a(rng.uniform(15.0, 185.0), rng.uniform(15.0, 185.0)),
            b(rng.uniform(15.0, 185.0), rng.uniform(15.0, 185.0));
        if (cv::norm(a - b) < 80) continue;
        st.centre = {a, b};
      } else {
        const double r = rng.uniform(30.0, 70.0);
        st.centre = arc({rng.uniform(40.0, 160.0), rng.uniform(40.0, 160.0)}, r, r, rng.uniform(0.0, 360.0),
                        rng.uniform(60.0, 200.0));
        bool inside = true;
        for (const Pt& p : st.centre) inside = inside && p.x >= 12 && p.y >= 12 && p.x <= 187 && p.y <= 187;
        if (!inside) continue;
      }
      // A fair scene: no end on or beside another stroke, and strokes that
      // meet cross (at about 25 degrees or more) rather than run together.
      bool fair = true;
      for (const Stroke& o : s) {
        const double apart = (st.width + o.width) / 2 + 6;
        for (const Pt& e : {st.centre.front(), st.centre.back()})
          fair = fair && distance_to_polyline(e, o.centre, false) > apart;
        for (const Pt& e : {o.centre.front(), o.centre.back()})
          fair = fair && distance_to_polyline(e, st.centre, false) > apart;
        // Two straight centrelines crossing at 25 degrees run 2 near / sin 25 within `near` of each other.
        const double near = (st.width + o.width) / 2 + 3, most = 2 * near / std::sin(25 * std::numbers::pi / 180) + 4;
        fair = fair && run_near(st, o, near) <= most && run_near(o, st, near) <= most;
      }
      if (!fair) continue;
      (st.centre.size() == 2 ? lines : arcs)++;
      s.push_back(st);
    }
    out.push_back(scene("random-scenes", text("#%d %d lines %d arcs", k, lines, arcs), 200, s));
  }
  return out;
}

inline std::vector<Scene> posts_connector() {
  std::vector<Scene> out;
  cv::RNG rng(119);
  for (const int w : {1, 3, 5}) {
    for (const double slope : {0.0, 6.0, 12.0}) {
      const double s0 = slope + (slope > 0 ? rng.uniform(-1.5, 1.5) : 0.0);
      const double y = rng.uniform(65.0, 95.0), rise = 80 * std::tan(s0 * std::numbers::pi / 180);
      const std::vector<Stroke> s = {band({40, 30}, {40, 130}, w), band({120, 30}, {120, 130}, w),
                                     band({40, y + rise / 2}, {120, y - rise / 2}, w)};
      out.push_back(scene("posts-connector", text("w%d connector at %.1fdeg", w, s0), 160,
                          turned(s, rng.uniform(0.0, 360.0), {80, 80})));
    }
  }
  return out;
}

inline std::vector<Scene> edge_leaving() {
  std::vector<Scene> out;
  cv::RNG rng(120);
  const char* kinds[] = {"one end out", "across", "crossing another, one end out"};
  for (const int w : {3, 5, 7, 9}) {
    for (int kind = 0; kind < 3; ++kind) {
      // Directions 25 degrees or more off both image axes, so a stroke leaves
      // through an edge, not along it.
      const double deg = 90 * rng.uniform(0, 4) + rng.uniform(25.0, 65.0);
      const Pt c(rng.uniform(55.0, 105.0), rng.uniform(55.0, 105.0));
      std::vector<Stroke> s;
      if (kind == 1) {
        s = {band(polar(c, deg, -250), polar(c, deg, 250), w)};
      } else {
        s = {band(polar(c, deg, -rng.uniform(30.0, 45.0)), polar(c, deg, 250), w)};
        if (kind == 2) {
          const Pt x = polar(c, deg, rng.uniform(0.0, 15.0));
          s.push_back(band(polar(x, deg + 75, -30), polar(x, deg + 75, 30), w));
        }
      }
      out.push_back(scene("edge-leaving", text("%s w%d %.0fdeg", kinds[kind], w, deg), 160, s));
    }
  }
  return out;
}

inline std::vector<Scene> close_parallels() {
  std::vector<Scene> out;
  cv::RNG rng(121);
  for (int k = 0; k < 10; ++k) {
    const int w = 3 + 2 * (k % 3), gap = 2 + (k / 3) % 3;
    const bool crossed = k >= 5;
    const double d = w + gap, shift = rng.uniform(-15.0, 15.0);
    std::vector<Stroke> s = {band({25, 80}, {135, 80}, w), band({25 + shift, 80 + d}, {135 + shift, 80 + d}, w)};
    if (crossed) {
      const double cross = rng.uniform(60.0, 120.0);
      const Pt c(80 + rng.uniform(-15.0, 15.0), 80 + d / 2);
      s.push_back(band(polar(c, cross, -45), polar(c, cross, 45), w));
    }
    out.push_back(scene("close-parallels", text("w%d %d px apart%s #%d", w, gap, crossed ? " crossed" : "", k), 160,
                        turned(s, rng.uniform(0.0, 360.0), {80, 80})));
  }
  return out;
}

inline std::vector<Scene> shallow_crossings() {
  std::vector<Scene> out;
  cv::RNG rng(122);
  for (const int angle : {10, 12, 14, 16, 18}) {
    for (const int w : {angle % 4 == 0 ? 1 : 2, angle % 4 == 0 ? 3 : 4}) {
      out.push_back(scene("shallow-crossings", text("%ddeg w%d", angle, w), 200,
                          crossing(rng, {100, 100}, rng.uniform(0.0, 180.0), angle, w, 70, 85)));
    }
  }
  return out;
}

inline std::vector<Scene> stars() {
  std::vector<Scene> out;
  cv::RNG rng(123);
  const int shapes[8][2] = {{5, 1}, {5, 2}, {5, 3}, {6, 1}, {6, 2}, {6, 3}, {5, 2}, {6, 1}};
  for (const auto& [n, w] : shapes)
    out.push_back(scene("stars", text("%d strokes w%d #%zu", n, w, out.size()), 200,
                        star(rng, {100, 100}, n, rng.uniform(0.0, 180.0), w, 60, 80)));
  return out;
}

inline std::vector<Scene> zigzags() {
  std::vector<Scene> out;
  cv::RNG rng(124);
  for (int k = 0; k < 8; ++k) {
    const int legs = 3 + k % 4, w = 3 + 2 * (k % 3);
    const double turn = rng.uniform(60.0, 120.0), half = turn / 2 * std::numbers::pi / 180;
    const double leg = std::min(rng.uniform(25.0, 40.0), 115 / (legs * std::cos(half)));
    Stroke s;
    s.width = w;
    Pt p(0, 0);
    s.centre.push_back(p);
    for (int i = 0; i < legs; ++i) {
      p += leg * Pt(std::cos(half), (i % 2 ? 1 : -1) * std::sin(half));
      s.centre.push_back(p);
    }
    const Pt mid = (s.centre.front() + s.centre.back()) * 0.5;
    for (Pt& q : s.centre) q += Pt(80, 80) - mid;
    out.push_back(scene("zigzags", text("%d legs turning %.0fdeg w%d", legs, turn, w), 160,
                        turned({s}, rng.uniform(0.0, 360.0), {80, 80})));
  }
  return out;
}

inline std::vector<Scene> dashes() {
  std::vector<Scene> out;
  cv::RNG rng(125);
  for (int k = 0; k < 8; ++k) {
    const int w = 3 + k % 3;
    const bool bent = k >= 4;
    const double dash = rng.uniform(12.0, 20.0), gap = rng.uniform(4.0, 8.0), radius = rng.uniform(120.0, 200.0);
    // The centreline, straight or an arc of a wide circle, every half pixel.
    std::vector<Pt> path;
    for (double t = 0; t <= 120; t += 0.5)
      path.push_back(bent ? polar({20, 80 + radius}, -90 + t / radius * 180 / std::numbers::pi, radius)
                          : Pt(20 + t, 80));
    path = turned({Stroke{path, 1.0 * w}}, rng.uniform(0.0, 360.0), {80, 80})[0].centre;
    // Dashes `dash` px long whose ends lie `gap + w` apart: their round caps
    // leave `gap` px between them. A last piece under 6 px is left out.
    std::vector<Stroke> pieces;
    size_t end = 0;
    for (size_t i = 0; i + 12 < path.size(); i = end + static_cast<size_t>(2 * (gap + w))) {
      end = std::min(path.size() - 1, i + static_cast<size_t>(2 * dash));
      pieces.push_back(
          Stroke{{path.begin() + static_cast<long>(i), path.begin() + static_cast<long>(end) + 1}, 1.0 * w});
    }
    const Stroke truth{{path.begin(), path.begin() + static_cast<long>(end) + 1}, 1.0 * w};
    Scene s =
        scene("dashes", text("%s w%d dashes %.0f gaps %.0f", bent ? "arc" : "straight", w, dash, gap), 160, {truth});
    s.draw = [pieces](cv::Mat& m) {
      for (const Stroke& p : pieces) paint(m, p);
    };
    out.push_back(s);
  }
  return out;
}

inline std::vector<Scene> hatching_crossed() {
  std::vector<Scene> out;
  cv::RNG rng(126);
  for (int k = 0; k < 8; ++k) {
    const int n = 4 + k % 3, w = k % 2 ? 5 : 3;
    const double spacing = w + rng.uniform(6.0, 12.0), cross = rng.uniform(50.0, 90.0);
    const double t = cross * std::numbers::pi / 180;
    // The crossing stroke through the centre, `cross` degrees off the
    // hatching, runs 15-25 px past the outer strokes; each stroke is centred
    // on it, give or take 8 px.
    const Pt c(100, 100), dir(std::sin(t), std::cos(t));
    std::vector<Stroke> s;
    const double x0 = -spacing * (n - 1) / 2;
    for (int i = 0; i < n; ++i) {
      const double x = x0 + i * spacing, len = rng.uniform(50.0, 70.0);
      const Pt mid = c + Pt(x, x * dir.y / dir.x + rng.uniform(-8.0, 8.0));
      s.push_back(band(mid - Pt(0, len / 2), mid + Pt(0, len / 2), w));
    }
    const double half = (-x0 + rng.uniform(15.0, 25.0)) / dir.x;
    s.push_back(band(c - half * dir, c + half * dir, w));
    out.push_back(scene("hatching-crossed",
                        text("%d strokes %.0f px apart, crossed at %.0fdeg w%d", n, spacing, cross, w), 200,
                        turned(s, rng.uniform(0.0, 360.0), c)));
  }
  return out;
}

inline std::vector<Scene> tapers() {
  std::vector<Scene> out;
  cv::RNG rng(127);
  const double widths[8][2] = {{9, 2}, {2, 9}, {12, 4}, {3, 11}, {7, 1}, {1, 7}, {11, 3}, {4, 12}};
  for (int k = 0; k < 8; ++k) {
    Stroke s;
    s.width = widths[k][0];
    s.end_width = widths[k][1];
    const bool bent = k >= 4;
    const Pt c(80, 80);
    const double deg = rng.uniform(0.0, 360.0);
    s.centre =
        bent ? arc(c, 55, 55, deg, rng.uniform(90.0, 160.0)) : std::vector<Pt>{polar(c, deg, -55), polar(c, deg, 55)};
    out.push_back(scene("tapers", text("%s %g to %g px", bent ? "arc" : "straight", s.width, s.end_width), 160, {s}));
  }
  return out;
}

// Every family, in the order they are reported.
inline const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"tee", tees},
      {"crosses", crosses},
      {"x3-x4", x3_x4},
      {"y-forks", y_forks},
      {"branches", branches},
      {"combs", combs},
      {"ladders", ladders},
      {"overhang", overhang},
      {"both-overhanging", both_overhanging},
      {"gap-near-crossing", gap_near_crossing},
      {"touching", touching},
      {"ragged", ragged},
      {"curves", curves},
      {"diagonals-45", diagonals},
      {"blurred", blurred},
      {"tee-short-stem", tee_short_stem},
      {"rings", rings},
      {"random-scenes", random_scenes},
      {"posts-connector", posts_connector},
      {"edge-leaving", edge_leaving},
      {"close-parallels", close_parallels},
      {"shallow-crossings", shallow_crossings},
      {"stars", stars},
      {"zigzags", zigzags},
      {"dashes", dashes},
      {"hatching-crossed", hatching_crossed},
      {"tapers", tapers},
  };
  return all;
}

}  // namespace polyline_harness
