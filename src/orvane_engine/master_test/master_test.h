// The batch tester: every trained head of a run folder (or of a bundle named
// by ORVANE_BUNDLE) run over one folder of images, writing annotated images,
// CVAT XML, COCO JSON, per-image and polygon statistics and a summary report.
//
// Its settings are fixed once per process, on first use, from the
// environment and the configuration store as it then stands; a run replaces
// the two folders (options) and the seven model paths (bundle) in place, and
// the replacements stay for later runs in the same process.
#pragma once

#include <c10/core/Device.h>

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/value.h"
#include "orvane_infer/draw/draw.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/postprocess/detection.h"

namespace orvane::detector {
class YOLO;
}

namespace orvane::master_test {

// ---- Settings ---------------------------------------------------------------

struct Settings {
  std::string IMAGES_DIR;
  std::string OUTPUT_DIR;
  // The run-folder layout under the configured head folders.
  std::string BBOX_MODEL_PATH;
  std::string POLYGON_MODEL_PATH;
  std::string POLYGON_SEG_PATH;
  std::string KEYPOINT_SEG_PATH;
  std::string POLYLINE_SEG_PATH;
  std::string TAG_MODEL_PATH;
  std::string TAG_NAMES_PATH;
  // Copies of the knobs at the moment the settings were fixed.
  double BBOX_SCORE_THRESH = 0.25;
  double POLY_SCORE_THRESH = 0.25;
  double KP_SEG_THRESH = 0.5;
  double KP_SEG_NMS_MIN_DIST = 8;
  double POLY_SEG_THRESH = 0.5;
  double TAG_THRESH = 0.5;
};

// The process's settings, computed on the first call (this initialises the
// configuration store when nothing did yet).
Settings& settings();

inline constexpr double POLYGON_HUGE_AREA_PCT = 30.0;
// Listed as written: matched case-sensitively, no ".tif", no ".webp".
inline constexpr std::array<const char*, 5> IMAGE_EXTS = {".jpg", ".jpeg", ".png", ".bmp", ".tiff"};
// The drawing's constants and its palette are those of the inference
// package's drawing (draw::MASK_ALPHA, ..., draw::kPalette): one table.

// The run's class -> colour map (empty until build_color_map).
const draw::ColorMap& class_color_map();
// Class i gets kPalette[i % 15]; a repeated name keeps its last position's colour.
void build_color_map(const std::vector<std::string>& class_names);
// Replaces the map with one a host made.
void set_class_color_map(draw::ColorMap map);
// The class's colour, grey (200, 200, 200) when the map lacks it.
draw::Color get_color(const std::string& class_name);

// ---- Model loaders ------------------------------------------------------------

using DetectorModel = std::shared_ptr<detector::YOLO>;

// A loaded segmentation head.
struct SegHead {
  models::HRNetSegModel model{nullptr};
  std::vector<std::string> classes;  // channel i is class i
  int64_t input_size = 0;
};

// A loaded tag head and the thresholds its checkpoint stored (None when none).
struct TagHead {
  models::TagClassifier model{nullptr};
  Value thresholds;
  int64_t trained_size = 0;  // the checkpoint's input_size; 0 when it records none
};

// False for nullopt; else whether anything (file or folder) exists there.
bool model_exists(const std::optional<std::string>& path);
DetectorModel load_yolo(const std::string& path);
// RuntimeError "<Kind>-seg checkpoint at <path> is missing 'config' or
// 'state_dict' — was it saved by <trainer>?" for a checkpoint without them.
SegHead load_keypoint_seg(const std::string& path, const c10::Device& device);
SegHead load_polygon_seg(const std::string& path, const c10::Device& device);
SegHead load_polyline_seg(const std::string& path, const c10::Device& device);
// Weights from `model_state_dict`, or the whole mapping when it lacks that key.
// RuntimeError, before any network is built, when the stored classifier has
// not `num_tags` rows; `names_path`, when given, is the names file the count
// came from, named in that message.
TagHead load_tag_model(const std::string& path, int64_t num_tags, const c10::Device& device,
                       const std::string& names_path = "");

// The class names of a detector model, in ascending class-id order.
std::vector<std::string> detector_names(const detector::YOLO& model);
// The image size a detector model was trained at; 0 when its checkpoint
// records none.
int64_t detector_trained_size(const detector::YOLO& model);

// ---- Head runners -------------------------------------------------------------

using postprocess::Detection;

// The tag network's input of one image file: (1, 3, size, size) on the CPU,
// Pillow-style bilinear squash, normalised with PIXEL_MEAN / PIXEL_STD.
struct TagInput {
  at::Tensor tensor;
  cv::Mat image;  // as read, BGR
  int64_t height = 0;
  int64_t width = 0;
};
// nullopt when the file cannot be read as an image.
std::optional<TagInput> preprocess(const std::string& img_path, int64_t size);

std::vector<Detection> run_bbox(const detector::YOLO& model, const std::string& img_path, int64_t orig_h,
                                int64_t orig_w, const std::vector<std::string>& class_names,
                                const std::string& device);
std::vector<Detection> run_polygon(const detector::YOLO& model, const std::string& img_path, int64_t orig_h,
                                   int64_t orig_w, const std::vector<std::string>& class_names,
                                   const std::string& device);
std::vector<Detection> run_polygon_seg(const SegHead& head, const std::string& img_path, int64_t orig_h,
                                       int64_t orig_w, const c10::Device& device);
std::vector<Detection> run_keypoints_seg(const SegHead& head, const std::string& img_path, int64_t orig_h,
                                         int64_t orig_w, const c10::Device& device);
std::vector<Detection> run_polylines_seg(const SegHead& head, const std::string& img_path, int64_t orig_h,
                                         int64_t orig_w, const c10::Device& device);
// Per-tag thresholds when `thresholds` is a list, tuple or tensor; else
// (None, a single number) TAG_THRESH for every tag. IndexError for a
// per-tag list shorter than the tag list.
std::vector<Detection> run_tags(const models::TagClassifier& model, const std::string& img_path,
                                const std::vector<std::string>& tag_names, const c10::Device& device,
                                const Value& thresholds = Value());

// ---- Drawing ------------------------------------------------------------------

// A new image with the records drawn in the run's class colours (every
// layer on; polygon labels last).
cv::Mat draw_predictions(const cv::Mat& image, const std::vector<Value>& all_preds);

// The drawing switches DRAW_MASKS, DRAW_BOXES, DRAW_POLYLINES, DRAW_KEYPOINTS
// and DRAW_TAGS (all on), read by every draw_predictions call; Python reads
// and assigns them as the module's attributes.
draw::Layers& draw_switches();

// ---- The run ------------------------------------------------------------------

// The whole tester run on `argv` (without the program name). Returns 0 when
// done. The refusals (image folder, image list, unverified bundle, no model
// found) throw cli::SystemExit; option errors end through the argument
// parser.
int main(const std::vector<std::string>& argv, const std::string& prog = "orvane-test");

namespace detail {
// Forgets the settings and the colour map, so that the next use computes
// them again (tests only).
void reset_for_testing();
// The bundle's files (`payload`) take the place of the folder `into`, whose
// entries `heads` are dropped and whose other entries are kept; returns
// `into`. What a run does with a bundle; a test can end it at any step.
std::string unpack_into_fresh(const Dict& payload, const std::string& into, const std::set<std::string>& heads);
// One class of the polygon table of the report.
struct ClassSummary {
  int64_t count = 0;
  double area_sum = 0.0;
  double area_max = 0.0;
  int64_t n_susp = 0;
  int64_t n_vertices_sum = 0;
};
}  // namespace detail

}  // namespace orvane::master_test
