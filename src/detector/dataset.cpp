/*
 * Turns a dataset description and its label files into training batches. Labels are read as
 * fractions of the image, become pixels when the loader reads the image, and go back to fractions
 * of the canvas when a batch is collated. In between, each geometric step changes the picture and
 * its objects together, so the two must be altered in step. The loader derives every random stream
 * from the seed, the epoch and the position in the epoch, so a batch does not depend on which
 * thread builds it. Worker threads share the image list, options and cache for reading only.
 */
#include "detector/dataset.h"

#include <ATen/ATen.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <sstream>

#include "common/errors.h"
#include "common/image_exts.h"
#include "common/pytext.h"
#include "detector/image_file.h"
#include "detector/logger.h"

namespace orvane::detector {

namespace fs = std::filesystem;

namespace {

// The system's one list of image extensions.
bool is_image(const fs::path& p) { return has_image_extension(p.filename().string()); }

// Mixes all 64 bits, so inputs that differ by one, such as consecutive epochs or positions, give
// unrelated seeds. The arithmetic relies on unsigned wrap-around.
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Draws from the half-open range [a, b); a must not exceed b.
double uniform(std::mt19937_64& rng, double a, double b) {
  return std::uniform_real_distribution<double>(a, b)(rng);
}

// Smallest upright box around the points. Without the empty check the huge starting values would
// be returned; the zero box has no area, so the later filters drop it.
std::array<float, 4> polygon_box(const std::vector<cv::Point2f>& poly) {
  float x1 = 1e30f, y1 = 1e30f, x2 = -1e30f, y2 = -1e30f;
  for (const auto& p : poly) {
    x1 = std::min(x1, p.x), y1 = std::min(y1, p.y);
    x2 = std::max(x2, p.x), y2 = std::max(y2, p.y);
  }
  if (poly.empty()) return {0, 0, 0, 0};
  return {x1, y1, x2, y2};
}

// A box wholly outside the canvas collapses to zero width or height on its edge, which the
// callers' size checks then reject.
std::array<float, 4> clip_box(std::array<float, 4> b, float w, float h) {
  b[0] = std::clamp(b[0], 0.f, w), b[2] = std::clamp(b[2], 0.f, w);
  b[1] = std::clamp(b[1], 0.f, h), b[3] = std::clamp(b[3], 0.f, h);
  return b;
}

// Keeps objects whose box is at least 2 px wide and high, kept at least
// `area_thr` of its (scaled) area and not thinner than 1:100.
bool box_candidate(const std::array<float, 4>& before, const std::array<float, 4>& after, double scale,
                   double area_thr = 0.1) {
  // The scale applies to both sides, so the old area grows by its square. A 40x40 box under scale
  // 0.5 counts as 20x20 = 400; if clipping leaves 3x10 = 30, the ratio 0.075 is below 0.1 and the
  // object goes.
  const double w1 = (before[2] - before[0]) * scale, h1 = (before[3] - before[1]) * scale;
  const double w2 = after[2] - after[0], h2 = after[3] - after[1];
  // The tiny terms only keep a zero side from dividing by zero.
  const double ar = std::max(w2 / (h2 + 1e-16), h2 / (w2 + 1e-16));
  return w2 > 2 && h2 > 2 && w2 * h2 / (w1 * h1 + 1e-16) > area_thr && ar < 100;
}

// Objects after a geometric step: clipped to the canvas and filtered.
void finish_objects(std::vector<Object>& objs, const std::vector<std::array<float, 4>>& before, double scale, float w,
                    float h) {
  // `before[i]` must be the box of `objs[i]` ahead of the geometric step, in source pixels.
  // Filtering goes into a second vector because erasing in place would break that pairing.
  std::vector<Object> kept;
  for (size_t i = 0; i < objs.size(); ++i) {
    Object o = std::move(objs[i]);
    if (!o.polygon.empty()) {
      o.polygon = clip_polygon(o.polygon, w, h);
      // Fewer than three points enclose no area.
      if (o.polygon.size() < 3) continue;
      o.box = polygon_box(o.polygon);
    } else {
      o.box = clip_box(o.box, w, h);
    }
    if (!box_candidate(before[i], o.box, scale)) continue;
    kept.push_back(std::move(o));
  }
  objs = std::move(kept);
}

std::vector<std::array<float, 4>> boxes_of(const std::vector<Object>& objs) {
  std::vector<std::array<float, 4>> b;
  for (const auto& o : objs) b.push_back(o.box);
  return b;
}

// Reads the matrix rows as raw doubles, so `m` must be CV_64F with at least two rows of three;
// warp_affine converts its input for this reason.
cv::Point2f apply(const cv::Mat& m, const cv::Point2f& p) {
  const double* r0 = m.ptr<double>(0);
  const double* r1 = m.ptr<double>(1);
  return {static_cast<float>(r0[0] * p.x + r0[1] * p.y + r0[2]), static_cast<float>(r1[0] * p.x + r1[1] * p.y + r1[2])};
}

// Without an "images" folder in the path, the label file is looked for beside the image.
std::string label_path_for(const fs::path& img) {
  // …/images/a/b.jpg -> …/labels/a/b.txt (the last "images" component).
  std::vector<fs::path> parts(img.begin(), img.end());
  // Searching from the end picks the innermost folder: /images/set/images/a.jpg gives
  // /images/set/labels/a.txt. The last component is the file itself, so it does not count as a
  // folder.
  for (size_t i = parts.size(); i-- > 0;) {
    if (parts[i] == "images" && i + 1 < parts.size()) {
      parts[i] = "labels";
      fs::path out;
      for (const auto& p : parts) out /= p;
      out.replace_extension(".txt");
      return out.string();
    }
  }
  fs::path out = img;
  out.replace_extension(".txt");
  return out.string();
}

// Lists, mappings and nulls give an empty text instead of a conversion exception.
std::string scalar_text(const YAML::Node& n) { return n.IsScalar() ? n.as<std::string>() : std::string(); }

fs::path resolve_in(const fs::path& root, const std::string& rel) {
  fs::path p(rel);
  return p.is_absolute() ? p : root / p;
}

}  // namespace

DatasetInfo read_dataset_yaml(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("dataset description not found: " + path);
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    throw ValueError("dataset description " + path + " is not valid YAML: " + e.what());
  }
  if (!doc.IsMap()) throw ValueError("dataset description " + path + " must be a mapping");
  DatasetInfo info;
  info.yaml_path = path;
  // Relative paths count from the description's own folder, not from the directory the process was
  // started in.
  const fs::path here = fs::absolute(fs::path(path)).parent_path();
  fs::path root = here;
  if (doc["path"] && doc["path"].IsScalar() && !scalar_text(doc["path"]).empty()) {
    root = resolve_in(here, scalar_text(doc["path"]));
    // A dataset folder that was moved keeps working from its own folder.
    if (!fs::is_directory(root, ec)) root = here;
  }
  info.root = root.string();
  for (const char* key : {"train", "val"}) {
    if (!doc[key] || !doc[key].IsScalar())
      throw ValueError(std::string("dataset description ") + path + " has no '" + key + "' images folder");
    // The folder's existence is not checked here; list_labelled_images returns an empty list for
    // one that is missing.
    const fs::path p = resolve_in(root, scalar_text(doc[key]));
    (std::string(key) == "train" ? info.train_dir : info.val_dir) = p.string();
  }
  const YAML::Node names = doc["names"];
  // Class names must be plain texts: a nested list or mapping is refused
  // here rather than escaping as a YAML conversion error.
  auto name_of = [&](const YAML::Node& n) {
    if (!n.IsScalar()) throw ValueError("dataset description " + path + ": class names in 'names' must be texts");
    return n.as<std::string>();
  };
  if (names && names.IsSequence()) {
    for (const auto& n : names) info.names.push_back(name_of(n));
  } else if (names && names.IsMap()) {
    // A mapping may list its ids in any order, but they must run from 0 without a gap, because a
    // name's position in the vector is its class id. Keys 0, 1 and 3 make a map of three, and the
    // lookup of 2 fails.
    std::map<int64_t, std::string> m;
    for (const auto& kv : names) {
      auto id = pytext::parse_int(scalar_text(kv.first));
      if (!id || *id < 0) throw ValueError("dataset description " + path + ": 'names' keys must be class ids");
      m[*id] = name_of(kv.second);
    }
    for (int64_t i = 0; i < static_cast<int64_t>(m.size()); ++i) {
      auto it = m.find(i);
      if (it == m.end()) throw ValueError("dataset description " + path + ": 'names' misses class id " + std::to_string(i));
      info.names.push_back(it->second);
    }
  } else {
    throw ValueError("dataset description " + path + " has no 'names' list");
  }
  // The names decide the class count; `nc` in the file is optional and only checked against it.
  info.nc = static_cast<int64_t>(info.names.size());
  if (doc["nc"] && doc["nc"].IsScalar()) {
    auto nc = pytext::parse_int(scalar_text(doc["nc"]));
    if (!nc || *nc != info.nc)
      throw ValueError("dataset description " + path + ": 'nc' is " + scalar_text(doc["nc"]) + " but 'names' lists " +
                       std::to_string(info.nc) + " classes");
  }
  if (info.nc < 1) throw ValueError("dataset description " + path + " lists no classes");
  return info;
}

// Each label line is a class id followed by coordinates. One unusable line drops the whole image,
// since training with part of its objects would present the others as background.
std::vector<LabelledImage> list_labelled_images(const std::string& images_dir, int64_t nc) {
  std::vector<LabelledImage> out;
  std::error_code ec;
  if (!fs::is_directory(images_dir, ec)) return out;
  std::vector<fs::path> files;
  // The error_code overloads stop the walk on a directory error instead of throwing.
  for (auto it = fs::recursive_directory_iterator(images_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && is_image(it->path())) files.push_back(it->path());
  // Directory order is unspecified. The loader's seeded shuffle permutes positions in this list,
  // so sorting is what makes a seed repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    LabelledImage li;
    li.image_path = f.string();
    li.label_path = label_path_for(f);
    // If the file cannot be opened, the first getline fails, `ok` stays true and the image is kept
    // without objects.
    std::ifstream in(li.label_path);
    bool ok = true;
    std::string why;
    std::string line;
    while (ok && std::getline(in, line)) {
      std::istringstream ss(line);
      std::vector<double> v;
      std::string tok;
      while (ss >> tok) {
        auto x = pytext::parse_float(tok);
        if (!x || !std::isfinite(*x)) {
          ok = false;
          why = "malformed number '" + tok + "'";
          break;
        }
        v.push_back(*x);
      }
      // Blank lines are skipped; after a bad token this ends the loop, as `ok` is false.
      if (!ok || v.empty()) continue;
      const double c = v[0];
      // The id is parsed as a float, so "2.0" is accepted and "2.5" refused. With three classes
      // the valid ids are 0 to 2.
      if (c != std::floor(c) || c < 0 || c >= static_cast<double>(nc)) {
        ok = false;
        why = "label class " + pytext::float_str(c) + " outside the dataset's " + std::to_string(nc) + " classes";
        break;
      }
      Object o;
      o.cls = static_cast<int64_t>(c);
      // Limits the corners, not the centre and size, so a box over the edge is cut instead of
      // moved: centre 0.05 with width 0.2 spans -0.05 to 0.15 and becomes 0 to 0.15.
      auto cl = [](double x) { return static_cast<float>(std::clamp(x, 0.0, 1.0)); };
      if (v.size() == 5) {
        const double cx = v[1], cy = v[2], w = v[3], h = v[4];
        o.box = {cl(cx - w / 2), cl(cy - h / 2), cl(cx + w / 2), cl(cy + h / 2)};
      } else if (v.size() >= 7 && v.size() % 2 == 1) {
        for (size_t k = 1; k + 1 < v.size(); k += 2) o.polygon.emplace_back(cl(v[k]), cl(v[k + 1]));
        o.box = polygon_box(o.polygon);
      } else {
        ok = false;
        why = "a label line needs 5 numbers (box) or an odd count of at least 7 (polygon)";
        break;
      }
      // An object with no area after limiting is left out, but the image stays usable.
      if (o.box[2] - o.box[0] <= 0 || o.box[3] - o.box[1] <= 0) continue;
      li.objects.push_back(std::move(o));
    }
    if (!ok) {
      log_warning(li.image_path + ": ignoring image with unusable labels in " + li.label_path + ": " + why);
      continue;
    }
    out.push_back(std::move(li));
  }
  return out;
}

// Each pass cuts against one edge and hands its result to the next. Points on an edge count as
// inside, and a polygon wholly outside comes back empty.
std::vector<cv::Point2f> clip_polygon(const std::vector<cv::Point2f>& poly, float w, float h) {
  // Sutherland-Hodgman against the four edges.
  std::vector<cv::Point2f> cur = poly;
  auto clip = [&](auto inside, auto cross) {
    std::vector<cv::Point2f> out;
    const size_t n = cur.size();
    for (size_t i = 0; i < n; ++i) {
      const cv::Point2f& a = cur[i];
      const cv::Point2f& b = cur[(i + 1) % n];
      const bool ia = inside(a), ib = inside(b);
      if (ia) out.push_back(a);
      // `cross` runs only when exactly one end is inside, so the two ends differ in the tested
      // coordinate and the division by their difference cannot be by zero. From (-10, 0) to (30,
      // 20) at x = 0, t is 10 / 40 = 0.25 and y is 5.
      if (ia != ib) out.push_back(cross(a, b));
    }
    cur = std::move(out);
  };
  auto at_x = [](const cv::Point2f& a, const cv::Point2f& b, float x) {
    const float t = (x - a.x) / (b.x - a.x);
    return cv::Point2f(x, a.y + t * (b.y - a.y));
  };
  auto at_y = [](const cv::Point2f& a, const cv::Point2f& b, float y) {
    const float t = (y - a.y) / (b.y - a.y);
    return cv::Point2f(a.x + t * (b.x - a.x), y);
  };
  clip([](const cv::Point2f& p) { return p.x >= 0; }, [&](auto a, auto b) { return at_x(a, b, 0); });
  clip([&](const cv::Point2f& p) { return p.x <= w; }, [&](auto a, auto b) { return at_x(a, b, w); });
  clip([](const cv::Point2f& p) { return p.y >= 0; }, [&](auto a, auto b) { return at_y(a, b, 0); });
  clip([&](const cv::Point2f& p) { return p.y <= h; }, [&](auto a, auto b) { return at_y(a, b, h); });
  return cur;
}

// `m_in` maps source pixels to output pixels and may have any numeric depth. The objects go
// through the same matrix, then are clipped and filtered against the output canvas.
Sample warp_affine(const Sample& s, const cv::Mat& m_in, int out_w, int out_h) {
  cv::Mat m;
  m_in.convertTo(m, CV_64F);
  Sample r;
  cv::warpAffine(s.image, r.image, m, cv::Size(out_w, out_h), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(114, 114, 114));
  // The root of the determinant is the mean length factor: halving both axes gives sqrt(0.25) =
  // 0.5. Rotation leaves it unchanged, so box_candidate compares areas at the same magnification.
  const double scale = std::sqrt(std::abs(m.at<double>(0, 0) * m.at<double>(1, 1) - m.at<double>(0, 1) * m.at<double>(1, 0)));
  r.objects = s.objects;
  for (auto& o : r.objects) {
    if (!o.polygon.empty()) {
      for (auto& p : o.polygon) p = apply(m, p);
    } else {
      // All four corners are needed, since a rotation or shear can make any of them the extreme.
      // The upright box around them can be larger than the object: a 10x10 box turned by 45
      // degrees becomes about 14.1 wide.
      const cv::Point2f c[4] = {apply(m, {o.box[0], o.box[1]}), apply(m, {o.box[2], o.box[1]}),
                                apply(m, {o.box[2], o.box[3]}), apply(m, {o.box[0], o.box[3]})};
      o.box = polygon_box(std::vector<cv::Point2f>(c, c + 4));
    }
  }
  finish_objects(r.objects, boxes_of(s.objects), scale, static_cast<float>(out_w), static_cast<float>(out_h));
  return r;
}

Sample flip_horizontal(const Sample& s) {
  Sample r;
  cv::flip(s.image, r.image, 1);
  const float w = static_cast<float>(s.image.cols);
  r.objects = s.objects;
  // A box's sides are pixel edges, an outline's points pixel centres (it is
  // filled through them, and the mirror takes pixel x to w - 1 - x).
  for (auto& o : r.objects) {
    // The old right side becomes the new left one, which keeps x1 <= x2: at width 100, a box from
    // 10 to 30 lands on 70 to 90.
    o.box = {w - o.box[2], o.box[1], w - o.box[0], o.box[3]};
    if (o.polygon.empty()) continue;
    // Clipping allows a point at x = w, which would mirror to -1; the limit holds it at 0.
    for (auto& p : o.polygon) p.x = std::max(0.0f, w - 1 - p.x);
    o.box = polygon_box(o.polygon);
  }
  return r;
}

Sample flip_vertical(const Sample& s) {
  Sample r;
  cv::flip(s.image, r.image, 0);
  const float h = static_cast<float>(s.image.rows);
  r.objects = s.objects;
  for (auto& o : r.objects) {  // as flip_horizontal
    o.box = {o.box[0], h - o.box[3], o.box[2], h - o.box[1]};
    if (o.polygon.empty()) continue;
    for (auto& p : o.polygon) p.y = std::max(0.0f, h - 1 - p.y);
    o.box = polygon_box(o.polygon);
  }
  return r;
}

// Scales by the tighter side so the whole image fits, then centres it. Nothing can leave the
// canvas, so no object is clipped or filtered here.
Sample letterbox_sample(const Sample& s, int size, bool scaleup) {
  const int h = s.image.rows, w = s.image.cols;
  double r = std::min(static_cast<double>(size) / h, static_cast<double>(size) / w);
  if (!scaleup) r = std::min(r, 1.0);
  const int nw = static_cast<int>(std::round(w * r)), nh = static_cast<int>(std::round(h * r));
  const double dw = (size - nw) / 2.0, dh = (size - nh) / 2.0;
  // The 0.1 settles odd padding: with size 640 and a height of 481, dh is 79.5 and top is
  // round(79.4) = 79, leaving the extra row at the bottom.
  const int left = static_cast<int>(std::round(dw - 0.1)), top = static_cast<int>(std::round(dh - 0.1));
  // Uses the rounded size over the original for each axis instead of `r`, so the objects follow
  // the pixels exactly as resized.
  cv::Mat m = (cv::Mat_<double>(2, 3) << static_cast<double>(nw) / w, 0, left, 0, static_cast<double>(nh) / h, top);
  Sample out;
  cv::Mat resized;
  if (nw != w || nh != h) cv::resize(s.image, resized, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
  else resized = s.image;
  out.image = cv::Mat(size, size, CV_8UC3, cv::Scalar(114, 114, 114));
  resized.copyTo(out.image(cv::Rect(left, top, nw, nh)));
  out.objects = s.objects;
  for (auto& o : out.objects) {
    for (auto& p : o.polygon) p = apply(m, p);
    // The matrix has no rotation or shear, so two opposite corners are enough.
    const cv::Point2f a = apply(m, {o.box[0], o.box[1]}), b = apply(m, {o.box[2], o.box[3]});
    o.box = {a.x, a.y, b.x, b.y};
  }
  return out;
}

// Tiles go top left, top right, bottom left, bottom right, each with its inner corner at (xc, yc).
// The `a` values are the rectangle on the canvas, the `b` values the equally large part of the
// tile that fills it; what does not fit is cut from the tile's outer sides.
Sample mosaic4(const std::vector<Sample>& four, int s, int xc, int yc) {
  Sample out;
  out.image = cv::Mat(2 * s, 2 * s, CV_8UC3, cv::Scalar(114, 114, 114));
  std::vector<std::array<float, 4>> before;
  for (size_t i = 0; i < four.size() && i < 4; ++i) {
    const cv::Mat& img = four[i].image;
    const int h = img.rows, w = img.cols;
    int x1a, y1a, x2a, y2a, x1b, y1b, x2b, y2b;
    if (i == 0) {
      // With s = 640, xc = 500 and a tile 640 wide, the canvas part is 0 to 500 and the tile part
      // 140 to 640, so its objects shift by padw = 0 - 140 = -140.
      x1a = std::max(xc - w, 0), y1a = std::max(yc - h, 0), x2a = xc, y2a = yc;
      x1b = w - (x2a - x1a), y1b = h - (y2a - y1a), x2b = w, y2b = h;
    } else if (i == 1) {
      x1a = xc, y1a = std::max(yc - h, 0), x2a = std::min(xc + w, 2 * s), y2a = yc;
      x1b = 0, y1b = h - (y2a - y1a), x2b = std::min(w, x2a - x1a), y2b = h;
    } else if (i == 2) {
      x1a = std::max(xc - w, 0), y1a = yc, x2a = xc, y2a = std::min(2 * s, yc + h);
      x1b = w - (x2a - x1a), y1b = 0, x2b = w, y2b = std::min(y2a - y1a, h);
    } else {
      x1a = xc, y1a = yc, x2a = std::min(xc + w, 2 * s), y2a = std::min(2 * s, yc + h);
      x1b = 0, y1b = 0, x2b = std::min(w, x2a - x1a), y2b = std::min(y2a - y1a, h);
    }
    if (x2a > x1a && y2a > y1a)
      img(cv::Rect(x1b, y1b, x2b - x1b, y2b - y1b)).copyTo(out.image(cv::Rect(x1a, y1a, x2a - x1a, y2a - y1a)));
    const float padw = static_cast<float>(x1a - x1b), padh = static_cast<float>(y1a - y1b);
    for (Object o : four[i].objects) {
      o.box = {o.box[0] + padw, o.box[1] + padh, o.box[2] + padw, o.box[3] + padh};
      for (auto& p : o.polygon) p += cv::Point2f(padw, padh);
      before.push_back(o.box);
      out.objects.push_back(std::move(o));
    }
  }
  // Objects only need to stay on the canvas here; the affine step that
  // follows filters by size.
  std::vector<Object> kept;
  const float side = static_cast<float>(2 * s);
  for (auto& o : out.objects) {
    if (!o.polygon.empty()) {
      o.polygon = clip_polygon(o.polygon, side, side);
      if (o.polygon.size() < 3) continue;
      o.box = polygon_box(o.polygon);
    } else {
      o.box = clip_box(o.box, side, side);
    }
    if (o.box[2] - o.box[0] <= 0 || o.box[3] - o.box[1] <= 0) continue;
    kept.push_back(std::move(o));
  }
  out.objects = std::move(kept);
  return out;
}

// A negative border shrinks the output: a 1280 mosaic with border -320 gives 1280 - 640 = 640.
// Values are drawn from `rng` in statement order, so reordering these lines changes what a seed
// produces.
Sample random_affine(const Sample& s, const AugmentOptions& o, int size, int border, std::mt19937_64& rng) {
  const int out_h = s.image.rows + 2 * border, out_w = s.image.cols + 2 * border;
  cv::Mat C = cv::Mat::eye(3, 3, CV_64F);
  // Moves the image centre to the origin, so rotation, scale and shear act about the centre and
  // not the top left corner.
  C.at<double>(0, 2) = -s.image.cols / 2.0;
  C.at<double>(1, 2) = -s.image.rows / 2.0;
  // The small addition keeps the range from being empty when the option is 0.
  const double a = uniform(rng, -o.degrees, o.degrees + 1e-12);
  const double sc = uniform(rng, 1 - o.scale, 1 + o.scale + 1e-12);
  cv::Mat R = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat r2 = cv::getRotationMatrix2D(cv::Point2f(0, 0), a, sc);
  r2.copyTo(R.rowRange(0, 2));
  cv::Mat S = cv::Mat::eye(3, 3, CV_64F);
  S.at<double>(0, 1) = std::tan(uniform(rng, -o.shear, o.shear + 1e-12) * M_PI / 180);
  S.at<double>(1, 0) = std::tan(uniform(rng, -o.shear, o.shear + 1e-12) * M_PI / 180);
  cv::Mat T = cv::Mat::eye(3, 3, CV_64F);
  // Puts the centre back near the middle of the output: translate 0.1 on a width of 640 places it
  // between 256 and 384.
  T.at<double>(0, 2) = uniform(rng, 0.5 - o.translate, 0.5 + o.translate + 1e-12) * out_w;
  T.at<double>(1, 2) = uniform(rng, 0.5 - o.translate, 0.5 + o.translate + 1e-12) * out_h;
  // The product applies from right to left: centre, rotate and scale, shear, translate. Another
  // order would give a different warp.
  cv::Mat M = T * S * R * C;
  (void)size;
  return warp_affine(s, M.rowRange(0, 2), out_w, out_h);
}

// Changes `bgr` in place, so its pixels must not be shared with a cached sample. With all three
// gains at 0 it returns without drawing from `rng`.
void augment_hsv(cv::Mat& bgr, const AugmentOptions& o, std::mt19937_64& rng) {
  if (o.hsv_h == 0 && o.hsv_s == 0 && o.hsv_v == 0) return;
  const double r0 = uniform(rng, -1, 1) * o.hsv_h + 1, r1 = uniform(rng, -1, 1) * o.hsv_s + 1,
               r2 = uniform(rng, -1, 1) * o.hsv_v + 1;
  cv::Mat hsv;
  cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
  cv::Mat lut(1, 256, CV_8UC3);
  for (int x = 0; x < 256; ++x) {
    // Hue in 8-bit OpenCV images is an angle stored as 0 to 179, so it wraps: 179 * 1.015 = 181
    // after truncation, which becomes 1. Saturation and value are magnitudes and stop at 0 and
    // 255.
    lut.at<cv::Vec3b>(0, x) = cv::Vec3b(static_cast<uchar>(static_cast<int>(x * r0) % 180),
                                        cv::saturate_cast<uchar>(std::clamp(x * r1, 0.0, 255.0)),
                                        cv::saturate_cast<uchar>(std::clamp(x * r2, 0.0, 255.0)));
  }
  cv::LUT(hsv, lut, hsv);
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
}

// With `overlap`, the objects are also reordered to match the map, so a caller must read their
// boxes and classes after this call.
at::Tensor rasterize_masks(std::vector<Object>& objects, int img_h, int img_w, int ratio, bool overlap) {
  const int mh = img_h / ratio, mw = img_w / ratio;
  std::vector<cv::Mat> ms;
  std::vector<int> areas;
  cv::Mat full;
  for (const auto& o : objects) {
    std::vector<cv::Point> pts;
    if (!o.polygon.empty()) {
      for (const auto& p : o.polygon)
        pts.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    } else {
      const int x1 = static_cast<int>(std::lround(o.box[0])), y1 = static_cast<int>(std::lround(o.box[1]));
      const int x2 = static_cast<int>(std::lround(o.box[2])), y2 = static_cast<int>(std::lround(o.box[3]));
      pts = {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
    }
    // Drawn at the image's own size and then shrunk, so that a mask cell
    // stands for the centre of the pixels it covers: the prototypes are
    // enlarged the same way at prediction. Drawing the outline divided by the
    // ratio on the small grid instead puts every mask (ratio - 1) / 2 pixels
    // up and left of its object, and the predicted outlines come out shifted
    // down and right by as much.
    full.create(img_h, img_w, CV_8U);
    full.setTo(0);
    // Filling with 1 means the interpolated and rounded cells are still only 0 or 1.
    cv::fillPoly(full, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(1));
    cv::Mat m;
    if (ratio == 1) m = full.clone();
    else cv::resize(full, m, cv::Size(mw, mh), 0, 0, cv::INTER_LINEAR);
    areas.push_back(cv::countNonZero(m));
    ms.push_back(m);
  }
  if (!overlap) {
    at::Tensor out = at::zeros({static_cast<int64_t>(ms.size()), mh, mw}, at::kByte);
    // Each mask is a freshly allocated matrix without row padding, so its mh * mw bytes can be
    // copied in one block.
    for (size_t i = 0; i < ms.size(); ++i)
      std::memcpy(out[static_cast<int64_t>(i)].data_ptr<uint8_t>(), ms[i].data, static_cast<size_t>(mh * mw));
    return out;
  }
  std::vector<size_t> order(ms.size());
  std::iota(order.begin(), order.end(), 0);
  // Areas are counted on the reduced grid. The stable sort leaves objects of equal area in their
  // given order, so the result is repeatable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return areas[a] > areas[b]; });
  std::vector<Object> sorted;
  cv::Mat idx = cv::Mat::zeros(mh, mw, CV_8U);
  at::Tensor out = at::zeros({mh, mw}, at::kShort);
  auto acc = out.accessor<int16_t, 2>();
  for (size_t k = 0; k < order.size(); ++k) {
    const cv::Mat& m = ms[order[k]];
    for (int y = 0; y < mh; ++y) {
      const uchar* row = m.ptr<uchar>(y);
      for (int x = 0; x < mw; ++x)
        if (row[x]) acc[y][x] = static_cast<int16_t>(k + 1);
    }
    sorted.push_back(std::move(objects[order[k]]));
  }
  objects = std::move(sorted);
  return out;
}

DataLoader::DataLoader(std::vector<LabelledImage> images, LoaderOptions options)
    : images_(std::move(images)), options_(std::move(options)) {
  if (options_.batch < 1) throw ValueError("batch must be at least 1");
  // Fills the cache up front, so an unreadable image throws from the constructor, and the workers
  // later find the cache complete and never write to it.
  if (options_.cache) {
    cache_.resize(images_.size());
    for (size_t i = 0; i < images_.size(); ++i) cache_[i] = load(i);
  }
}

size_t DataLoader::batches() const {
  // Rounds up, so the last batch may be short: 33 images in batches of 16 give 48 / 16 = 3, the
  // last holding one image.
  const size_t b = static_cast<size_t>(options_.batch);
  return (images_.size() + b - 1) / b;
}

Sample DataLoader::load(size_t index) const {
  // While the constructor fills the cache, the entry is still empty and the file is read. The
  // returned copy shares its pixels with the cache, so callers must not draw into the image.
  if (!cache_.empty() && !cache_[index].image.empty()) return cache_[index];
  const LabelledImage& li = images_[index];
  Sample s;
  images::DecodedImage decoded = images::read_image(li.image_path);
  if (!decoded) {
    const std::string original = copied_from(li);
    images::throw_if_over_limit(decoded, li.image_path, original);
    std::string named = li.image_path;
    if (!original.empty()) named += " (the copy of " + pytext::repr_str(original) + ")";
    throw RuntimeError("image not readable: " + named + ": " + decoded.reason);
  }
  cv::Mat img = std::move(decoded.image);
  const int h0 = img.rows, w0 = img.cols;
  const double r = static_cast<double>(options_.imgsz) / std::max(h0, w0);
  if (r != 1.0) {
    // The cap guards against the ceiling overshooting imgsz through rounding error. At imgsz 640 a
    // 1280x720 image has r = 0.5 and becomes 640x360.
    const int w = std::max(1, std::min(static_cast<int>(std::ceil(w0 * r)), options_.imgsz));
    const int h = std::max(1, std::min(static_cast<int>(std::ceil(h0 * r)), options_.imgsz));
    images::naming_image(li.image_path, [&] {
      // Area averaging when shrinking avoids the aliasing that linear sampling would give.
      cv::resize(img, s.image, cv::Size(w, h), 0, 0, r > 1 ? cv::INTER_LINEAR : cv::INTER_AREA);
    }, copied_from(li));
  } else {
    s.image = img;
  }
  // Objects use the size actually obtained, not `r`, so they stay aligned despite the rounding.
  const float w = static_cast<float>(s.image.cols), h = static_cast<float>(s.image.rows);
  for (Object o : li.objects) {
    o.box = {o.box[0] * w, o.box[1] * h, o.box[2] * w, o.box[3] * h};
    for (auto& p : o.polygon) p = {p.x * w, p.y * h};
    s.objects.push_back(std::move(o));
  }
  return s;
}

std::string DataLoader::copied_from(const LabelledImage& li) const {
  // An unset std::function would throw when called.
  return options_.copied_from ? options_.copied_from(li.image_path) : "";
}

Sample DataLoader::make_sample(size_t index, std::mt19937_64& rng) const {
  // An OpenCV failure names the sample's image (a mosaic's other three are
  // read, and named, by load).
  const LabelledImage& li = images_[index];
  return images::naming_image(li.image_path, [&] { return augmented(index, rng); }, copied_from(li));
}

Sample DataLoader::augmented(size_t index, std::mt19937_64& rng) const {
  const int size = options_.imgsz;
  const AugmentOptions& a = options_.augment;
  // Draws nothing from `rng`. Small images are enlarged only when the loader is set to train.
  if (!options_.train || !a.enabled) return letterbox_sample(load(index), size, options_.train);
  Sample s;
  // With mosaic at 0 no number is drawn, so closing mosaic also shifts the later draws of the same
  // sample.
  if (a.mosaic > 0 && uniform(rng, 0, 1) < a.mosaic) {
    std::vector<Sample> four{load(index)};
    // The other three may repeat each other or the first image. The list cannot be empty here,
    // since `index` refers to an entry in it.
    std::uniform_int_distribution<size_t> pick(0, images_.size() - 1);
    for (int k = 0; k < 3; ++k) four.push_back(load(pick(rng)));
    // At size 640 the centre lies between 320 and 960 on the 1280 canvas, so each tile gets at
    // least a quarter of each side.
    const int xc = static_cast<int>(uniform(rng, size / 2.0, 1.5 * size));
    const int yc = static_cast<int>(uniform(rng, size / 2.0, 1.5 * size));
    s = random_affine(mosaic4(four, size, xc, yc), a, size, -size / 2, rng);
  } else {
    s = random_affine(letterbox_sample(load(index), size, true), a, size, 0, rng);
  }
  // The warp above gave `s` pixels of its own, so changing them in place leaves the cache
  // untouched.
  augment_hsv(s.image, a, rng);
  if (a.flipud > 0 && uniform(rng, 0, 1) < a.flipud) s = flip_vertical(s);
  if (a.fliplr > 0 && uniform(rng, 0, 1) < a.fliplr) s = flip_horizontal(s);
  return s;
}

// Needs at least one sample, and all of one size, because the batch takes its height and width
// from the first. `idx[i]` must be the image that sample i was made from.
Batch DataLoader::collate(std::vector<Sample>& samples, const std::vector<size_t>& idx) const {
  Batch b;
  const int64_t n = static_cast<int64_t>(samples.size());
  const int h = samples[0].image.rows, w = samples[0].image.cols;
  b.images = at::empty({n, 3, h, w}, at::kByte);
  std::vector<float> bi, cls, boxes;
  std::vector<at::Tensor> masks;
  for (int64_t i = 0; i < n; ++i) {
    Sample& s = samples[static_cast<size_t>(i)];
    const LabelledImage& li = images_[idx[static_cast<size_t>(i)]];
    b.files.push_back(li.image_path);
    cv::Mat rgb;
    images::naming_image(li.image_path, [&] { cv::cvtColor(s.image, rgb, cv::COLOR_BGR2RGB); }, copied_from(li));
    // from_blob does not own the pixels; they must be copied into the batch before `rgb` is
    // destroyed at the end of the iteration.
    at::Tensor t = at::from_blob(rgb.data, {h, w, 3}, at::kByte).permute({2, 0, 1});
    b.images[i].copy_(t);
    if (options_.segments) {
      // Must come before the loop below: it may reorder the objects, and the target rows have to
      // follow the order the masks use.
      at::Tensor m = rasterize_masks(s.objects, h, w, options_.mask_ratio, options_.overlap_mask);
      masks.push_back(m);
    }
    for (const auto& o : s.objects) {
      bi.push_back(static_cast<float>(i));
      cls.push_back(static_cast<float>(o.cls));
      // Corners become centre and size as fractions of the canvas: at width 640, x from 64 to 192
      // gives centre 0.2 and width 0.2.
      boxes.push_back((o.box[0] + o.box[2]) / 2 / w);
      boxes.push_back((o.box[1] + o.box[3]) / 2 / h);
      boxes.push_back((o.box[2] - o.box[0]) / w);
      boxes.push_back((o.box[3] - o.box[1]) / h);
    }
  }
  const int64_t no = static_cast<int64_t>(cls.size());
  b.targets.batch_idx = at::tensor(bi, at::kFloat).view({no});
  b.targets.cls = at::tensor(cls, at::kFloat).view({no});
  b.targets.bboxes = at::tensor(boxes, at::kFloat).view({no, 4});
  if (options_.segments) {
    // Overlap gives one index map per image, (B, h, w); otherwise there is one mask per target
    // row, in the same order as the boxes.
    if (options_.overlap_mask) b.targets.masks = at::stack(masks);
    else b.targets.masks = no ? at::cat(masks) : at::zeros({0, h / options_.mask_ratio, w / options_.mask_ratio}, at::kByte);
  }
  return b;
}

void DataLoader::for_each_batch(int epoch, const std::function<void(size_t, Batch&)>& fn) const {
  const size_t n = images_.size();
  if (n == 0) return;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  const uint64_t epoch_seed = splitmix(options_.seed ^ splitmix(static_cast<uint64_t>(epoch) + 1));
  if (options_.shuffle) {
    std::mt19937_64 rng(epoch_seed);
    std::shuffle(order.begin(), order.end(), rng);
  }
  const size_t bs = static_cast<size_t>(options_.batch);
  const size_t nb = batches();
  // Runs on several threads at once, so it only reads `order` and the loader. It holds `order` by
  // reference and must not outlive this call.
  auto build = [this, &order, bs, n, epoch_seed](size_t k) {
    std::vector<size_t> idx;
    std::vector<Sample> samples;
    for (size_t j = k * bs; j < std::min(n, (k + 1) * bs); ++j) {
      // A generator per position, instead of one shared by the batch, makes a sample independent
      // of the batch size, the worker count and the samples before it.
      std::mt19937_64 rng(splitmix(epoch_seed ^ splitmix(j + 0x5151)));
      idx.push_back(order[j]);
      samples.push_back(make_sample(order[j], rng));
    }
    return collate(samples, idx);
  };
  if (options_.workers <= 0) {
    for (size_t k = 0; k < nb; ++k) {
      Batch b = build(k);
      fn(k, b);
    }
    return;
  }
  // Up to two batches per worker in flight, consumed in order.
  const size_t depth = static_cast<size_t>(options_.workers) * 2;
  std::deque<std::future<Batch>> q;
  // The queue holds batches k to next - 1 in order, so its front is the one to deliver next, even
  // if a later one finishes first.
  size_t next = 0;
  auto fill = [&] {
    while (next < nb && q.size() < depth) q.push_back(std::async(std::launch::async, build, next++));
  };
  // On an error the futures left in `q` wait for their batches as they are
  // destroyed, before `order` goes.
  fill();
  for (size_t k = 0; k < nb; ++k) {
    // Waits for the batch if needed and rethrows on the caller's thread what building it threw.
    Batch b = q.front().get();
    q.pop_front();
    // Refilling before `fn` lets the workers build ahead while the caller uses this batch.
    fill();
    fn(k, b);
  }
}

}  // namespace orvane::detector
