// The inference model: every head of a trained bundle (or of an unpacked run
// folder) loaded once, then run on images, folders, in-memory arrays or lists
// of them, with per-call knob overrides; and the result set of one call,
// which draws annotated images and writes CVAT XML and COCO JSON.
//
// A model is read-only once built: predict() works on its own snapshot of
// the tunable knobs and holds no shared mutable state, so calls with
// different overrides may run at the same time on one model.
#pragma once

#include <c10/core/Device.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/output_guard.h"
#include "common/value.h"
#include "orvane_infer/draw/draw.h"
#include "orvane_infer/export/export.h"
#include "orvane_infer/model/layout.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/postprocess/postprocess.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::detector {
class YOLO;
}

namespace orvane::model {

// The post-processing knobs a predict() call may override, with their
// defaults (those of the decoders). A model holds one set; every call works
// on its own copy, with the call's overrides applied.
struct PredictKnobs {
  double poly_thresh = postprocess::POLYGON_THRESH;
  double poly_epsilon = postprocess::POLYGON_EPS_RATIO;
  double poly_min_area = postprocess::POLYGON_MIN_AREA;
  double kp_thresh = postprocess::KEYPOINT_THRESH;
  double polyline_thresh = postprocess::POLYLINE_THRESH;
  double polyline_gap_bridge = postprocess::POLYLINE_GAP_BRIDGE;
  double tag_thresh = postprocess::TAG_THRESH;
  double yolo_conf = 0.25;
  double yolo_iou = 0.45;
};

struct PredictKnob {
  const char* name;
  double PredictKnobs::*field;
};

// The knobs by name, in the order the host lists them (_PREDICT_OVERRIDES):
// the only names predict() accepts as overrides.
inline constexpr std::array<PredictKnob, 9> kPredictKnobs{{
    {"poly_thresh", &PredictKnobs::poly_thresh},
    {"poly_epsilon", &PredictKnobs::poly_epsilon},
    {"poly_min_area", &PredictKnobs::poly_min_area},
    {"kp_thresh", &PredictKnobs::kp_thresh},
    {"polyline_thresh", &PredictKnobs::polyline_thresh},
    {"polyline_gap_bridge", &PredictKnobs::polyline_gap_bridge},
    {"tag_thresh", &PredictKnobs::tag_thresh},
    {"yolo_conf", &PredictKnobs::yolo_conf},
    {"yolo_iou", &PredictKnobs::yolo_iou},
}};

// The knob of that name, or nullptr.
const PredictKnob* find_knob(std::string_view name);

// The per-call snapshot of the knobs.
using CallParams = PredictKnobs;

// The model's knobs: the predict knobs plus the tag network's input size
// when its checkpoint records none. Given at construction, adjustable on the
// model afterwards.
struct Knobs : PredictKnobs {
  int64_t tag_input_size = 640;
};

struct ModelOptions : Knobs {
  std::optional<std::string> device;  // nullopt or "": CUDA when usable, else CPU
  std::optional<signing::KeyArg> verify_key;
  bool require_signature = false;
};

// A loaded segmentation head: network in evaluation mode, its classes
// (channel i is class i), its square input size.
struct SegSubModel {
  models::HRNetSegModel network{nullptr};
  std::vector<std::string> classes;
  int64_t input_size = 0;
};

// A loaded tag head: network, tag names (logit i is tag i), input size and
// the checkpoint's own thresholds, if it stored any.
struct TagSubModel {
  models::TagClassifier network{nullptr};
  std::vector<std::string> names;
  int64_t input_size = 0;
  std::optional<postprocess::TagThresholds> thresholds;
};

namespace detail {
struct TempFolder;
}

using DetectorModel = std::shared_ptr<detector::YOLO>;
using SubModel = std::variant<DetectorModel, SegSubModel, TagSubModel>;

// Override name -> value; a value of nullopt (the host's None) means "not
// overridden".
using Overrides = std::vector<std::pair<std::string, std::optional<double>>>;

// What predict() walks: a path (file or folder), an in-memory BGR image, a
// list of sources, or an input that is none of these (it fails when the walk
// reaches it, after the inputs before it were predicted).
struct Source {
  enum class Kind { Path, Array, List, Invalid };
  Kind kind = Kind::Invalid;
  std::string path;
  cv::Mat image;                 // 8-bit H x W x 3, BGR; viewed, never copied
  std::shared_ptr<void> owner;   // keeps the image's memory alive; handed to the result
  std::vector<Source> items;
  std::string invalid_message;   // FileNotFoundError (or ValueError when `invalid_value`)
  bool invalid_value = false;

  static Source from_path(std::string p);
  static Source from_image(cv::Mat image, std::shared_ptr<void> owner = {});
  static Source list(std::vector<Source> items);
  static Source not_found(const std::string& repr);
};

// {width, height} of a decoded image, integers.
Value image_meta(int64_t width, int64_t height);

// One input of a call as the results hold it.
struct ResultItem {
  std::string name;                // unique within the call
  bool from_file = false;
  std::string path;                // the file as walked (from_file)
  std::string abs_path;            // the same, resolved when it was predicted
  cv::Mat image;                   // the caller's image (not from_file)
  std::shared_ptr<void> owner;
  std::vector<Value> dets;         // detection records (host mappings)
  Value meta;                      // image_meta()
};

// An input of a call that gave no image: its file as walked, the same
// resolved when it was met, and why it was not read.
struct SkippedInput {
  std::string path;
  std::string abs_path;
  std::string reason;
};

// The files of the model that made a result set (the bundle file or the
// model folder, and the key it was verified with, "" when none): inputs of
// the call, which saving never replaces.
struct ModelFiles {
  std::string source;
  std::string verify_key;
};

// What save() went on without: drawings their format cannot hold or the
// file system refuses by name (each named in a warning).
struct SaveOutcome {
  size_t drawings_not_written = 0;
};

// The detections of one predict() call, with drawing and export.
class Results {
 public:
  Results() = default;
  Results(std::vector<ResultItem> items, draw::ColorMap color_map, std::vector<std::string> class_names,
          std::vector<SkippedInput> skipped = {}, ModelFiles model_files = {});

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The detection records of item `i`; a negative position counts from the
  // end; IndexError when out of range.
  const std::vector<Value>& at(int64_t i) const;
  std::vector<Value>& at(int64_t i);

  // The annotated BGR image of item `index` (positions as at()).
  cv::Mat plot(int64_t index = 0) const;
  std::vector<cv::Mat> annotated() const;
  // The CVAT XML text; also written (UTF-8) to `path` when it is not empty.
  // Each file written here is replaced whole or not at all: a failed write
  // is the host's OSError naming the file and leaves an earlier one as it was.
  // A path that is an input of the call (an image, the model, its key) is
  // refused as save() refuses it.
  std::string to_cvat(const std::string& path = "") const;
  // The COCO record; also written as JSON to `path` when it is not empty.
  Value to_coco(const std::string& path = "") const;
  // annotated/<drawing name> per item, predictions_cvat.xml and
  // predictions_coco.json in `out_dir` (created with its parents). ValueError,
  // before anything is written, when one of those files is an input of the
  // call (an image, also one that could not be read; the model's bundle file
  // or a file of its folder; its verify key), compared as files: device and
  // inode once the kernel followed every link. A drawing its format cannot
  // hold (a JPEG holds at most 65500 pixels a side) or whose name the file
  // system refuses (images::write_image) is named in a warning on standard
  // error and counted in `outcome`, and the rest is written; any other file
  // that cannot be written is OSError naming it, and the files after it are
  // not written.
  std::string save(const std::string& out_dir, SaveOutcome* outcome = nullptr) const;
  // The drawings' file names, one per item in item order: the stem of the
  // item's name and ".jpg", made distinct as names are ("scan.png" and
  // "scan.jpg" give "scan.jpg" and "scan_1.jpg").
  std::vector<std::string> drawing_names() const;

  // The pixels of one item: the caller's image, or the file read again.
  static cv::Mat _pixels(const ResultItem& item);
  exporter::ImagePreds _preds_map() const;
  Dict _meta_map() const;

  const std::vector<ResultItem>& items() const { return items_; }
  std::vector<ResultItem>& items() { return items_; }
  const draw::ColorMap& color_map() const { return color_map_; }
  const std::vector<std::string>& class_names() const { return class_names_; }
  // The inputs that gave no image, in input order.
  const std::vector<SkippedInput>& skipped() const { return skipped_; }
  const ModelFiles& model_files() const { return model_files_; }
  // Every input of the call by file: the images (skipped ones included),
  // the model's files and its key.
  output_guard::Inputs inputs() const;

 private:
  std::vector<ResultItem> items_;
  draw::ColorMap color_map_;
  std::vector<std::string> class_names_;
  std::vector<SkippedInput> skipped_;
  ModelFiles model_files_;
};

class OrvaneModel : public Knobs {
 public:
  // `source`: a bundle file (unpacked into a private temporary folder that
  // this object owns) or a folder in the run layout (used in place).
  explicit OrvaneModel(const std::string& source, const ModelOptions& options = {});
  ~OrvaneModel();
  OrvaneModel(const OrvaneModel&) = delete;
  OrvaneModel& operator=(const OrvaneModel&) = delete;

  // TypeError for an override name outside kPredictKnobs (before the
  // source is looked at); FileNotFoundError for a source that is none of
  // the accepted kinds. An image file that cannot be read, or is above the
  // pixel limit (common/image_header.h), is named with the reason in a
  // warning on standard error and kept in Results::skipped(); the rest are
  // predicted. The host's interrupt check (common/interrupt.h) runs between
  // images and between the heads of one image.
  Results predict(const Source& source, const Overrides& overrides = {}) const;

  std::vector<std::string> class_names() const;
  std::vector<std::string> tasks() const;
  std::vector<std::string> _yolo_names(const std::string& key) const;

  const SubModel* find(const std::string& slot) const;
  // The temporary folder of a bundle source ("" for a folder source).
  std::string temp_folder() const;

  std::optional<signing::KeyArg> verify_key;
  bool require_signature = false;
  // The source and key as absolute paths, for the results' inputs.
  ModelFiles files;
  c10::Device device{c10::kCPU};
  std::string root;
  std::vector<std::pair<std::string, SubModel>> models;
  draw::ColorMap color_map;

 private:
  // The temporary folder of a bundle source.
  std::unique_ptr<detail::TempFolder> tmp_cleanup_;
};

// The host's TypeError for override names outside kPredictKnobs, if any:
// "predict() got unexpected keyword argument(s) [...]. Per-call overrides
// must be one of: ...". predict() checks this first; bindings call it before
// they convert override values.
void check_override_names(const std::vector<std::string>& names);

c10::Device _resolve_device(const std::optional<std::string>& device);
SegSubModel _load_seg(const std::string& path, const c10::Device& device);

// BGR image of a file, or an empty Mat (missing, empty, unreadable, not an
// image or above the pixel limit): images::read_image's image. Prints
// nothing.
cv::Mat _imread(const std::string& path);

// For a command that will save the results of `source` into `out_dir` with
// the model of `model`: ValueError, before anything is loaded or predicted,
// when a file that saving would write is one of the source's image files or
// one of the model's files (compared as save() compares them).
void refuse_outputs_over_inputs(const Source& source, const std::string& out_dir, const ModelFiles& model = {});

// Adds the model's files to `inputs`: every file of a model folder, the
// bundle file, the key.
void add_model_inputs(output_guard::Inputs& inputs, const ModelFiles& model);

}  // namespace orvane::model
