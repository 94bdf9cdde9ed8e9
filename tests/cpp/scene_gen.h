// Generated scenes holding all five annotation kinds, for the end-to-end
// training test and the model-quality benchmark: simple shapes in clear
// colours on a grey background, each in a cell of its own so that nothing
// overlaps, written as PNG images plus one CVAT XML file (through the
// product's own CVAT writer, so the loader reads what the exporter writes).
//
// Layout at 256 px (everything scales with the side):
//   boxes     "square" (red, filled) and "disc" (blue, filled), 1-3 per scene
//   polygons  "triangle" (green, filled), 1-2
//   keypoints "dot" (yellow disc of radius 4 around the point), 2-4
//   polylines "wire" (white, 3 px, two segments), 1-2
//   tags      "bright" (light background instead of dark), "framed"
//             (magenta border); each on about half of the scenes
#pragma once

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/value.h"
#include "orvane_infer/export/export.h"

namespace scene_gen {

struct Box {
  std::string label;
  double x1, y1, x2, y2;
};
struct Shape {  // polygon (closed) or polyline (open)
  std::string label;
  std::vector<cv::Point2d> points;
};
struct Keypoint {
  std::string label;
  double x, y;
};

struct Scene {
  std::string name;  // file name of the image
  int size = 0;      // side in pixels
  cv::Mat image;     // BGR
  std::vector<Box> boxes;
  std::vector<Shape> polygons;
  std::vector<Keypoint> keypoints;
  std::vector<Shape> polylines;
  std::vector<std::string> tags;
};

inline const std::vector<std::string>& box_labels() {
  static const std::vector<std::string> l{"disc", "square"};
  return l;
}

// One scene, the same for the same seed and side.
inline Scene make_scene(uint64_t seed, int size, const std::string& name) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + 1);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  const double s = size / 256.0;

  Scene sc;
  sc.name = name;
  sc.size = size;
  const bool bright = pick(0, 1) == 1;
  const bool framed = pick(0, 1) == 1;
  if (bright) sc.tags.push_back("bright");
  if (framed) sc.tags.push_back("framed");
  const int bg = bright ? 175 : 70;
  sc.image = cv::Mat(size, size, CV_8UC3, cv::Scalar(bg, bg, bg));
  if (framed) {
    const int t = std::max(1, static_cast<int>(std::lround(6 * s)));
    cv::rectangle(sc.image, cv::Rect(0, 0, size, size), cv::Scalar(200, 0, 200), t);
  }

  // A 4 x 4 grid inside an 8 px margin; every object takes a cell of its own.
  const double margin = 8 * s, cell = (size - 2 * margin) / 4.0;
  std::vector<int> cells(16);
  for (int i = 0; i < 16; ++i) cells[i] = i;
  std::shuffle(cells.begin(), cells.end(), rng);
  size_t next = 0;
  auto take = [&](double& cx0, double& cy0) {
    const int c = cells[next++];
    cx0 = margin + (c % 4) * cell;
    cy0 = margin + (c / 4) * cell;
  };
  const double pad = 3 * s;  // keeps shapes off the cell's edges

  const int n_boxes = pick(1, 3);
  for (int i = 0; i < n_boxes; ++i) {
    double x0, y0;
    take(x0, y0);
    const bool square = pick(0, 1) == 1;
    const double side = uni(0.45, 0.9) * (cell - 2 * pad);
    const double x1 = x0 + pad + uni(0, cell - 2 * pad - side), y1 = y0 + pad + uni(0, cell - 2 * pad - side);
    const int ix1 = static_cast<int>(std::lround(x1)), iy1 = static_cast<int>(std::lround(y1));
    const int iside = std::max(2, static_cast<int>(std::lround(side)));
    if (square) {
      cv::rectangle(sc.image, cv::Rect(ix1, iy1, iside, iside), cv::Scalar(30, 30, 220), cv::FILLED);
      sc.boxes.push_back({"square", double(ix1), double(iy1), double(ix1 + iside), double(iy1 + iside)});
    } else {
      // The box holds exactly the circle's pixels.
      const int r = iside / 2;
      cv::circle(sc.image, cv::Point(ix1 + r, iy1 + r), r, cv::Scalar(220, 80, 20), cv::FILLED, cv::LINE_8);
      sc.boxes.push_back({"disc", double(ix1), double(iy1), double(ix1 + 2 * r + 1), double(iy1 + 2 * r + 1)});
    }
  }

  const int n_polygons = pick(1, 2);
  for (int i = 0; i < n_polygons; ++i) {
    double x0, y0;
    take(x0, y0);
    const double lo = pad, hi = cell - pad;
    // Three corners in three different thirds of the cell keep the area large.
    std::vector<cv::Point2d> pts{{x0 + uni(lo, cell * 0.4), y0 + uni(lo, cell * 0.35)},
                                 {x0 + uni(cell * 0.6, hi), y0 + uni(lo, cell * 0.5)},
                                 {x0 + uni(cell * 0.2, cell * 0.8), y0 + uni(cell * 0.7, hi)}};
    std::vector<cv::Point> ipts;
    for (auto& p : pts) {
      p = {std::round(p.x), std::round(p.y)};
      ipts.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    cv::fillPoly(sc.image, std::vector<std::vector<cv::Point>>{ipts}, cv::Scalar(40, 200, 40), cv::LINE_8);
    sc.polygons.push_back({"triangle", pts});
  }

  const int n_keypoints = pick(2, 4);
  for (int i = 0; i < n_keypoints; ++i) {
    double x0, y0;
    take(x0, y0);
    const double x = std::round(x0 + uni(cell * 0.25, cell * 0.75)), y = std::round(y0 + uni(cell * 0.25, cell * 0.75));
    const int r = std::max(1, static_cast<int>(std::lround(4 * s)));
    cv::circle(sc.image, cv::Point(static_cast<int>(x), static_cast<int>(y)), r, cv::Scalar(0, 220, 230), cv::FILLED);
    sc.keypoints.push_back({"dot", x, y});
  }

  const int n_polylines = pick(1, 2);
  for (int i = 0; i < n_polylines; ++i) {
    double x0, y0;
    take(x0, y0);
    const double lo = pad + 2 * s, hi = cell - pad - 2 * s;
    std::vector<cv::Point2d> pts{{x0 + lo, y0 + uni(lo, hi)},
                                 {x0 + cell / 2, y0 + uni(lo, hi)},
                                 {x0 + hi, y0 + uni(lo, hi)}};
    std::vector<cv::Point> ipts;
    for (auto& p : pts) {
      p = {std::round(p.x), std::round(p.y)};
      ipts.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    const int t = std::max(1, static_cast<int>(std::lround(3 * s)));
    cv::polylines(sc.image, std::vector<std::vector<cv::Point>>{ipts}, false, cv::Scalar(245, 245, 245), t);
    sc.polylines.push_back({"wire", pts});
  }
  return sc;
}

// The scene's annotations as detection records (score 1), the form the
// CVAT writer takes.
inline std::vector<orvane::Value> records(const Scene& sc) {
  using orvane::Dict;
  using orvane::List;
  using orvane::Tuple;
  using orvane::Value;
  std::vector<Value> out;
  auto shape = [&](const char* type, const Shape& p) {
    List pts;
    for (const auto& q : p.points) pts.items.emplace_back(Tuple{{Value(q.x), Value(q.y)}});
    Dict d;
    d.set("type", type);
    d.set("points", pts);
    d.set("score", 1.0);
    d.set("label", p.label);
    out.emplace_back(d);
  };
  for (const auto& b : sc.boxes) {
    Dict d;
    d.set("type", "bbox");
    d.set("box", List{{Value(b.x1), Value(b.y1), Value(b.x2), Value(b.y2)}});
    d.set("score", 1.0);
    d.set("label", b.label);
    out.emplace_back(d);
  }
  for (const auto& p : sc.polygons) shape("polygon", p);
  for (const auto& k : sc.keypoints) {
    Dict d;
    d.set("type", "keypoint");
    d.set("x", k.x);
    d.set("y", k.y);
    d.set("score", 1.0);
    d.set("label", k.label);
    out.emplace_back(d);
  }
  for (const auto& p : sc.polylines) shape("polyline", p);
  for (const auto& t : sc.tags) {
    Dict d;
    d.set("type", "tag");
    d.set("label", t);
    d.set("score", 1.0);
    out.emplace_back(d);
  }
  return out;
}

// `count` scenes of `size` px named "<prefix>_NNN.png", written into
// `image_dir`, and their CVAT XML at `xml_path`. Scene i uses seed
// `seed + i`.
inline std::vector<Scene> write_dataset(const std::string& image_dir, const std::string& xml_path, int count, int size,
                                        uint64_t seed, const std::string& prefix = "scene") {
  std::filesystem::create_directories(image_dir);
  std::vector<Scene> scenes;
  orvane::exporter::ImagePreds preds;
  orvane::Dict meta;
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%03d.png", prefix.c_str(), i);
    Scene sc = make_scene(seed + static_cast<uint64_t>(i), size, name);
    cv::imwrite((std::filesystem::path(image_dir) / name).string(), sc.image);
    preds.emplace_back(name, records(sc));
    orvane::Dict m;
    m.set("width", int64_t{size});
    m.set("height", int64_t{size});
    meta.set(name, m);
    scenes.push_back(std::move(sc));
  }
  std::ofstream(xml_path, std::ios::binary) << orvane::exporter::to_cvat(preds, meta);
  return scenes;
}

}  // namespace scene_gen
