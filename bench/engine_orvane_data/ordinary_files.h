// Ordinary dataset files of a given size, the yardsticks the reader benches
// set their hostile files against: what a tool writes for a real dataset.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace bench::ordinary {

inline std::string n(size_t i) { return std::to_string(i); }

// A coordinate of item i that looks irregular, in [0, scale).
inline double coord(size_t i, size_t k, double scale) {
  return static_cast<double>((i * 37 + k * 53) % 997) * scale / 997;
}

// COCO instances: 20 categories, images of ten annotations each, every
// annotation a polygon and its box.
inline std::string coco(size_t bytes) {
  std::string s = R"({"info": {"description": "generated"}, "licenses": [], "categories": [)";
  for (int c = 1; c <= 20; ++c) s += (c > 1 ? ", " : "") + std::string(R"({"id": )") + n(c) + R"(, "name": "class_)" + n(c) + "\"}";
  s += "],\n\"images\": [";
  const size_t images = bytes / 2600 + 1;  // ten annotations each
  for (size_t i = 1; i <= images; ++i) {
    s += (i > 1 ? ",\n" : "") + std::string(R"({"id": )") + n(i) + R"(, "file_name": "images/frame_)" + n(i) +
         R"(.jpg", "width": 1920, "height": 1080})";
  }
  s += "],\n\"annotations\": [";
  char buf[400];
  for (size_t a = 1; s.size() + 300 < bytes; ++a) {
    const double x = coord(a, 0, 1800), y = coord(a, 1, 1000);
    std::snprintf(buf, sizeof buf,
                  "%s{\"id\": %zu, \"image_id\": %zu, \"category_id\": %zu, \"segmentation\": [[%.2f, %.2f, %.2f, %.2f, "
                  "%.2f, %.2f, %.2f, %.2f]], \"area\": 1200.00, \"bbox\": [%.2f, %.2f, 40.00, 30.00], \"iscrowd\": 0}",
                  a > 1 ? ",\n" : "", a, 1 + a % images, 1 + a % 20, x, y, x + 40, y, x + 40, y + 30, x, y + 30, x, y);
    s += buf;
  }
  return s + "]}\n";
}

// A data.yaml naming its classes in a long list.
inline std::string data_yaml(size_t bytes) {
  std::string s = "train: images\nnames:\n";
  for (size_t i = 0; s.size() < bytes; ++i) s += "  - class_" + n(i) + "\n";
  return s;
}

// One Pascal VOC file of many objects, object i named name(i).
inline std::string voc(size_t bytes, const std::function<std::string(size_t)>& name) {
  std::string s = "<annotation>\n  <folder>JPEGImages</folder>\n  <filename>a.jpg</filename>\n"
                  "  <size><width>1920</width><height>1080</height><depth>3</depth></size>\n";
  for (size_t i = 0; s.size() < bytes; ++i) {
    const size_t x = (i * 13) % 1800, y = (i * 29) % 1000;
    s += "  <object><name>" + name(i) + "</name><pose>Unspecified</pose><truncated>0</truncated>"
         "<difficult>0</difficult><bndbox><xmin>" + n(x) + "</xmin><ymin>" + n(y) + "</ymin><xmax>" + n(x + 40) +
         "</xmax><ymax>" + n(y + 30) + "</ymax></bndbox></object>\n";
  }
  return s + "</annotation>\n";
}

inline std::string voc(size_t bytes) {
  return voc(bytes, [](size_t i) { return "class_" + n(i % 20); });
}

}  // namespace bench::ordinary
