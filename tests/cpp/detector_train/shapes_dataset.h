// A generated YOLO dataset of simple shapes (rectangles, ellipses,
// triangles), laid out as the dataset writer lays it out: dataset.yaml,
// train/{images,labels}, val/{images,labels}; labels are outlines.
#pragma once

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace shapes {

// Draws filled shapes on plain backgrounds and writes each image's label text from the same
// vertices it paints, so labels and pixels agree. One seeded generator feeds every random choice
// in turn, and images are numbered across both parts: the first n_train go to train, the rest to
// val. Coordinates are divided by the image size and printed through a clamp to 0..1 with six
// decimals. The yaml comes last, and its path is what the caller gets back.
inline std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", std::clamp(v, 0.0, 1.0));
  return b;
}

// Writes n_train + n_val images of size x size pixels; returns the
// dataset.yaml path. Labels are boxes when box_labels, else outlines.
inline std::string write_dataset(const std::filesystem::path& root, int n_train, int n_val, int size, unsigned seed,
                                 bool box_labels = false) {
  namespace fs = std::filesystem;
  std::mt19937 rng(seed);
  // Every draw advances the shared generator, so adding or removing one changes all the images
  // after it.
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (const char* part : {"train", "val"}) {
    fs::create_directories(root / part / "images");
    fs::create_directories(root / part / "labels");
  }
  const cv::Scalar colors[3] = {cv::Scalar(40, 40, 220), cv::Scalar(40, 200, 40), cv::Scalar(220, 60, 40)};
  for (int i = 0; i < n_train + n_val; ++i) {
    const char* part = i < n_train ? "train" : "val";
    cv::Mat img(size, size, CV_8UC3, cv::Scalar(uni(90, 140), uni(90, 140), uni(90, 140)));
    std::string labels;
    const int n_obj = 1 + static_cast<int>(rng() % 3);
    std::vector<cv::Rect> taken;
    for (int k = 0; k < n_obj; ++k) {
      const int cls = static_cast<int>(rng() % 3);
      const double r = uni(0.12, 0.22) * size;
      // The centre stays r + 1 from each edge, so the whole shape lies inside: at size 100 and r =
      // 20 it falls in 21..79.
      const double cx = uni(r + 1, size - r - 1), cy = uni(r + 1, size - r - 1);
      cv::Rect bb(static_cast<int>(cx - r), static_cast<int>(cy - r), static_cast<int>(2 * r), static_cast<int>(2 * r));
      bool overlaps = false;
      for (const auto& t : taken) overlaps = overlaps || (bb & t).area() > 0;
      // A shape whose square meets an earlier one is skipped, not redrawn, so an image may hold
      // fewer than n_obj, but the first is kept.
      if (overlaps) continue;
      taken.push_back(bb);
      std::vector<cv::Point2d> poly;
      if (cls == 0) {
        poly = {{cx - r, cy - r * 0.7}, {cx + r, cy - r * 0.7}, {cx + r, cy + r * 0.7}, {cx - r, cy + r * 0.7}};
      } else if (cls == 1) {
        // Sixteen points, 22.5 degrees apart, at the same radius both ways.
        for (int a = 0; a < 16; ++a)
          poly.emplace_back(cx + r * std::cos(a * M_PI / 8), cy + r * std::sin(a * M_PI / 8));
      } else {
        poly = {{cx, cy - r}, {cx + r, cy + r}, {cx - r, cy + r}};
      }
      std::vector<cv::Point> ip;
      // Pixels take the rounded vertices while the label keeps the exact ones, up to half a pixel
      // apart.
      for (const auto& p : poly) ip.emplace_back(cvRound(p.x), cvRound(p.y));
      cv::fillPoly(img, std::vector<std::vector<cv::Point>>{ip}, colors[cls], cv::LINE_AA);
      if (!labels.empty()) labels += "\n";
      labels += std::to_string(cls);
      if (box_labels) {
        double x1 = 1e9, y1 = 1e9, x2 = -1e9, y2 = -1e9;
        // The box is the outline's extent, not bb: a rectangle with cx = 50, cy = 40, r = 20 at
        // size 100 spans 30..70 by 26..54, giving "0.5 0.4 0.4 0.28" to six decimals.
        for (const auto& p : poly) x1 = std::min(x1, p.x), y1 = std::min(y1, p.y), x2 = std::max(x2, p.x), y2 = std::max(y2, p.y);
        labels += " " + num((x1 + x2) / 2 / size) + " " + num((y1 + y2) / 2 / size) + " " + num((x2 - x1) / size) + " " +
                  num((y2 - y1) / size);
      } else {
        for (const auto& p : poly) labels += " " + num(p.x / size) + " " + num(p.y / size);
      }
    }
    const std::string stem = "img" + std::to_string(i);
    cv::imwrite((root / part / "images" / (stem + ".png")).string(), img);
    std::ofstream(root / part / "labels" / (stem + ".txt"), std::ios::binary) << labels;
  }
  const fs::path yaml = root / "dataset.yaml";
  std::ofstream y(yaml, std::ios::binary);
  // The names must keep the order of cls and colors: 0, 1, 2.
  y << "path : \"" << root.string() << "\"\n"
    << "train: train/images\n"
    << "val  : val/images\n"
    << "\n"
    << "nc   : 3\n"
    << "names: [\"rectangle\", \"ellipse\", \"triangle\"]\n";
  return yaml.string();
}

}  // namespace shapes
