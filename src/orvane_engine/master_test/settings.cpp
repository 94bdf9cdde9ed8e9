// The tester's settings, fixed on first use, and the run's colour map.
#include <cstdlib>
#include <memory>

#include "common/paths.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_test/master_test.h"

namespace orvane::master_test {

namespace {

// An empty slot means the settings are not computed yet. A function-local static is built on the
// first call, so code running during static initialisation can use it too.
std::unique_ptr<Settings>& settings_slot() {
  static std::unique_ptr<Settings> slot;
  return slot;
}

draw::ColorMap& color_map_slot() {
  static draw::ColorMap map;
  return map;
}

// An environment variable counts only when set to a non-empty text.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Environment overrides win over the configuration. For example, with TEST_IMG_DIR set to
// "/data/a", IMAGES_DIR is that text and IMG_DIR is not read; unset or empty, IMG_DIR is used.
Settings compute() {
  config::ensure_initialised();
  Settings s;
  const auto img = env_text("TEST_IMG_DIR");
  s.IMAGES_DIR = img ? *img : config::get_str("IMG_DIR");
  const auto out = env_text("TEST_OUTPUT_DIR");
  s.OUTPUT_DIR = out ? *out : paths::join(config::get_str("SAVE_DIR"), "test_output");
  s.BBOX_MODEL_PATH = paths::join(config::get_str("BBOX_SAVE_DIR"), "train", "weights", "best.pt");
  s.POLYGON_MODEL_PATH = paths::join(config::get_str("POLYGON_SAVE_DIR"), "train", "weights", "best.pt");
  s.POLYGON_SEG_PATH = paths::join(config::get_str("POLYGON_SAVE_DIR"), "best_polygon_seg.pt");
  s.KEYPOINT_SEG_PATH = paths::join(config::get_str("KEYPOINT_SAVE_DIR"), "best_seg.pt");
  s.POLYLINE_SEG_PATH = paths::join(config::get_str("POLYLINE_SAVE_DIR"), "best_seg.pt");
  s.TAG_MODEL_PATH = paths::join(config::get_str("TAG_SAVE_DIR"), "best.pt");
  s.TAG_NAMES_PATH = paths::join(config::get_str("TAG_SAVE_DIR"), "tag_names.json");
  s.BBOX_SCORE_THRESH = config::get_float_or("YOLO_SCORE_THRESH", 0.25);
  // Shares its key with the box threshold, so one setting moves both.
  s.POLY_SCORE_THRESH = config::get_float_or("YOLO_SCORE_THRESH", 0.25);
  s.KP_SEG_THRESH = config::get_float_or("KP_SEG_THRESH", 0.5);
  s.KP_SEG_NMS_MIN_DIST = config::get_float_or("KP_SEG_NMS_MIN_DIST", 8);
  s.POLY_SEG_THRESH = config::get_float_or("POLY_SEG_THRESH", 0.5);
  s.TAG_THRESH = config::get_float_or("TAG_SCORE_THRESH", 0.5);
  // Read again at inference: a value refused (a variable of the environment
  // of the wrong kind) stops the tester here, before anything is written.
  (void)config::get_int("INPUT_SIZE");
  return s;
}

}  // namespace

// If compute() throws, the slot stays empty and the next call tries again. Once filled, later
// environment changes go unseen, while edits made through the returned reference persist until the
// reset.
Settings& settings() {
  auto& slot = settings_slot();
  if (!slot) slot = std::make_unique<Settings>(compute());
  return *slot;
}

// The reference is to the shared map itself, so a later build or set changes what its holder sees.
const draw::ColorMap& class_color_map() { return color_map_slot(); }

// Colours follow list position and wrap round: with a palette of 10, names 0 and 10 get the same
// one. The finished map replaces the old one whole, so earlier names do not linger.
void build_color_map(const std::vector<std::string>& class_names) {
  draw::ColorMap map;
  for (size_t i = 0; i < class_names.size(); ++i) map.set(class_names[i], draw::kPalette[i % draw::kPalette.size()]);
  color_map_slot() = std::move(map);
}

void set_class_color_map(draw::ColorMap map) { color_map_slot() = std::move(map); }

draw::Color get_color(const std::string& class_name) { return color_map_slot().get(class_name); }

draw::Layers& draw_switches() {
  static draw::Layers switches;
  return switches;
}

cv::Mat draw_predictions(const cv::Mat& image, const std::vector<Value>& all_preds) {
  return draw::annotate_layers(image, all_preds, &color_map_slot(), draw_switches());
}

// References obtained earlier from settings() dangle after this. The draw switches are not reset
// and keep their values.
void detail::reset_for_testing() {
  settings_slot().reset();
  color_map_slot() = draw::ColorMap();
}

}  // namespace orvane::master_test
