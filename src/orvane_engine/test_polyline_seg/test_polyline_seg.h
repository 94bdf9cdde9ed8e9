// The polyline test tool: the polyline head of the current run folder alone
// over one image folder. It shows what the skeleton tracing produces (every
// traced chain of at least MIN_CHAIN_LEN pixels, simplified, in traced
// order), without the stitching, scores and records of the inference
// package's polyline decoder; writes one drawn image per readable input into
// OUTPUT_DIR and prints per-image and total chain counts.
//
// Settings come from the configuration store once per process (settings());
// run() takes them explicitly so that tests can point it anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <c10/core/Device.h>
#include <opencv2/core/mat.hpp>

#include "orvane_infer/draw/draw.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::test_polyline_seg {

inline constexpr int LINE_THICKNESS = 2;
inline constexpr int VERTEX_RADIUS = 3;
inline constexpr double FONT_SCALE = 0.5;
inline constexpr draw::Color LEGEND_BG{30, 30, 30};
inline constexpr draw::Color LEGEND_FG{240, 240, 240};
// Matched as written: ".JPG", ".tif" and ".webp" are not images here.
inline constexpr std::array<std::string_view, 5> IMAGE_EXTS{".jpg", ".jpeg", ".png", ".bmp", ".tiff"};
// The first twelve colours of the drawing palette; class i takes i % 12.
inline constexpr size_t kPaletteSize = 12;
draw::Color palette_color(size_t class_index);

// Height of the legend for `n_classes`; it is drawn only on taller images.
inline int legend_height(size_t n_classes) { return 24 * static_cast<int>(n_classes) + 20; }

struct Settings {
  std::string model_path;   // POLYLINE_SAVE_DIR/best_seg.pt
  std::string images_dir;   // IMG_DIR ("" = the working directory)
  std::string output_dir;   // SAVE_DIR/polyline_seg_test
  double score_thresh = 0.5;        // POLY_SEG_THRESH
  std::string score_thresh_text;    // as the host prints the knob's value
  std::string device;       // DEVICE, as configured
};

// The settings as the configuration store stands now.
Settings settings_from_config();
// The process's settings: computed at the first call from the
// configuration; afterwards changed only by a host that assigns them.
Settings& settings();

// "cuda" when `configured` is exactly "cuda" and CUDA is usable, else "cpu".
c10::Device choose_device(const std::string& configured);

struct LoadedModel {
  models::HRNetSegModel model{nullptr};  // on the device, in evaluation mode
  std::vector<std::string> classes;      // channel order
  int64_t input_size = 0;
  int64_t mask_thick = 0;
};

// Reads the polyline trainer's best checkpoint through the one checkpoint
// reader and builds its network strictly. FileNotFoundError "Model not
// found: <path>" when nothing is there; RuntimeError when the mapping lacks
// 'config' or 'state_dict'; KeyError naming a missing config key. A config
// without mask_thickness reports the knob POLY_SEG_MASK_THICKNESS as it is now.
LoadedModel load_seg_model(const std::string& model_path, const c10::Device& device);

// Class name -> that class's simplified chains, every class of the list in
// its order (also classes that found nothing). A repeated name keeps its
// first position and the chains of its last channel.
using PerClassChains = std::vector<std::pair<std::string, std::vector<postprocess::PixelChain>>>;

// Step 4 of _infer_image on a ready probability map: per class, the mask of
// probabilities strictly above `thresh` (compared in 32-bit floats), its
// skeleton, the traced chains of at least MIN_CHAIN_LEN pixels, simplified.
// An empty mask costs no skeleton.
PerClassChains chains_from_probs(const postprocess::ProbabilityMap& probs, const std::vector<std::string>& classes,
                                 double thresh);

// One image (8-bit BGR) through the network at the full image resolution,
// thresholded at settings().score_thresh.
PerClassChains _infer_image(models::HRNetSegModel& model, const cv::Mat& bgr, int64_t input_size,
                            const std::vector<std::string>& classes, const c10::Device& device);

// A drawn copy of `bgr`: each chain of two or more points as an anti-aliased
// open line with a dot on every vertex, in its class colour (by position in
// `classes`), then the legend when the image has more than legend_height()
// rows. KeyError for a chain class missing from `classes`.
cv::Mat _draw_annotations(const cv::Mat& bgr, const PerClassChains& per_class_chains,
                          const std::vector<std::string>& classes);

// The images of `images_dir` (not its subfolders): names ending in one of
// IMAGE_EXTS, not beginning with a dot, sorted by path text. Each path is
// the folder joined with the name (the bare name for ""). An unreadable
// folder has none.
std::vector<std::string> find_images(const std::string& images_dir);

// The whole tool over `s`, printing on standard output. Errors end it.
void run(const Settings& s);
// run(settings()).
void main();

// The tool as a program named `prog` (orvane-test-polyline, or the Python
// module run with -m) on its arguments: -h / --help prints what it reads and
// writes, any other argument is refused with the usage and an error on
// standard error, each ending in ArgparseExit (0 and 2) before anything is
// read; no argument runs main().
void program(const std::vector<std::string>& args, const std::string& prog);

}  // namespace orvane::test_polyline_seg
