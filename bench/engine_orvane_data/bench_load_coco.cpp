// Loads a generated COCO JSON of 20 000 images and 200 000 annotations
// (boxes with polygons, a share with keypoints) and prints the load time and
// the process's peak memory. Usage: bench_load_coco [images] [annotations]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../bench_args.h"
#include "common/output.h"
#include "orvane_engine/orvane_data/readers.h"

namespace {

// Linux reports ru_maxrss in KiB, hence the division. It is a high-water mark that never falls, so
// a later reading includes all earlier use.
long peak_rss_mb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// The fixed seed makes runs with the same arguments write the same values. The stream closes when
// the function returns, so the caller can take the full file size.
void write_dataset(const std::string& path, int n_images, int n_annotations) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::ofstream out(path);
  out << "{\"info\": {\"description\": \"generated\"}, \"licenses\": [],\n\"categories\": [";
  for (int c = 1; c <= 20; ++c) {
    out << (c > 1 ? ", " : "") << "{\"id\": " << c << ", \"name\": \"class_" << c << "\", \"supercategory\": \"\"";
    // Only category 1 declares keypoints, and the annotation loop writes them for that category
    // alone. The two conditions must stay in step.
    if (c == 1) out << ", \"keypoints\": [\"a\", \"b\", \"c\", \"d\", \"e\"]";
    out << "}";
  }
  out << "],\n\"images\": [\n";
  for (int i = 1; i <= n_images; ++i) {
    out << (i > 1 ? ",\n" : "") << "{\"id\": " << i << ", \"file_name\": \"images/frame_" << i
        << ".jpg\", \"width\": 1920, \"height\": 1080, \"license\": 0, \"date_captured\": 0}";
  }
  out << "],\n\"annotations\": [\n";
  char buf[512];
  for (int a = 1; a <= n_annotations; ++a) {
    // Deals annotations to images in turn: with 20000 images, annotations 1 and 20001 both go to
    // image 1. It needs at least one image, or the modulo divides by zero.
    int img = 1 + (a - 1) % n_images;
    // Ids run from 1 to 20, and every twentieth annotation gets category 1, so 200000 annotations
    // give 10000 with keypoints.
    int cat = 1 + a % 20;
    // The ranges keep boxes inside the 1920x1080 image: x + w stays below 1910 and y + h below
    // 1070.
    double x = u(rng) * 1800, y = u(rng) * 1000, w = 10 + u(rng) * 100, h = 10 + u(rng) * 60;
    // The polygon is the box's four corners, so its area is w * h. The object is left open here so
    // that keypoints can be added before the attributes close it.
    std::snprintf(buf, sizeof buf,
                  "%s{\"id\": %d, \"image_id\": %d, \"category_id\": %d, \"segmentation\": [[%.2f, %.2f, %.2f, %.2f, "
                  "%.2f, %.2f, %.2f, %.2f]], \"area\": %.2f, \"bbox\": [%.2f, %.2f, %.2f, %.2f], \"iscrowd\": 0",
                  a > 1 ? ",\n" : "", a, img, cat, x, y, x + w, y, x + w, y + h, x, y + h, w * h, x, y, w, h);
    out << buf;
    if (cat == 1) {
      out << ", \"keypoints\": [";
      for (int k = 0; k < 5; ++k) out << (k ? ", " : "") << x + k << ", " << y + k << ", 2";
      out << "], \"num_keypoints\": 5";
    }
    out << ", \"attributes\": {\"occluded\": false}}";
  }
  out << "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[images=20000] [annotations=200000]");
  args.at_most(2);
  int n_images = args.integer(1, "images", 20000, 1);
  int n_annotations = args.integer(2, "annotations", 200000, 0);
  std::string path = (std::filesystem::temp_directory_path() / ("bench_coco_" + std::to_string(::getpid()) + ".json"))
                         .string();
  write_dataset(path, n_images, n_annotations);
  auto bytes = std::filesystem::file_size(path);
  // Read after the file is generated, so the printed pair shows how far the load raised the peak
  // above what generation had reached.
  long rss_before = peak_rss_mb();

  auto t0 = std::chrono::steady_clock::now();
  // The callback drops the messages it is given, so printing them adds nothing to the measured
  // time.
  auto ds = orvane::data::_load_coco(path, "", [](const std::string&) {});
  auto t1 = std::chrono::steady_clock::now();
  // The removal comes after the second clock reading and after the file size was taken.
  std::filesystem::remove(path);

  // Totals over the loaded records, to compare with the generated input: by default 200000 boxes
  // were written, with five keypoints on each of 10000.
  size_t boxes = 0, polygons = 0, keypoints = 0;
  for (const auto& r : ds.images) {
    boxes += r.bboxes.size();
    polygons += r.polygons.size();
    keypoints += r.keypoints.size();
  }
  char line[512];
  std::snprintf(line, sizeof line,
                "COCO JSON %.1f MB: %zu images, %zu boxes, %zu polygons, %zu keypoints, %zu labels\n"
                "  load: %.3f s (one core)\n  peak RSS: %ld MB (%ld MB before the load)",
                static_cast<double>(bytes) / 1e6, ds.images.size(), boxes, polygons, keypoints, ds.labels.size(),
                std::chrono::duration<double>(t1 - t0).count(), peak_rss_mb(), rss_before);
  orvane::print_out(line);
  return 0;
}
