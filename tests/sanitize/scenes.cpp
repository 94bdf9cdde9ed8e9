// The sweep's families of inputs and the calls made on each.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "orvane_infer/postprocess/postprocess.h"
#include "sweep.h"

namespace sweep {

namespace pp = orvane::postprocess;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Canonical text of results: one line per item, doubles exact ----------

// The shortest text that reads back as the same double.
std::string num(double v) {
  char b[40];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

std::string text(const std::vector<pp::Detection>& ds) {
  std::string out;
  for (const pp::Detection& d : ds) {
    out += d.type + " " + d.label + " score " + num(d.score);
    if (d.type == "keypoint") out += " at " + num(d.x) + "," + num(d.y);
    for (const pp::Point2& p : d.points) out += " " + num(p.x) + "," + num(p.y);
    if (d.diag_area_pct) out += " area% " + num(*d.diag_area_pct);
    if (d.diag_n_vertices) out += " vertices " + std::to_string(*d.diag_n_vertices);
    out += "\n";
  }
  return out;
}

std::string text(const pp::PixelChain& c) {
  std::string out = std::to_string(c.size()) + " points:";
  for (const pp::Pixel& p : c) out += " " + std::to_string(p.x) + "," + std::to_string(p.y);
  return out + "\n";
}

std::string text(const std::vector<pp::PixelChain>& cs) {
  std::string out;
  for (const pp::PixelChain& c : cs) out += text(c);
  return out;
}

// An image: its size and type, then its nonzero pixels row by row.
std::string text(const cv::Mat& m) {
  std::string out = "image " + std::to_string(m.rows) + "x" + std::to_string(m.cols) + " type " +
                    std::to_string(m.type()) + "\n";
  if (m.depth() != CV_8U || m.channels() != 1) return out;
  for (int r = 0; r < m.rows; ++r) {
    const uint8_t* p = m.ptr<uint8_t>(r);
    std::string row;
    for (int c = 0; c < m.cols; ++c) {
      if (p[c] != 0) row += " " + std::to_string(c) + (p[c] == 255 ? "" : "=" + std::to_string(p[c]));
    }
    if (!row.empty()) out += "row " + std::to_string(r) + ":" + row + "\n";
  }
  return out;
}

std::string text(const std::array<double, 2>& v) { return num(v[0]) + " " + num(v[1]) + "\n"; }

std::string shape_text(int rows, int cols) { return std::to_string(rows) + "x" + std::to_string(cols); }

// ---- Shapes ----------------------------------------------------------------

struct Shape {
  int rows = 0, cols = 0;
};

// The second shape of a pair: the same padded area (rows + 2) x (cols + 2)
// in other sides where there are any, else the first transposed.
Shape partner(const Shape& s, Rng& rng) {
  const Shape transposed{s.cols, s.rows};
  if (rng.chance(0.5) && s.rows != s.cols) return transposed;
  const int area = (s.rows + 2) * (s.cols + 2);
  std::vector<Shape> others;
  for (int d = 2; d * 2 <= area; ++d) {
    if (area % d == 0 && d != s.rows + 2 && d != s.cols + 2) others.push_back({d - 2, area / d - 2});
  }
  // Keep maps of sensible proportions (up to a sliver of a few rows).
  std::vector<Shape> sensible;
  for (const Shape& o : others) {
    if (std::min(o.rows, o.cols) >= 1 && std::max(o.rows, o.cols) <= 4 * std::max(s.rows, s.cols) + 8) sensible.push_back(o);
  }
  if (sensible.empty()) return transposed;
  return rng.pick(sensible);
}

Shape square_ish(Rng& rng, int lo, int hi) {
  const int r = rng.range(lo, hi);
  const int c = rng.chance(0.3) ? r : rng.range(lo, hi);
  return {r, c};
}

// ---- Painting probability channels (CV_32F, zero-filled) --------------------

cv::Point somewhere(const cv::Mat& ch, Rng& rng) {
  // A little beyond the edges too: strokes cut by the image edge.
  const int mx = ch.cols / 8 + 1, my = ch.rows / 8 + 1;
  return {rng.range(-mx, ch.cols + mx), rng.range(-my, ch.rows + my)};
}

// One stroke: a line, a circle or an ellipse arc.
void stroke(cv::Mat& ch, Rng& rng, int width, double value) {
  const cv::Scalar v(value);
  const int type = rng.chance(0.5) ? cv::LINE_8 : cv::LINE_AA;
  const int side = std::max(ch.rows, ch.cols);
  switch (rng.range(0, 2)) {
    case 0:
      cv::line(ch, somewhere(ch, rng), somewhere(ch, rng), v, width, type);
      break;
    case 1:
      cv::circle(ch, somewhere(ch, rng), rng.range(1, side / 2 + 2), v, width, type);
      break;
    default: {
      const cv::Size axes(rng.range(1, side / 2 + 2), rng.range(1, side / 2 + 2));
      const double start = rng.real(0, 360);
      cv::ellipse(ch, somewhere(ch, rng), axes, rng.real(0, 180), start, start + rng.real(20, 340), v, width, type);
    }
  }
}

// Blur or noise, then back into 0..1 as a sigmoid's output is.
void soften(cv::Mat& ch, Rng& rng, double blur_lo, double blur_hi, double noise_lo, double noise_hi) {
  if (ch.empty()) return;
  if (rng.chance(0.5)) {
    const double sigma = rng.real(blur_lo, blur_hi);
    cv::GaussianBlur(ch, ch, cv::Size(0, 0), sigma);
  } else {
    cv::Mat noise(ch.size(), CV_32F);
    cv::RNG cv_rng(rng.next());
    cv_rng.fill(noise, cv::RNG::NORMAL, 0.0, rng.real(noise_lo, noise_hi));
    ch += noise;
  }
  cv::max(ch, 0.0, ch);
  cv::min(ch, 1.0, ch);
}

// Strokes of one style: how many, how wide, how strong, and how often
// blurred or noisy after.
struct StrokeStyle {
  int count[2], width[2];
  double value[2];
  double soften;  // chance of blur or noise
  double blur[2], noise[2];
};

void paint_styled(cv::Mat& ch, Rng& rng, const StrokeStyle& s) {
  const int n = rng.range(s.count[0], s.count[1]);
  for (int i = 0; i < n; ++i) stroke(ch, rng, rng.range(s.width[0], s.width[1]), rng.real(s.value[0], s.value[1]));
  if (rng.chance(s.soften)) soften(ch, rng, s.blur[0], s.blur[1], s.noise[0], s.noise[1]);
}

// A network's strokes: 1-7 lines, circles or arcs 1-15 px wide at 0.6-1.0,
// blurred or noisy.
constexpr StrokeStyle kStrokes{{1, 7}, {1, 15}, {0.6, 1.0}, 1.0, {0.7, 2.5}, {0.02, 0.12}};
constexpr StrokeStyle kThin{{3, 12}, {1, 2}, {0.7, 1.0}, 0.5, {0.3, 0.6}, {0.0, 0.05}};
constexpr StrokeStyle kThick{{2, 5}, {10, 40}, {0.7, 1.0}, 1.0, {0.7, 2.5}, {0.02, 0.15}};
// Many strokes in a small map: crossings everywhere, junctions of many
// pixels where they overlap, ragged edges under noise.
constexpr StrokeStyle kCrowded{{8, 25}, {2, 9}, {0.6, 1.0}, 1.0, {0.5, 1.5}, {0.05, 0.25}};

// Strokes in a field of random pixels above the threshold: thinning leaves
// tangles whose junctions run to dozens of pixels, strokes leaving them on
// every side, some not in a straight line with anything.
void paint_tangled(cv::Mat& ch, Rng& rng) {
  const int n = rng.range(2, 8);
  for (int i = 0; i < n; ++i) stroke(ch, rng, rng.range(3, 15), 1.0);
  cv::Mat noise(ch.size(), CV_32F);
  cv::RNG cv_rng(rng.next());
  cv_rng.fill(noise, cv::RNG::UNIFORM, 0.0, rng.real(0.55, 1.0));
  ch += noise;
  cv::min(ch, 1.0, ch);
}

void paint_rings(cv::Mat& ch, Rng& rng) {
  const int n = rng.range(1, 6);
  const cv::Point centre = somewhere(ch, rng);
  const int side = std::max(ch.rows, ch.cols);
  for (int i = 0; i < n; ++i) {
    const cv::Point c = rng.chance(0.5) ? centre : somewhere(ch, rng);
    const int width = rng.chance(0.2) ? cv::FILLED : rng.range(1, 12);
    cv::circle(ch, c, rng.range(1, side / 2 + 1), cv::Scalar(rng.chance(0.3) ? 1.0 : rng.real(0.6, 1.0)), width);
  }
  if (rng.chance(0.5)) soften(ch, rng, 0.5, 2.0, 0.0, 0.08);
}

// Smoothed noise: irregular regions with holes and thin necks.
void paint_blobs(cv::Mat& ch, Rng& rng) {
  cv::RNG cv_rng(rng.next());
  cv_rng.fill(ch, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(ch, ch, cv::Size(0, 0), rng.real(0.8, 4.0));
  cv::normalize(ch, ch, 0.0, 1.0, cv::NORM_MINMAX);
}

// Small maps where most pixels are set: every pixel a junction or a blob.
void paint_dense(cv::Mat& ch, Rng& rng) {
  switch (rng.range(0, 4)) {
    case 0:
      ch.setTo(1.0);
      break;
    case 1:
      ch.setTo(0.5);  // equal to the threshold: nothing is above it
      break;
    case 2: {
      const int cell = rng.range(1, 3);
      const float hi = rng.chance(0.5) ? 1.0f : 0.9f, lo = rng.chance(0.5) ? 0.0f : 0.2f;
      for (int r = 0; r < ch.rows; ++r) {
        for (int c = 0; c < ch.cols; ++c) ch.at<float>(r, c) = ((r / cell + c / cell) % 2) ? hi : lo;
      }
      break;
    }
    case 3: {
      cv::RNG cv_rng(rng.next());
      cv_rng.fill(ch, cv::RNG::UNIFORM, 0.0, 1.0);
      break;
    }
    default: {  // stripes, one or two pixels wide
      const int period = rng.range(2, 4);
      const bool rows = rng.chance(0.5);
      for (int r = 0; r < ch.rows; ++r) {
        for (int c = 0; c < ch.cols; ++c) ch.at<float>(r, c) = ((rows ? r : c) % period) ? 1.0f : 0.0f;
      }
    }
  }
}

// Strokes with NaN and infinite values: sprinkled, whole rows or columns,
// or everywhere.
void paint_specials(cv::Mat& ch, Rng& rng) {
  paint_styled(ch, rng, kStrokes);
  const std::vector<float> specials{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity()};
  switch (rng.range(0, 2)) {
    case 0: {
      const double density = rng.real(0.001, 0.05);
      for (int r = 0; r < ch.rows; ++r) {
        for (int c = 0; c < ch.cols; ++c) {
          if (rng.chance(density)) ch.at<float>(r, c) = rng.pick(specials);
        }
      }
      break;
    }
    case 1: {
      const int n = rng.range(1, 4);
      for (int i = 0; i < n; ++i) {
        const float v = rng.pick(specials);
        if (rng.chance(0.5) && ch.rows > 0) {
          ch.row(rng.range(0, ch.rows - 1)).setTo(v);
        } else if (ch.cols > 0) {
          ch.col(rng.range(0, ch.cols - 1)).setTo(v);
        }
      }
      break;
    }
    default:
      ch.setTo(rng.pick(specials));
  }
}

// Maps of one or two pixels' width, or of none.
void paint_sliver(cv::Mat& ch, Rng& rng) {
  if (ch.empty()) return;
  switch (rng.range(0, 3)) {
    case 0:
      ch.setTo(1.0);
      break;
    case 1: {
      cv::RNG cv_rng(rng.next());
      cv_rng.fill(ch, cv::RNG::UNIFORM, 0.0, 1.0);
      break;
    }
    case 2:
      for (int r = 0; r < ch.rows; ++r) {
        for (int c = 0; c < ch.cols; ++c) ch.at<float>(r, c) = ((r + c) / rng.range(1, 4)) % 2 ? 0.9f : 0.1f;
      }
      break;
    default:
      stroke(ch, rng, rng.range(1, 3), 1.0);
  }
}

Shape sliver_shape(Rng& rng) {
  const int n = rng.range(0, 300);
  switch (rng.range(0, 5)) {
    case 0:
      return {1, n};
    case 1:
      return {n, 1};
    case 2:
      return {1, 1};
    case 3:
      return {rng.range(2, 3), n};
    case 4:
      return {n, rng.range(2, 3)};
    default: {  // no pixel at all
      const int which = rng.range(0, 2);
      return which == 0 ? Shape{0, n} : which == 1 ? Shape{n, 0} : Shape{0, 0};
    }
  }
}

// ---- Painting skeletons (CV_8U, 0/255) to trace as they are -----------------

// Random pixels: junctions of every shape, lone pixels, tangles.
void skeleton_sparse(cv::Mat& sk, Rng& rng) {
  const double density = rng.real(0.01, 0.3);
  for (int r = 0; r < sk.rows; ++r) {
    for (int c = 0; c < sk.cols; ++c) sk.at<uint8_t>(r, c) = rng.chance(density) ? 255 : 0;
  }
}

// Solid blocks with lines leaving them: junctions of dozens of pixels, each
// with ports running off in all directions, some bent.
void skeleton_blocks(cv::Mat& sk, Rng& rng) {
  const int n = rng.range(1, 5);
  for (int i = 0; i < n; ++i) {
    const cv::Point at = somewhere(sk, rng);
    const cv::Rect block(at, cv::Size(rng.range(2, 10), rng.range(2, 10)));
    cv::rectangle(sk, block, cv::Scalar(255), cv::FILLED);
    const int lines = rng.range(2, 7);
    for (int k = 0; k < lines; ++k) {
      const double a = rng.real(0, 2 * std::numbers::pi), len = rng.real(4, 40);
      const cv::Point from(block.x + rng.range(0, block.width - 1), block.y + rng.range(0, block.height - 1));
      const cv::Point mid(from.x + static_cast<int>(len * std::cos(a)), from.y + static_cast<int>(len * std::sin(a)));
      cv::line(sk, from, mid, cv::Scalar(255), 1, cv::LINE_8);
      if (rng.chance(0.4)) {  // a bend further out
        const double b = a + rng.real(-1.5, 1.5);
        cv::line(sk, mid, mid + cv::Point(static_cast<int>(len * std::cos(b)), static_cast<int>(len * std::sin(b))),
                 cv::Scalar(255), 1, cv::LINE_8);
      }
    }
  }
}

// Lines two pixels wide or more taken as a skeleton.
void skeleton_thick(cv::Mat& sk, Rng& rng) {
  const int n = rng.range(1, 6);
  for (int i = 0; i < n; ++i) cv::line(sk, somewhere(sk, rng), somewhere(sk, rng), cv::Scalar(255), rng.range(2, 6));
}

// ---- Families ---------------------------------------------------------------

enum class Kind { Map, Skeleton, Chains };

struct Family {
  const char* name;
  int weight;  // share of the scene pairs
  Kind kind;
  Shape (*shape)(Rng&);
  std::function<void(cv::Mat&, Rng&)> paint;
};

auto styled(const StrokeStyle& style) {
  return [&style](cv::Mat& ch, Rng& rng) { paint_styled(ch, rng, style); };
}

const std::vector<Family>& families() {
  static const std::vector<Family> all{
      {"strokes", 20, Kind::Map, [](Rng& r) { return square_ish(r, 40, 340); }, styled(kStrokes)},
      {"thin", 7, Kind::Map, [](Rng& r) { return square_ish(r, 30, 200); }, styled(kThin)},
      {"thick", 6, Kind::Map, [](Rng& r) { return square_ish(r, 60, 300); }, styled(kThick)},
      {"crowded", 12, Kind::Map, [](Rng& r) { return square_ish(r, 40, 160); }, styled(kCrowded)},
      {"tangled", 12, Kind::Map, [](Rng& r) { return square_ish(r, 40, 200); }, paint_tangled},
      {"rings", 5, Kind::Map, [](Rng& r) { return square_ish(r, 30, 200); }, paint_rings},
      {"blobs", 8, Kind::Map, [](Rng& r) { return square_ish(r, 24, 160); }, paint_blobs},
      {"dense", 6, Kind::Map, [](Rng& r) { return square_ish(r, 2, 48); }, paint_dense},
      {"specials", 5, Kind::Map, [](Rng& r) { return square_ish(r, 20, 120); }, paint_specials},
      {"slivers", 6, Kind::Map, sliver_shape, paint_sliver},
      {"sparse-skeleton", 8, Kind::Skeleton, [](Rng& r) { return square_ish(r, 4, 120); }, skeleton_sparse},
      {"block-skeleton", 9, Kind::Skeleton, [](Rng& r) { return square_ish(r, 16, 120); }, skeleton_blocks},
      {"thick-skeleton", 3, Kind::Skeleton, [](Rng& r) { return square_ish(r, 16, 160); }, skeleton_thick},
      {"chains", 5, Kind::Chains, [](Rng&) { return Shape{}; }, nullptr},
  };
  return all;
}

// ---- Arguments ---------------------------------------------------------------

// Mostly the default, else one of the others.
double mostly(Rng& rng, double usual, std::vector<double> others, double p_usual = 0.6) {
  return rng.chance(p_usual) ? usual : rng.pick(others);
}
double turn_deg(Rng& rng) { return mostly(rng, pp::POLYLINE_MAX_TURN_DEG, {0, 15, 60, 90, 180, 359, -20, kNaN, kInf}); }
double gap_bridge(Rng& rng) {
  return mostly(rng, pp::POLYLINE_GAP_BRIDGE, {0, -5, 0.5, 3, 60, 1e9, kInf, -kInf, kNaN}, 0.4);
}

std::vector<std::string> class_names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(1, static_cast<char>('a' + i)));
  return out;
}

// A copy of `inner` inside a larger image of random pixels, as a view: its
// rows are not continuous, and what lies around them must not be read.
cv::Mat embedded(const cv::Mat& inner, Rng& rng) {
  if (inner.empty()) return inner;
  const int top = rng.range(0, 3), left = rng.range(1, 5), bottom = rng.range(0, 3), right = rng.range(1, 5);
  cv::Mat canvas(inner.rows + top + bottom, inner.cols + left + right, inner.type());
  cv::RNG cv_rng(rng.next());
  cv_rng.fill(canvas, cv::RNG::UNIFORM, 0, 2);
  canvas *= 255;
  cv::Mat view = canvas(cv::Rect(left, top, inner.cols, inner.rows));
  inner.copyTo(view);
  return view;
}

// ---- Scene building ------------------------------------------------------------

class Builder {
 public:
  Builder(Scene& scene, Rng& rng) : scene_(scene), rng_(rng) {}

  int add(std::string entry, std::string args, std::function<std::string()> run, int same_as = -1) {
    scene_.calls.push_back({std::move(entry), std::move(args), std::move(run), same_as});
    return static_cast<int>(scene_.calls.size()) - 1;
  }

  // The decoders of a map: on the map itself, and on a view of the same
  // values at an offset in a larger buffer (which must decode alike).
  void map_decoders(const pp::ProbabilityMap& map, bool with_view) {
    std::vector<pp::ProbabilityMap> maps{map};
    std::shared_ptr<std::vector<float>> buffer;
    if (with_view) {
      const size_t n = static_cast<size_t>(map.channels) * map.height * map.width;
      const size_t before = static_cast<size_t>(rng_.range(1, 64)), after = static_cast<size_t>(rng_.range(1, 64));
      buffer = std::make_shared<std::vector<float>>(before + n + after);
      const float fill = rng_.chance(0.5) ? 1.0f : std::numeric_limits<float>::quiet_NaN();
      std::fill(buffer->begin(), buffer->end(), fill);
      if (n > 0) std::copy(map.data.ptr<float>(), map.data.ptr<float>() + n, buffer->data() + before);
      maps.push_back(pp::view_probability_map(buffer->data() + before, map.channels, map.height, map.width));
    }
    const int classes = rng_.chance(0.8) ? map.channels : rng_.range(0, map.channels);
    const std::vector<std::string> names = class_names(classes);
    const int64_t h = map.height, w = map.width;
    const int64_t oh = rng_.chance(0.8) ? h : rng_.range(0, 2 * static_cast<int>(h) + 1);
    const int64_t ow = rng_.chance(0.8) ? w : rng_.range(0, 2 * static_cast<int>(w) + 1);
    const std::string size = std::to_string(classes) + " classes, image " + shape_text(static_cast<int>(oh), static_cast<int>(ow));

    const double pl_thresh = mostly(rng_, 0.5, {0.3, 0.7, 0.0, 0.99, kNaN}, 0.8), pl_gap = gap_bridge(rng_);
    const double kp_thresh = mostly(rng_, 0.5, {0.3, 0.9, 0.0, kNaN}, 0.8);
    const int64_t kp_input = rng_.chance(0.6) ? 512 : rng_.pick(std::vector<int64_t>{640, 64, 1, -256});
    const double kp_nms = mostly(rng_, 8.0, {0, 3, 40, -2, kInf, kNaN});
    const double pg_thresh = mostly(rng_, 0.5, {0.3, 0.7, 0.0, kNaN}, 0.8);
    const double pg_area = mostly(rng_, 100.0, {0, 5, -1, kInf});
    const double pg_eps = mostly(rng_, 0.002, {0, 0.02, 0.3, -0.01, kInf, kNaN});
    int first[3] = {-1, -1, -1};
    for (size_t k = 0; k < maps.size(); ++k) {
      const pp::ProbabilityMap m = maps[k];
      const std::string how = k == 0 ? "" : ", a view at an offset in a larger buffer";
      const int a = add("decode_polylines", size + ", thresh " + num(pl_thresh) + ", gap_bridge " + num(pl_gap) + how,
                        [=, keep = buffer] { return text(pp::decode_polylines(m, names, oh, ow, pl_thresh, pl_gap)); },
                        first[0]);
      const int b = add("decode_keypoints",
                        size + ", input " + std::to_string(kp_input) + ", thresh " + num(kp_thresh) + ", nms " + num(kp_nms) + how,
                        [=, keep = buffer] {
                          return text(pp::decode_keypoints(m, names, oh, ow, kp_input, kp_thresh, kp_nms));
                        },
                        first[1]);
      const int c = add("decode_polygons",
                        size + ", thresh " + num(pg_thresh) + ", min_area " + num(pg_area) + ", eps_ratio " + num(pg_eps) + how,
                        [=, keep = buffer] {
                          return text(pp::decode_polygons(m, names, oh, ow, pg_thresh, pg_area, pg_eps));
                        },
                        first[2]);
      if (k == 0) {
        first[0] = a;
        first[1] = b;
        first[2] = c;
      }
    }
    // Calls that throw after decoding the classes before: one class more
    // than the map has channels.
    if (rng_.chance(0.3)) {
      const std::vector<std::string> more = class_names(map.channels + 1);
      const auto entry = rng_.range(0, 2);
      if (entry == 0) {
        add("decode_polylines", std::to_string(map.channels + 1) + " classes (one more than the channels)",
            [=] { return text(pp::decode_polylines(map, more, h, w)); });
      } else if (entry == 1) {
        add("decode_keypoints", std::to_string(map.channels + 1) + " classes (one more than the channels)",
            [=] { return text(pp::decode_keypoints(map, more, h, w, 512)); });
      } else {
        add("decode_polygons", std::to_string(map.channels + 1) + " classes (one more than the channels)",
            [=] { return text(pp::decode_polygons(map, more, h, w)); });
      }
    }
    if (rng_.chance(0.1)) {
      add("decode_keypoints", "input size 0", [=] { return text(pp::decode_keypoints(map, names, h, w, 0)); });
    }
  }

  // The skeleton tools on a mask, and on a view of it inside a larger image.
  void mask_tools(const cv::Mat& mask, const cv::Mat& skel, bool with_view) {
    const std::string sz = shape_text(mask.rows, mask.cols);
    const int a = add("polyline_skeleton", sz + " mask", [=] { return text(pp::polyline_skeleton(mask)); });
    if (with_view) {
      const cv::Mat v = embedded(mask, rng_);
      add("polyline_skeleton", sz + " mask, a view inside a larger image", [=] { return text(pp::polyline_skeleton(v)); }, a);
    }
    if (rng_.chance(0.3)) {
      const int b = add("skeletonize", sz + " mask", [=] { return text(pp::skeletonize(mask)); });
      if (with_view) {
        const cv::Mat v = embedded(mask, rng_);
        add("skeletonize", sz + " mask, a view inside a larger image", [=] { return text(pp::skeletonize(v)); }, b);
      }
      add("skeletonize_zhang_suen", sz + " mask", [=] { return text(pp::skeletonize_zhang_suen(mask)); });
    }
    if (rng_.chance(0.3)) {
      const int64_t min_len = rng_.pick(std::vector<int64_t>{pp::MIN_CHAIN_LEN, 0, 1, 2, -3, 100});
      const int c = add("trace_polylines", sz + " skeleton, min_len " + std::to_string(min_len),
                        [=] { return text(pp::trace_polylines(skel, min_len)); });
      if (with_view) {
        const cv::Mat v = embedded(skel, rng_);
        add("trace_polylines", sz + " skeleton, min_len " + std::to_string(min_len) + ", a view inside a larger image",
            [=] { return text(pp::trace_polylines(v, min_len)); }, c);
      }
    }
    if (rng_.chance(0.3)) {
      // The mask's plain thinning (steps and all), or the skeleton as it is.
      const bool thinned = rng_.chance(0.7);
      const cv::Mat in = thinned ? pp::skeletonize_zhang_suen(mask) : skel;
      add("remove_staircase_pixels", sz + (thinned ? " thinned mask" : " skeleton"),
          [=] { return text(pp::remove_staircase_pixels(in)); });
    }
  }

  // The tracer on a skeleton and its mask (and on views of both), and the
  // chain tools on its strokes.
  void tracer(const cv::Mat& skel, const cv::Mat& mask, bool with_view) {
    const std::string sz = shape_text(skel.rows, skel.cols);
    const double turn = turn_deg(rng_);
    const std::string args = sz + " skeleton, max_turn_deg " + num(turn);
    const int a = add("trace_strokes", args, [=] { return text(pp::trace_strokes(skel, mask, turn)); });
    if (with_view) {
      const cv::Mat vs = embedded(skel, rng_), vm = embedded(mask, rng_);
      add("trace_strokes", args + ", views inside larger images", [=] { return text(pp::trace_strokes(vs, vm, turn)); }, a);
    }
    if (rng_.chance(0.3)) {
      const double other = turn_deg(rng_);
      add("trace_strokes", sz + " skeleton, max_turn_deg " + num(other), [=] { return text(pp::trace_strokes(skel, mask, other)); });
    }
    const std::vector<pp::PixelChain> strokes = pp::trace_strokes(skel, mask);
    chain_tools(strokes, std::to_string(strokes.size()) + " strokes of the " + sz + " skeleton");
    // Calls that throw: a mask of another size (the skeleton's transpose
    // when it has one), a skeleton of the wrong type.
    if (rng_.chance(0.15)) {
      const cv::Mat other(mask.cols, mask.rows + (mask.rows == mask.cols), CV_8U, cv::Scalar(255));
      add("trace_strokes", sz + " skeleton, mask " + shape_text(other.rows, other.cols),
          [=] { return text(pp::trace_strokes(skel, other)); });
    }
    if (rng_.chance(0.1)) {
      cv::Mat wide;
      skel.convertTo(wide, CV_32F);
      add("trace_strokes", sz + " skeleton of 32-bit floats", [=] { return text(pp::trace_strokes(wide, mask)); });
      add("polyline_skeleton", sz + " mask of 32-bit floats", [=] { return text(pp::polyline_skeleton(wide)); });
    }
  }

  // stitch_chains, simplify_chain and endpoint_tangent on a list of chains.
  void chain_tools(const std::vector<pp::PixelChain>& chains, const std::string& what) {
    const int stitches = rng_.range(1, 3);
    for (int i = 0; i < stitches; ++i) {
      const double gap = gap_bridge(rng_), turn = turn_deg(rng_);
      add("stitch_chains", what + ", gap_bridge " + num(gap) + ", max_turn_deg " + num(turn),
          [=] { return text(pp::stitch_chains(chains, gap, turn)); });
    }
    if (chains.empty()) return;
    const pp::PixelChain c = rng_.pick(chains);
    add("simplify_chain", what + ", a chain of " + std::to_string(c.size()), [=] { return text(pp::simplify_chain(c)); });
    const bool tail = rng_.chance(0.5);
    const int64_t k = rng_.pick(std::vector<int64_t>{pp::POLYLINE_TANGENT_PIXELS, 0, 1, 3, 1000,
                                                     std::numeric_limits<int64_t>::max(), -1});
    add("endpoint_tangent", what + ", a chain of " + std::to_string(c.size()) + (tail ? ", tail" : ", head") + ", k " +
                                std::to_string(k),
        [=] { return text(pp::endpoint_tangent(c, tail, k)); });
  }

  Scene& scene() { return scene_; }

 private:
  Scene& scene_;
  Rng& rng_;
};

// Random chains: walks of 8-neighbours or with jumps, lone points,
// duplicates and closed ones; near the origin or far out (beyond 32 bits,
// where simplifying refuses them, or 2^62 away, where differences between
// ends overflow 64 bits).
std::vector<pp::PixelChain> random_chains(Rng& rng) {
  const int n = rng.range(0, 30);
  const int64_t far = rng.pick(std::vector<int64_t>{0, 0, 0, int64_t{1} << 33, int64_t{1} << 62});
  std::vector<pp::PixelChain> out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty() && rng.chance(0.05)) {  // again, maybe reversed
      pp::PixelChain again = rng.pick(out);
      if (rng.chance(0.5)) std::reverse(again.begin(), again.end());
      out.push_back(std::move(again));
      continue;
    }
    pp::PixelChain c{{rng.range(0, 200) + (rng.chance(0.5) ? far : -far), rng.range(0, 200) + (rng.chance(0.5) ? far : -far)}};
    const int len = rng.chance(0.15) ? 1 : rng.range(2, 40);
    const bool jumps = rng.chance(0.2);
    for (int k = 1; k < len; ++k) {
      pp::Pixel p = c.back();
      p.x += jumps ? rng.range(-6, 6) : rng.range(-1, 1);
      p.y += jumps ? rng.range(-6, 6) : rng.range(-1, 1);
      c.push_back(p);
    }
    if (len > 3 && rng.chance(0.1)) c.push_back(c.front());  // closed
    out.push_back(std::move(c));
  }
  return out;
}

// Calls that throw with nothing decoded before, anywhere in a scene.
void throwing_calls(Builder& b, Rng& rng) {
  switch (rng.range(0, 5)) {
    case 0: {
      const std::vector<pp::PixelChain> chains{{{1, 1}, {2, 2}}, {}, {{5, 5}}};
      b.add("stitch_chains", "a chain with no points", [=] { return text(pp::stitch_chains(chains, 16.0)); });
      break;
    }
    case 1: {
      const std::vector<pp::PixelChain> chains{{{1, 1}, {2, 2}}, {{5, 5}, {6, 6}}};
      b.add("stitch_chains", "gap_bridge NaN", [=] { return text(pp::stitch_chains(chains, kNaN)); });
      break;
    }
    case 2: {
      const pp::PixelChain c{{0, 0}, {1, 1}, {2, 2}};
      b.add("endpoint_tangent", "k -1", [=] { return text(pp::endpoint_tangent(c, true, -1)); });
      break;
    }
    case 3: {
      const pp::PixelChain c{{0, 0}, {int64_t{1} << 40, 1}, {2, 2}};
      b.add("simplify_chain", "a point beyond 32 bits", [=] { return text(pp::simplify_chain(c)); });
      break;
    }
    case 4: {
      const cv::Mat colour(rng.range(1, 9), rng.range(1, 9), CV_8UC3, cv::Scalar(255, 0, 255));
      b.add("trace_polylines", "a 3-channel image", [=] { return text(pp::trace_polylines(colour)); });
      b.add("skeletonize", "a 3-channel image", [=] { return text(pp::skeletonize(colour)); });
      break;
    }
    default: {
      const cv::Mat skel(rng.range(1, 9), rng.range(1, 9), CV_8U, cv::Scalar(255));
      const cv::Mat mask(skel.rows + 1, skel.cols, CV_8U, cv::Scalar(255));
      b.add("trace_strokes", "a mask one row taller than the skeleton", [=] { return text(pp::trace_strokes(skel, mask)); });
    }
  }
}

void map_scene(Builder& b, Rng& rng, const Family& f, const Shape& s) {
  const int channels = rng.chance(0.7) ? 1 : rng.range(2, 3);
  pp::ProbabilityMap map = pp::make_probability_map(channels, s.rows, s.cols);
  for (int c = 0; c < channels; ++c) {
    cv::Mat ch = map.channel(c);
    if (!ch.empty()) f.paint(ch, rng);
  }
  const bool views = rng.chance(0.25);
  if (views) b.scene().family += "+view";
  b.map_decoders(map, views);
  // The pipeline's steps one by one on the first class's mask.
  cv::Mat mask = cv::Mat::zeros(s.rows, s.cols, CV_8U);
  if (!mask.empty()) cv::compare(map.channel(0), pp::POLYLINE_THRESH, mask, cv::CMP_GT);
  const cv::Mat skel = pp::polyline_skeleton(mask);
  b.mask_tools(mask, skel, views);
  b.tracer(skel, mask, views);
}

void skeleton_scene(Builder& b, Rng& rng, const Family& f, const Shape& s) {
  cv::Mat skel = cv::Mat::zeros(s.rows, s.cols, CV_8U);
  if (!skel.empty()) f.paint(skel, rng);
  // The mask the skeleton came from: itself, grown round it, or everything.
  cv::Mat mask;
  switch (skel.empty() ? 0 : rng.range(0, 3)) {
    case 0:
      mask = skel.clone();
      break;
    case 1:
      cv::dilate(skel, mask, cv::Mat(), cv::Point(-1, -1), rng.range(1, 3));
      break;
    case 2:
      mask = cv::Mat(skel.size(), CV_8U, cv::Scalar(255));
      break;
    default:
      mask = skel.clone();
      for (int r = 0; r < mask.rows; ++r) {
        for (int c = 0; c < mask.cols; ++c) {
          if (rng.chance(0.2)) mask.at<uint8_t>(r, c) = 255;
        }
      }
  }
  const bool views = rng.chance(0.25);
  if (views) b.scene().family += "+view";
  b.tracer(skel, mask, views);
  if (rng.chance(0.5)) b.mask_tools(skel, skel, views);
}

// Shuffles a scene's calls (the order is part of the scene), keeping each
// view's reference to its copy.
void shuffle_calls(Scene& s, Rng& rng) {
  const size_t n = s.calls.size();
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng.next() % i]);
  std::vector<int> where(n);
  for (size_t i = 0; i < n; ++i) where[order[i]] = static_cast<int>(i);
  std::vector<Call> calls(n);
  for (size_t i = 0; i < n; ++i) {
    calls[i] = std::move(s.calls[order[i]]);
    if (calls[i].same_as >= 0) calls[i].same_as = where[calls[i].same_as];
  }
  s.calls = std::move(calls);
}

uint64_t mix(uint64_t seed, uint64_t a, uint64_t b) {
  Rng r(seed ^ (a * 0x9e3779b97f4a7c15ull) ^ (b * 0xc2b2ae3d27d4eb4full));
  r.next();
  return r.next();
}

}  // namespace

const std::vector<std::string>& family_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Family& f : families()) out.push_back(f.name);
    return out;
  }();
  return names;
}

namespace {

// The family of a scene pair, and the random source of its shapes.
const Family& pair_family(uint64_t seed, int index, Rng& pair_rng) {
  pair_rng = Rng(mix(seed, static_cast<uint64_t>(index / 2), 1));
  const std::vector<Family>& all = families();
  int total = 0;
  for (const Family& f : all) total += f.weight;
  int pick = pair_rng.range(0, total - 1);
  size_t fi = 0;
  while (pick >= all[fi].weight) pick -= all[fi++].weight;
  return all[fi];
}

}  // namespace

std::string scene_family(uint64_t seed, int index) {
  Rng pair_rng(0);
  return pair_family(seed, index, pair_rng).name;
}

Scene make_scene(uint64_t seed, int index) {
  // The pair's family and first shape come from the pair's numbers, the
  // rest from the scene's own.
  Rng pair_rng(0);
  const Family& f = pair_family(seed, index, pair_rng);
  Shape shape = f.shape(pair_rng);
  if (index % 2 == 1) shape = partner(shape, pair_rng);

  Rng rng(mix(seed, static_cast<uint64_t>(index), 2));
  Scene scene;
  scene.index = index;
  scene.family = f.name;
  Builder b(scene, rng);
  switch (f.kind) {
    case Kind::Map:
      scene.shape = shape_text(shape.rows, shape.cols);
      map_scene(b, rng, f, shape);
      break;
    case Kind::Skeleton:
      scene.shape = shape_text(shape.rows, shape.cols);
      skeleton_scene(b, rng, f, shape);
      break;
    case Kind::Chains: {
      const std::vector<pp::PixelChain> chains = random_chains(rng);
      scene.shape = std::to_string(chains.size()) + " chains";
      b.chain_tools(chains, std::to_string(chains.size()) + " random chains");
      if (!chains.empty()) b.chain_tools(chains, std::to_string(chains.size()) + " random chains");
    }
  }
  const int throwing = rng.range(0, 2);
  for (int i = 0; i < throwing; ++i) throwing_calls(b, rng);
  shuffle_calls(scene, rng);
  return scene;
}

}  // namespace sweep
