// The detector object: a model made from a checkpoint, an architecture
// description or a stock name, and prediction on images.
#pragma once

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/value.h"
#include "detector/model.h"
#include "detector/results.h"

namespace orvane::detector {

struct PredictOptions {
  double conf = 0.25;         // minimum confidence
  double iou = 0.7;           // NMS IoU threshold
  std::string device;         // "cpu", "cuda", "cuda:1", "0"; empty: CUDA when usable, else CPU
  bool retina_masks = false;  // masks at the original image resolution
  int imgsz = 0;              // 0: the checkpoint's training size (640 when it has none)
  int64_t max_det = 300;
  bool agnostic_nms = false;
  // Keep each instance's binary mask in Masks::data (outlines are always
  // made). Off by default: full-resolution masks of many instances are large.
  bool keep_mask_data = false;
};

class YOLO {
 public:
  // `model` is
  //  - a checkpoint file (any name): loaded, EMA weights when present;
  //  - a description file or stock description name ("yolov8s.yaml"):
  //    built with fresh weights;
  //  - a stock weight name that is not a file ("yolov8s.pt"): the matching
  //    description with fresh weights, and a WARNING that names the missing
  //    weights (nothing is downloaded).
  // `task` ("detect"/"segment"), when given, must match the model.
  // Throws FileNotFoundError for anything else that does not exist.
  explicit YOLO(const std::string& model = "yolov8n.pt", const std::string& task = "");
  // Wraps a built model; `train_args` as a checkpoint stores them.
  explicit YOLO(std::shared_ptr<DetectionModelImpl> model, Dict train_args = {});

  // One Result per image (BGR, 8-bit, 3 channels). Const and safe to call
  // from several threads at once: each call runs in inference mode on a
  // snapshot of the weights taken at the first prediction on its device.
  std::vector<Result> predict(const cv::Mat& image, const PredictOptions& options = {}) const;
  std::vector<Result> predict(const std::vector<cv::Mat>& images, const PredictOptions& options = {}) const;

  // Drops the prediction snapshots, so that later predictions see weights
  // changed since (after training).
  void refresh();

  std::shared_ptr<DetectionModelImpl> model() const { return model_; }
  const std::map<int64_t, std::string>& names() const { return model_->names; }
  std::string task() const { return model_->task(); }
  // The checkpoint's training image size (640 when it records none).
  int imgsz() const;
  const Dict& train_args() const { return train_args_; }
  // The checkpoint dict as read (None when the model was not loaded from a
  // file) and the file it came from.
  const Value& checkpoint() const { return checkpoint_; }
  const std::string& checkpoint_path() const { return checkpoint_path_; }

 private:
  std::shared_ptr<DetectionModelImpl> inference_model(const std::string& device) const;

  std::shared_ptr<DetectionModelImpl> model_;
  Dict train_args_;
  Value checkpoint_;
  std::string checkpoint_path_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<DetectionModelImpl>> snapshots_;
};

// The device a device text names: "" -> "cuda" when usable, else "cpu";
// "0" or "0,1" -> "cuda:0". ValueError for text that names no device or a
// CUDA device that is not usable.
std::string resolve_device(const std::string& device);

}  // namespace orvane::detector
