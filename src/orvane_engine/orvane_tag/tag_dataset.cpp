#include "orvane_engine/orvane_tag/tag_dataset.h"

#include <ATen/ATen.h>

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "detector/image_file.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_tag/pil_resize.h"

namespace orvane::orvane_tag {

namespace {

// Red, green and blue: the knob's kind holds exactly three.
std::array<float, 3> rgb_knob(const char* name) {
  const std::vector<double> v = config::get_floats(name);
  return {static_cast<float>(v.at(0)), static_cast<float>(v.at(1)), static_cast<float>(v.at(2))};
}

// Grey of one RGB pixel as the host's image library converts RGB to L.
inline uint8_t grey_of(const uint8_t* p) {
  return static_cast<uint8_t>((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 0x8000) >> 16);
}

// blend(a, b, alpha) of the host's image library for one 8-bit value:
// a + alpha * (b - a) in 32-bit floats, cut towards zero; clipped only when
// alpha lies outside [0, 1] (inside it the value cannot leave 0..255).
inline uint8_t blend(int a, int b, float alpha) {
  const float v = static_cast<float>(a) + alpha * static_cast<float>(b - a);
  if (alpha >= 0.0f && alpha <= 1.0f) return static_cast<uint8_t>(v);
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

// The enhancers walk the pixels as one run of R, G, B bytes.
void require_rgb(const cv::Mat& rgb) {
  if (rgb.type() != CV_8UC3 || !rgb.isContinuous()) throw ValueError("expected a continuous 8-bit RGB image");
}

}  // namespace

TagDataset::TagDataset(std::vector<TagSample> samples_, std::string img_dir_, int64_t input_size_,
                       std::vector<std::string> tag_names_, bool augment_)
    : samples(std::move(samples_)),
      img_dir(std::move(img_dir_)),
      input_size(input_size_),
      tag_names(std::move(tag_names_)),
      augment(augment_),
      pixel_mean(rgb_knob("PIXEL_MEAN")),
      pixel_std(rgb_knob("PIXEL_STD")) {
  if (input_size < 1) throw ValueError("input_size must be at least 1, got " + std::to_string(input_size));
}

TagItem TagDataset::get(size_t index, training_utils::SampleRng& rng) const {
  if (index >= samples.size()) {
    throw IndexError("tag sample index " + std::to_string(index) + " out of range (" + std::to_string(samples.size()) +
                     " samples)");
  }
  const TagSample& s = samples[index];
  const std::string path = paths::join(img_dir, s.name);
  cv::Mat rgb = detail::load_rgb(path);
  const int side = static_cast<int>(input_size);
  images::naming_image(path, [&] {
    rgb = pil_resize_bilinear(rgb, side, side);
    if (augment) detail::augment_rgb(rgb, rng);
  });
  at::Tensor label = at::empty({static_cast<int64_t>(s.label.size())}, at::kFloat);
  if (!s.label.empty()) std::memcpy(label.data_ptr<float>(), s.label.data(), s.label.size() * sizeof(float));
  return {detail::to_normalized(rgb, pixel_mean, pixel_std), label};
}

TagItem collate_tags(std::vector<TagItem>&& items) {
  std::vector<at::Tensor> images, labels;
  images.reserve(items.size());
  labels.reserve(items.size());
  for (auto& it : items) {
    images.push_back(std::move(it.image));
    labels.push_back(std::move(it.label));
  }
  return {at::stack(images), at::stack(labels)};
}

namespace detail {

cv::Mat load_rgb(const std::string& path) {
  // Errors named as the host's image library names them.
  const images::DecodedImage bgr = images::read_image(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (bgr.read_error) std::rethrow_exception(bgr.read_error);
  images::throw_if_over_limit(bgr, path);
  if (!bgr) throw OSError("cannot identify image file " + pytext::repr_str(path) + ": " + bgr.reason);
  cv::Mat rgb;
  images::naming_image(path, [&] { cv::cvtColor(bgr.image, rgb, cv::COLOR_BGR2RGB); });
  return rgb;
}

void adjust_brightness(cv::Mat& rgb, float factor) {
  require_rgb(rgb);
  const size_t n = rgb.total() * 3;
  uint8_t* p = rgb.ptr<uint8_t>();
  for (size_t i = 0; i < n; ++i) p[i] = blend(0, p[i], factor);
}

void adjust_contrast(cv::Mat& rgb, float factor) {
  require_rgb(rgb);
  // The mean of the grey image, from its histogram, rounded half up.
  const size_t pixels = rgb.total();
  const uint8_t* q = rgb.ptr<uint8_t>();
  std::array<uint64_t, 256> hist{};
  for (size_t i = 0; i < pixels; ++i) ++hist[grey_of(q + 3 * i)];
  double sum = 0;
  for (int v = 0; v < 256; ++v) sum += static_cast<double>(v) * static_cast<double>(hist[static_cast<size_t>(v)]);
  const int mean = pixels ? static_cast<int>(sum / static_cast<double>(pixels) + 0.5) : 0;
  uint8_t* p = rgb.ptr<uint8_t>();
  for (size_t i = 0; i < pixels * 3; ++i) p[i] = blend(mean, p[i], factor);
}

void adjust_saturation(cv::Mat& rgb, float factor) {
  require_rgb(rgb);
  const size_t pixels = rgb.total();
  uint8_t* p = rgb.ptr<uint8_t>();
  for (size_t i = 0; i < pixels; ++i, p += 3) {
    const int g = grey_of(p);
    for (int c = 0; c < 3; ++c) p[c] = blend(g, p[c], factor);
  }
}

void augment_rgb(cv::Mat& rgb, training_utils::SampleRng& rng) {
  if (rng.uniform() < 0.5) cv::flip(rgb, rgb, 1);
  // The order of the four jitters (hue included, which stays off) is drawn
  // first, then the three factors, as the host's transform draws them.
  std::array<int, 4> order{0, 1, 2, 3};
  for (size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[rng.below(i + 1)]);
  const float brightness = static_cast<float>(rng.uniform(0.8, 1.2));
  const float contrast = static_cast<float>(rng.uniform(0.8, 1.2));
  const float saturation = static_cast<float>(rng.uniform(0.8, 1.2));
  for (int fn : order) {
    if (fn == 0) adjust_brightness(rgb, brightness);
    if (fn == 1) adjust_contrast(rgb, contrast);
    if (fn == 2) adjust_saturation(rgb, saturation);
  }
}

at::Tensor to_normalized(const cv::Mat& rgb, const std::array<float, 3>& mean, const std::array<float, 3>& std) {
  const int64_t h = rgb.rows, w = rgb.cols;
  at::Tensor out = at::empty({3, h, w}, at::kFloat);
  float* o = out.data_ptr<float>();
  // A lookup per channel: 256 values instead of a division per pixel, with
  // the same float32 steps (v / 255, - mean, / std).
  std::array<std::array<float, 256>, 3> lut;
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) {
      lut[static_cast<size_t>(c)][static_cast<size_t>(v)] =
          (static_cast<float>(v) / 255.0f - mean[static_cast<size_t>(c)]) / std[static_cast<size_t>(c)];
    }
  }
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* p = rgb.ptr<uint8_t>(static_cast<int>(y));
    for (int64_t x = 0; x < w; ++x) {
      for (int64_t c = 0; c < 3; ++c) o[(c * h + y) * w + x] = lut[static_cast<size_t>(c)][p[x * 3 + c]];
    }
  }
  return out;
}

}  // namespace detail

}  // namespace orvane::orvane_tag
