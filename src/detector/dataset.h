// Training data: the dataset description (dataset.yaml with `path`, `train`,
// `val`, `nc`, `names`), the images/ + labels/ folders it names, the
// augmentations of training (mosaic, random affine, HSV, horizontal flip,
// letterbox) that carry boxes and polygons through every geometric step,
// and a loader that assembles batches on worker threads, deterministic
// under a seed whatever the number of threads.
#pragma once

#include <ATen/core/Tensor.h>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "detector/loss.h"

namespace orvane::detector {

struct DatasetInfo {
  std::string yaml_path;
  std::string root;       // `path`, or the description's folder
  std::string train_dir;  // absolute images folders
  std::string val_dir;
  int64_t nc = 0;
  std::vector<std::string> names;
};

// Reads a dataset description. FileNotFoundError for a missing file,
// ValueError for one without train/val folders or class names, or whose
// `nc` disagrees with its names.
DatasetInfo read_dataset_yaml(const std::string& path);

// One object: class, box corners and (segments) its outline, in pixels of
// the image it belongs to. A label line of five numbers has no outline.
struct Object {
  int64_t cls = 0;
  std::array<float, 4> box{};  // x1, y1, x2, y2
  std::vector<cv::Point2f> polygon;
};

struct Sample {
  cv::Mat image;  // BGR uint8
  std::vector<Object> objects;
};

// An image file and its labels, coordinates normalised to [0, 1].
struct LabelledImage {
  std::string image_path;
  std::string label_path;
  std::vector<Object> objects;  // normalised
};

// The images of a folder (sorted by path) with their label files
// (…/images/x.jpg -> …/labels/x.txt; none: no objects). Images whose label
// file cannot be used (class id outside [0, nc), malformed numbers) are left
// out with a warning.
std::vector<LabelledImage> list_labelled_images(const std::string& images_dir, int64_t nc);

struct AugmentOptions {
  bool enabled = true;  // false: letterbox only
  double hsv_h = 0.015, hsv_s = 0.7, hsv_v = 0.4;
  double degrees = 0.0, translate = 0.1, scale = 0.5, shear = 0.0;
  double fliplr = 0.5, flipud = 0.0;
  double mosaic = 1.0;  // probability
};

// Geometric building blocks, public for testing. Each maps boxes and
// polygons with the image and drops objects that end up (nearly) outside.
// Affine warp of `s` by the 2x3 matrix `m` onto an out_w x out_h canvas.
Sample warp_affine(const Sample& s, const cv::Mat& m, int out_w, int out_h);
Sample flip_horizontal(const Sample& s);
Sample flip_vertical(const Sample& s);
// Letterbox to size x size (no scale-up when !scaleup), padding 114.
Sample letterbox_sample(const Sample& s, int size, bool scaleup);
// Four samples on a 2 size canvas around the centre (xc, yc).
Sample mosaic4(const std::vector<Sample>& four, int size, int xc, int yc);
// Random scale/translate/rotate/shear per the options; border < 0 crops a
// mosaic canvas back to size x size.
Sample random_affine(const Sample& s, const AugmentOptions& o, int size, int border, std::mt19937_64& rng);
void augment_hsv(cv::Mat& bgr, const AugmentOptions& o, std::mt19937_64& rng);

// Polygon clipped to the rectangle [0, w] x [0, h].
std::vector<cv::Point2f> clip_polygon(const std::vector<cv::Point2f>& poly, float w, float h);

struct Batch {
  at::Tensor images;  // (B, 3, H, W) uint8, RGB
  BatchTargets targets;
  std::vector<std::string> files;
};

struct LoaderOptions {
  int imgsz = 640;
  int batch = 16;
  int workers = 0;  // threads assembling batches; 0: on the caller's thread
  bool cache = false;
  bool shuffle = false;
  bool segments = false;  // rasterise masks
  int mask_ratio = 4;
  bool overlap_mask = true;
  AugmentOptions augment;
  bool train = false;  // augmentations on
  uint64_t seed = 0;
  // The user's image a dataset image was copied from, or "" (see
  // Trainer::copied_from): named beside the copy when it cannot be read.
  std::function<std::string(const std::string&)> copied_from;
};

class DataLoader {
 public:
  DataLoader(std::vector<LabelledImage> images, LoaderOptions options);
  size_t size() const { return images_.size(); }
  size_t batches() const;
  // Mosaic probability for the coming epochs (0 closes mosaic).
  void set_mosaic(double p) { options_.augment.mosaic = p; }
  const LoaderOptions& options() const { return options_; }
  const std::vector<LabelledImage>& images() const { return images_; }

  // Iterates the batches of one epoch in order; `fn` runs on the caller's
  // thread. Each sample draws its randomness from (seed, epoch, position).
  void for_each_batch(int epoch, const std::function<void(size_t, Batch&)>& fn) const;

  // One sample as the epoch's pipeline makes it (index into the images).
  Sample make_sample(size_t index, std::mt19937_64& rng) const;

 private:
  // The image resized so its long side is imgsz, objects in its pixels.
  Sample load(size_t index) const;
  // make_sample's work, without naming the image on an OpenCV failure.
  Sample augmented(size_t index, std::mt19937_64& rng) const;
  // The user's image the dataset image was copied from, or "".
  std::string copied_from(const LabelledImage& li) const;
  Batch collate(std::vector<Sample>& samples, const std::vector<size_t>& idx) const;

  std::vector<LabelledImage> images_;
  LoaderOptions options_;
  std::vector<Sample> cache_;
};

// Object masks at the given size: overlap -> one (h, w) map of 1-based
// object indices (objects reordered largest first, so smaller ones stay on
// top); else one (n, h, w) mask per object. Objects without an outline use
// their box.
at::Tensor rasterize_masks(std::vector<Object>& objects, int img_h, int img_w, int ratio, bool overlap);

}  // namespace orvane::detector
