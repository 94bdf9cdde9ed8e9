/*
 * Turns a checkpoint, a description or a stock name into a detection model and runs it on images.
 * A prediction converts its images to BGR, letterboxes them into one batch, runs a single forward
 * pass with non-maximum suppression, then maps boxes and masks back to each image's own pixels.
 * The pass uses a fused copy of the model, cached per device under a mutex, so changed weights
 * show up only after refresh() drops the copies.
 */
#include "detector/yolo.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <c10/util/Exception.h>
#include <opencv2/imgproc.hpp>
#include <torch/cuda.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/device_name.h"
#include "common/errors.h"
#include "common/heap.h"
#include "common/pytext.h"
#include "common/value_sequence.h"
#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/letterbox.h"
#include "detector/logger.h"
#include "detector/masks.h"
#include "detector/nms.h"

namespace orvane::detector {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultImgsz = 640;
// Limit on the size before it is rounded up to the stride. imgsz() clamps to one above it, so an
// oversized recorded value still fails the range check in predict() instead of wrapping in the
// cast to int.
constexpr int kMaxImgsz = 8192;

std::shared_ptr<DetectionModelImpl> build_from_description(const std::string& name) {
  Value desc = load_description(name);
  return build_model(desc);
}

// A three-channel image is returned as a header on the caller's own pixels; gray and BGRA input
// get a new buffer. The index serves only the error messages.
cv::Mat as_bgr(const cv::Mat& image, size_t index) {
  if (image.empty()) throw ValueError("image " + std::to_string(index) + " is empty");
  if (image.depth() != CV_8U)
    throw ValueError("image " + std::to_string(index) + " must hold 8-bit values (BGR uint8)");
  switch (image.channels()) {
    case 3:
      return image;
    case 1: {
      cv::Mat out;
      cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
      return out;
    }
    case 4: {
      cv::Mat out;
      cv::cvtColor(image, out, cv::COLOR_BGRA2BGR);
      return out;
    }
    default:
      throw ValueError("image " + std::to_string(index) + " has " + std::to_string(image.channels()) +
                       " channels; expected a BGR image");
  }
}

cv::Mat mask_mat(const at::Tensor& m) {
  // cv::Mat is given no row step and so assumes tightly packed rows, hence contiguous().
  at::Tensor u = m.to(at::kCPU, at::kByte).contiguous();
  cv::Mat view(static_cast<int>(u.size(0)), static_cast<int>(u.size(1)), CV_8U, u.data_ptr<uint8_t>());
  // The view borrows the tensor's memory, which may go when u does, so the pixels are cloned.
  return view.clone();
}

}  // namespace

std::string resolve_device(const std::string& device_in) {
  const c10::Device dev(device_name::for_machine(device_in, torch::cuda::is_available()));
  if (dev.is_cuda()) {
    const int64_t count = torch::cuda::is_available() ? static_cast<int64_t>(torch::cuda::device_count()) : 0;
    if (count == 0)
      throw ValueError("Invalid CUDA device '" + device_in + "' requested: CUDA is not available on this machine. "
                       "Use device='cpu'.");
    // Indices start at zero: with two devices "cuda:1" passes and "cuda:2" is refused.
    if (dev.has_index() && dev.index() >= count)
      throw ValueError("Invalid CUDA device '" + device_in + "' requested: this machine has " +
                       std::to_string(count) + " CUDA device(s).");
  }
  return dev.str();
}

YOLO::YOLO(const std::string& model, const std::string& task) {
  const fs::path p(model);
  const std::string ext = pytext::lower(p.extension().string());
  // With an error code, is_regular_file returns false on a file system error instead of throwing,
  // and the name goes on to the stock-name test.
  std::error_code ec;
  if (ext == ".yaml" || ext == ".yml") {
    model_ = build_from_description(model);
  } else if (fs::is_regular_file(p, ec)) {
    LoadedCheckpoint ck = load_checkpoint(model);
    model_ = ck.model;
    train_args_ = std::move(ck.train_args);
    checkpoint_ = std::move(ck.checkpoint);
    checkpoint_path_ = model;
  } else if (auto stock = parse_stock_name(model)) {
    // "YOLOv8s.pt" and "yolov8s.pt" both lead to "yolov8s.yaml".
    const std::string cfg = pytext::lower(stock->stem) + ".yaml";
    log_warning(model + " not found: weights are never downloaded, so the model is built from " + cfg +
                " with random weights.");
    model_ = build_from_description(cfg);
  } else {
    throw FileNotFoundError("detector model not found: " + model);
  }
  if (!task.empty() && task != model_->task())
    throw ValueError("model " + model + " is a '" + model_->task() + "' model, not '" + task + "'");
  // A task the checkpoint recorded is kept; only a missing one is filled in from the model.
  if (!train_args_.contains("task")) train_args_.set(Value("task"), Value(model_->task()));
}

YOLO::YOLO(std::shared_ptr<DetectionModelImpl> model, Dict train_args)
    : model_(std::move(model)), train_args_(std::move(train_args)) {
  // Tests the member, because the parameter has already been moved from.
  if (!model_) throw ValueError("YOLO needs a model");
}

// The recorded size may be an integer, a float or a sequence, whose largest integer counts: [480,
// 640] gives 640. A sequence without a positive integer falls back to the default, while a scalar
// 0 is returned as it is and refused by predict().
int YOLO::imgsz() const {
  const Value* v = train_args_.find("imgsz");
  if (!v || v->is_none()) return kDefaultImgsz;
  if (auto i = v->get_if<int64_t>()) return static_cast<int>(std::clamp<int64_t>(*i, 0, kMaxImgsz + 1));
  if (auto d = v->get_if<double>()) return static_cast<int>(std::clamp(*d, 0.0, kMaxImgsz + 1.0));
  const std::vector<Value>* items = sequence_items(*v);
  int best = 0;
  if (items)
    for (const auto& x : *items)
      if (auto i = x.get_if<int64_t>()) best = std::max(best, static_cast<int>(std::clamp<int64_t>(*i, 0, kMaxImgsz + 1)));
  return best > 0 ? best : kDefaultImgsz;
}

// A prediction already running holds its own shared pointer and finishes on the old copy.
void YOLO::refresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshots_.clear();
}

std::shared_ptr<DetectionModelImpl> YOLO::inference_model(const std::string& device) const {
  // The lock is held while the copy is built, so threads that arrive together on a new device
  // share one copy instead of each making their own.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = snapshots_.find(device);
  if (it != snapshots_.end()) return it->second;
  auto m = copy_model(*model_);
  m->fuse();
  m->eval();
  m->to(c10::Device(device));
  // Stored only once complete: if a step above throws, the next call starts afresh.
  snapshots_[device] = m;
  return m;
}

std::vector<Result> YOLO::predict(const cv::Mat& image, const PredictOptions& options) const {
  return predict(std::vector<cv::Mat>{image}, options);
}

std::vector<Result> YOLO::predict(const std::vector<cv::Mat>& images_in, const PredictOptions& o) const {
  std::vector<Result> results;
  // An empty list returns before the options are checked.
  if (images_in.empty()) return results;
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(o.conf >= 0 && o.conf <= 1)) throw ValueError("conf must lie between 0 and 1, got " + pytext::float_str(o.conf));
  if (!(o.iou >= 0 && o.iou <= 1)) throw ValueError("iou must lie between 0 and 1, got " + pytext::float_str(o.iou));
  std::vector<cv::Mat> images;
  for (size_t i = 0; i < images_in.size(); ++i) images.push_back(as_bgr(images_in[i], i));

  const std::string device = resolve_device(o.device);
  retain_freed_memory();  // each pass would otherwise fault its activations in again
  auto model = inference_model(device);
  c10::InferenceMode inference_guard;

  const int stride = std::max(32, static_cast<int>(model->max_stride()));
  int size = o.imgsz > 0 ? o.imgsz : imgsz();
  if (size < 1 || size > kMaxImgsz) throw ValueError("imgsz must lie between 1 and " + std::to_string(kMaxImgsz) + ", got " + std::to_string(size));
  // With stride 32, 650 becomes 681 / 32 = 21, times 32 = 672; 640 stays 640.
  size = (size + stride - 1) / stride * stride;  // a multiple of the largest stride

  bool same_shapes = true;
  for (const auto& im : images) same_shapes = same_shapes && im.size() == images[0].size();
  LetterboxOptions lb;
  lb.height = lb.width = size;
  // Stacking needs tensors of equal shape, so auto_min is set only when the images all have the
  // same size.
  lb.auto_min = same_shapes;
  lb.stride = stride;
  std::vector<at::Tensor> batch;
  for (const auto& im : images) batch.push_back(image_tensor(letterbox(im, lb).image));
  // Channels-last input keeps the convolutions in the layout their CPU
  // kernels work in, without a reorder before and after each one (yolov8n at
  // 640, 4 threads: 32 ms instead of 46).
  at::Tensor x = at::stack(batch).to(c10::Device(device)).contiguous(at::MemoryFormat::ChannelsLast);
  const int in_h = static_cast<int>(x.size(2)), in_w = static_cast<int>(x.size(3));

  HeadOutput out = model->forward(x, true);
  const bool segment = model->task() == "segment";
  NmsOptions nms_opts;
  nms_opts.conf = o.conf;
  nms_opts.iou = o.iou;
  nms_opts.agnostic = o.agnostic_nms;
  nms_opts.max_det = o.max_det;
  // The cast relies on the task being "segment"; other models have no mask coefficients.
  nms_opts.nm = segment ? static_cast<const SegmentImpl&>(model->head()).nm : 0;
  std::vector<int64_t> nonfinite;
  // Each row holds four box values, the confidence, the class and then nm mask coefficients.
  std::vector<at::Tensor> dets = non_max_suppression(out.decoded, nms_opts, &nonfinite);

  for (size_t i = 0; i < images.size(); ++i) {
    Result r;
    r.orig_h = images[i].rows;
    r.orig_w = images[i].cols;
    r.names = model_->names;
    r.nonfinite = nonfinite[i];
    at::Tensor det = dets[i];
    const int64_t n = det.size(0);
    at::Tensor boxes_in = det.narrow(1, 0, 4);
    // The clone matters because scale_boxes writes in place: a single CPU float row is already
    // contiguous and would share memory with boxes_in, which process_mask still needs in network
    // input coordinates.
    at::Tensor boxes_orig = boxes_in.to(at::kCPU, at::kFloat).contiguous().clone();
    scale_boxes(in_h, in_w, boxes_orig.data_ptr<float>(), static_cast<int>(n), r.orig_h, r.orig_w);

    if (segment && n > 0) {
      at::Tensor coefs = det.narrow(1, 6, nms_opts.nm);
      at::Tensor protos = out.proto[static_cast<int64_t>(i)];
      Masks m;
      m.xy.resize(static_cast<size_t>(n));
      if (o.keep_mask_data) m.data.resize(static_cast<size_t>(n));
      // One instance at a time: a full-resolution mask per instance at once
      // would need n x height x width floats. Retina masks are computed only
      // inside their boxes. Instances are independent, so they are spread
      // over the threads (each still computed exactly as alone).
      const float* bo = boxes_orig.data_ptr<float>();
      // Each instance writes only its own slot in vectors sized beforehand, so the workers need no
      // lock.
      at::parallel_for(0, n, 1, [&](int64_t k0, int64_t k1) {
        // Inference mode is per thread, so the guard taken by the caller does not cover the
        // workers.
        c10::InferenceMode worker_guard;
        for (int64_t k = k0; k < k1; ++k) {
          std::vector<cv::Point2f> pts;
          cv::Mat full;
          if (o.retina_masks) {
            MaskPatch patch = native_mask_patch(protos, coefs[k], bo + 4 * k, r.orig_h, r.orig_w);
            if (!patch.mask.empty()) {
              pts = mask_outline(patch.mask);
              // The outline is relative to the patch: point (3, 5) with the region at (100, 40)
              // becomes (103, 45).
              for (auto& p : pts) p += cv::Point2f(static_cast<float>(patch.roi.x), static_cast<float>(patch.roi.y));
            }
            if (o.keep_mask_data) {
              full = cv::Mat::zeros(r.orig_h, r.orig_w, CV_8U);
              // full(patch.roi) shares its pixels with full, so the copy lands in the whole-image
              // mask.
              if (!patch.mask.empty()) patch.mask.copyTo(full(patch.roi));
            }
          } else {
            // This path works in network input coordinates, so the outline is scaled to the image
            // afterwards; the kept mask is not rescaled.
            full = mask_mat(process_mask(protos, coefs.narrow(0, k, 1), boxes_in.narrow(0, k, 1), in_h, in_w)[0]);
            pts = mask_outline(full);
            if (!pts.empty())
              scale_points(in_h, in_w, reinterpret_cast<float*>(pts.data()), static_cast<int>(pts.size()), r.orig_h,
                           r.orig_w);
          }
          // Stored even when empty, so that outline k keeps belonging to box k.
          m.xy[static_cast<size_t>(k)] = std::move(pts);
          if (o.keep_mask_data) m.data[static_cast<size_t>(k)] = std::move(full);
        }
      });
      r.masks = std::move(m);
    }

    Boxes b;
    // Confidence and class columns read off one CPU copy, not per element.
    const at::Tensor conf_cls = det.narrow(1, 4, 2).to(at::kCPU, at::kFloat).contiguous();
    // Values come in pairs: detection 2 has its confidence at cc[4] and its class at cc[5].
    const float* cc = conf_cls.data_ptr<float>();
    const float* bo = boxes_orig.data_ptr<float>();
    for (int64_t k = 0; k < n; ++k) {
      b.xyxy.push_back({bo[4 * k], bo[4 * k + 1], bo[4 * k + 2], bo[4 * k + 3]});
      b.conf.push_back(cc[2 * k]);
      b.cls.push_back(static_cast<int64_t>(cc[2 * k + 1]));
    }
    r.boxes = std::move(b);
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace orvane::detector
