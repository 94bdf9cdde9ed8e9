/*
 * Turns image records into training batches. The constructor keeps the records that carry a listed
 * class; get_arrays decodes, resizes and rasterizes one of them, _apply_aug may distort image and
 * masks together, and get converts both to float tensors, which collate_seg stacks. The members
 * stay unchanged after construction, so loader threads can share the dataset, each call bringing
 * its own generator. The order of draws from that generator shapes the result: a draw added or
 * moved alters the augmentations that follow it.
 */
#include "orvane_engine/training_utils/seg_dataset.h"

#include <ATen/ATen.h>
#include <c10/util/StringUtil.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/errors.h"
#include "common/paths.h"
#include "detector/image_file.h"

namespace orvane::training_utils {

Masks zero_masks(size_t channels, int S) {
  Masks out;
  out.reserve(channels);
  // Each channel needs its own zeros call: copies of one cv::Mat share pixels, so drawing one
  // class would mark them all.
  for (size_t c = 0; c < channels; ++c) out.push_back(cv::Mat::zeros(S, S, CV_8UC1));
  return out;
}

std::vector<const std::string*> record_labels(const data::ImageRecord& rec, const std::string& ann_key) {
  std::vector<const std::string*> out;
  auto take = [&out](const auto& list) {
    // Stores addresses, not copies, so the result must not outlive the labels it points to.
    for (const auto& e : list) out.push_back(&e.label.str());
  };
  if (ann_key == "keypoints") take(rec.keypoints);
  else if (ann_key == "polygons") take(rec.polygons);
  else if (ann_key == "polylines") take(rec.polylines);
  else if (ann_key == "bboxes") take(rec.bboxes);
  else if (ann_key == "tags") take(rec.tags);
  return out;
}

cv::Mat read_bgr(const std::string& path) {
  images::DecodedImage img = images::read_image(path);
  // Comes before the decode test so that an image above the pixel limit raises its own error, not
  // "unreadable image".
  images::throw_if_over_limit(img, path);
  if (!img) throw FileNotFoundError("unreadable image: " + path + ": " + img.reason);
  return img.image;
}

namespace {

void color_jitter(cv::Mat& img, SampleRng& rng) {
  // One gain per channel for the whole image, so the tint shifts evenly instead of adding pixel
  // noise.
  float gains[3];
  for (float& g : gains) g = static_cast<float>(rng.uniform(0.7, 1.3));
  for (int y = 0; y < img.rows; ++y) {
    uchar* p = img.ptr<uchar>(y);
    for (int x = 0; x < img.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The clamp keeps the cast to 8 bits in range: 200 at gain 1.3 would be 260 and becomes
        // 255, while 101 at gain 0.75 is 75.75 and is stored as 75.
        const float v = std::clamp(static_cast<float>(p[3 * x + c]) * gains[c], 0.0f, 255.0f);
        p[3 * x + c] = static_cast<uchar>(v);  // fraction cut off
      }
    }
  }
}

}  // namespace

std::pair<cv::Mat, Masks> _apply_aug(cv::Mat img, Masks masks, int S, const AugSet& aug, SampleRng& rng) {
  if (aug.color_jitter && rng.uniform() < 0.5) {
    // color_jitter writes in place and cv::Mat copies share pixels; without the clone the caller's
    // image would change too.
    img = img.clone();
    color_jitter(img, rng);
  }
  if (aug.hflip && rng.uniform() < 0.5) {
    cv::Mat flipped;
    cv::flip(img, flipped, 1);
    img = flipped;
    for (auto& m : masks) {
      cv::Mat f;
      cv::flip(m, f, 1);
      m = f;
    }
  }
  if (aug.rotate_deg != 0.0 && rng.uniform() < 0.5) {
    const double angle = rng.uniform(-aug.rotate_deg, aug.rotate_deg);
    const cv::Mat rot = cv::getRotationMatrix2D(cv::Point2f(S / 2.0f, S / 2.0f), angle, 1.0);
    cv::Mat out;
    cv::warpAffine(img, out, rot, cv::Size(S, S), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    img = out;
    for (auto& m : masks) {
      cv::Mat w;
      // Masks take nearest-neighbour sampling, which keeps them at 0 and 1, and a zero border, so
      // no target appears in the corners that the image fills by reflection.
      cv::warpAffine(m, w, rot, cv::Size(S, S), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
      m = w;
    }
  }
  if (aug.scale_range && rng.uniform() < 0.3) {
    const double scale = rng.uniform(aug.scale_range->first, aug.scale_range->second);
    // Truncated, not rounded: S = 512 at scale 1.1 gives 563, and at scale 0.8 gives 409.
    const int new_s = static_cast<int>(S * scale);
    cv::Mat resized;
    cv::resize(img, resized, cv::Size(new_s, new_s), 0, 0, cv::INTER_LINEAR);
    Masks rm;
    for (const auto& m : masks) {
      cv::Mat r;
      // Nearest-neighbour sampling at the pixel centres that the image's
      // bilinear resize uses (plain INTER_NEAREST samples at the corners,
      // shifting the mask by up to half a pixel against the image).
      cv::resize(m, r, cv::Size(new_s, new_s), 0, 0, cv::INTER_NEAREST_EXACT);
      rm.push_back(r);
    }
    if (new_s >= S) {
      // Centre crop: 563 against 512 gives offset 25. The clones detach the S x S result from the
      // larger buffer.
      const int off = (new_s - S) / 2;
      const cv::Rect roi(off, off, S, S);
      img = resized(roi).clone();
      for (size_t c = 0; c < masks.size(); ++c) masks[c] = rm[c](roi).clone();
    } else {
      // Centre padding with black: 409 in 512 gives offset 51, leaving 51 pixels before and 52
      // after.
      const int off = (S - new_s) / 2;
      const cv::Rect roi(off, off, new_s, new_s);
      img = cv::Mat::zeros(S, S, CV_8UC3);
      // The view already has the source's size and type, so copyTo writes through it into the
      // padded image; a mismatch would allocate a separate buffer and leave the padding untouched.
      resized.copyTo(img(roi));
      for (size_t c = 0; c < masks.size(); ++c) {
        masks[c] = cv::Mat::zeros(S, S, CV_8UC1);
        rm[c].copyTo(masks[c](roi));
      }
    }
  }
  return {img, masks};
}

at::Tensor normalise_image(const cv::Mat& rgb) {
  const int h = rgb.rows, w = rgb.cols;
  at::Tensor out = at::empty({3, h, w}, at::kFloat);
  float* dst = out.data_ptr<float>();
  const size_t plane = static_cast<size_t>(h) * w;
  for (int y = 0; y < h; ++y) {
    const uchar* p = rgb.ptr<uchar>(y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The host's order of float32 operations: v / 255, - mean, / std.
        const float v = static_cast<float>(p[3 * x + c]) / 255.0f;
        // Interleaved pixels become one plane per channel: at 512 x 512, green at y = 1, x = 2
        // lands at 262144 + 512 + 2 = 262658. A red value of 255 becomes (1 - 0.485) / 0.229,
        // about 2.25.
        dst[c * plane + static_cast<size_t>(y) * w + x] = (v - kMean[c]) / kStd[c];
      }
    }
  }
  return out;
}

at::Tensor masks_tensor(const Masks& masks, int S) {
  at::Tensor out = at::empty({static_cast<int64_t>(masks.size()), S, S}, at::kFloat);
  float* dst = out.data_ptr<float>();
  // dst runs on through channel, row and column, so each mask must be S x S with one 8-bit
  // channel. Rows are fetched by pointer because a cv::Mat may pad them.
  for (const auto& m : masks) {
    for (int y = 0; y < S; ++y) {
      const uchar* p = m.ptr<uchar>(y);
      for (int x = 0; x < S; ++x) *dst++ = static_cast<float>(p[x]);
    }
  }
  return out;
}

SegDatasetBase::SegDatasetBase(std::string ann_key, const std::vector<const data::ImageRecord*>& images,
                               std::string img_dir, int input_size, const std::vector<std::string>& class_names,
                               bool augment, std::optional<AugSet> aug)
    : ann_key_(std::move(ann_key)),
      img_dir_(std::move(img_dir)),
      input_size_(input_size),
      class_names_(class_names),
      augment_(augment),
      aug_(aug.value_or(AugSet{})) {
  // A name listed twice keeps its last position.
  for (size_t i = 0; i < class_names_.size(); ++i) class_idx_[class_names_[i]] = static_cast<int>(i);
  for (const data::ImageRecord* rec : images) {
    for (const std::string* label : record_labels(*rec, ann_key_)) {
      if (class_idx_.count(*label)) {
        samples_.push_back(rec);
        // One matching label is enough; without the break a record with three matches would be
        // sampled three times.
        break;
      }
    }
  }
}

Masks SegDatasetBase::rasterize_masks(const data::ImageRecord&, int, int, int) const {
  throw NotImplementedError("");
}

std::pair<cv::Mat, Masks> SegDatasetBase::get_arrays(size_t idx, SampleRng& rng) const {
  const data::ImageRecord& info = *samples_.at(idx);
  const std::string path = paths::join(img_dir_, info.name);
  // Read outside naming_image because read_bgr's errors already carry the path; OpenCV failures
  // inside the lambda get it there.
  const cv::Mat bgr = read_bgr(path);
  return images::naming_image(path, [&]() -> std::pair<cv::Mat, Masks> {
    const int orig_h = bgr.rows, orig_w = bgr.cols;
    const int S = input_size_;
    cv::Mat resized, rgb;
    // Both sides are stretched to S without keeping the aspect ratio, which is why the masks are
    // drawn from the original width and height: with S = 512, x = 960 in a 1920-wide image belongs
    // at 256.
    cv::resize(bgr, resized, cv::Size(S, S), 0, 0, cv::INTER_AREA);
    cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
    Masks masks = rasterize_masks(info, orig_w, orig_h, S);
    // With augment_ off, aug_ is ignored and nothing is drawn from rng.
    if (augment_) return _apply_aug(rgb, std::move(masks), S, aug_, rng);
    return {rgb, std::move(masks)};
  });
}

SegSample SegDatasetBase::get(size_t idx, SampleRng& rng) const {
  auto [rgb, masks] = get_arrays(idx, rng);
  return {normalise_image(rgb), masks_tensor(masks, input_size_)};
}

namespace {

// Stacks equally shaped float tensors by plain copies: a worker thread opens
// no intra-op parallel region (which would multiply the process's threads).
at::Tensor stack_floats(const std::vector<at::Tensor>& parts) {
  // Needs at least one part; the loader's batches hold at least one sample.
  const at::Tensor& first = parts.front();
  std::vector<int64_t> shape{static_cast<int64_t>(parts.size())};
  shape.insert(shape.end(), first.sizes().begin(), first.sizes().end());
  at::Tensor out = at::empty(shape, at::kFloat);
  float* dst = out.data_ptr<float>();
  const auto n = static_cast<size_t>(first.numel());
  for (const at::Tensor& p : parts) {
    // The copy below moves n floats per part, so a differing shape must stop here before it reads
    // or fills the wrong amount.
    if (!p.sizes().equals(first.sizes())) {
      throw RuntimeError("stack expects each tensor to be equal size, but got " + c10::str(first.sizes()) +
                         " at entry 0 and " + c10::str(p.sizes()) + " later");
    }
    // Holds the converted tensor until the copy is done; a part that is already dense float32 is
    // not duplicated.
    const at::Tensor c = p.to(at::kFloat).contiguous();
    std::memcpy(dst, c.data_ptr<float>(), n * sizeof(float));
    dst += n;
  }
  return out;
}

}  // namespace

SegBatch collate_seg(std::vector<SegSample>&& samples) {
  std::vector<at::Tensor> imgs, masks;
  imgs.reserve(samples.size());
  masks.reserve(samples.size());
  for (auto& s : samples) {
    imgs.push_back(std::move(s.image));
    masks.push_back(std::move(s.mask));
  }
  return {stack_floats(imgs), stack_floats(masks)};
}

}  // namespace orvane::training_utils
