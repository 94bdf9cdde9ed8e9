// main(): the banner, the model, the image loop and the closing summary.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>


#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "common/output_guard.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/rule_line.h"
#include "detector/image_file.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"

namespace orvane::test_polyline_seg {

namespace {

const std::string kDoubleRule = rule_line("═", 55);
const std::string kSingleRule = rule_line("─", 55);

// Image 7 of 120 starts with "  [  7/120] ", followed by the name padded to 40 columns, so that
// the results line up below each other.
std::string image_prefix(size_t i, size_t n, const std::string& fname) {
  return "  [" + pytext::rjust(std::to_string(i), 3) + "/" + std::to_string(n) + "] " + pytext::ljust(fname, 40);
}

void print_header(const Settings& s, const c10::Device& device) {
  print_out("\n" + kDoubleRule);
  print_out("  Polyline-Seg Inference — Standalone Test");
  print_out(kDoubleRule);
  // This is the device chosen for the run, so it shows cpu when DEVICE asks for cuda and no GPU is
  // usable.
  print_out("  Device       : " + device.str());
  print_out("  Model        : " + s.model_path);
  print_out("  Images dir   : " + s.images_dir);
  print_out("  Output dir   : " + s.output_dir);
  print_out("  Score thresh : " + s.score_thresh_text);
}

void print_model(const LoadedModel& m) {
  print_out("\n  Loaded model:");
  print_out("    Backbone     : " + pytext::str(config::get("POLY_SEG_BACKBONE")));
  print_out("    Classes (" + std::to_string(m.classes.size()) + "): " + pytext::repr_texts(m.classes));
  print_out("    Input size   : " + std::to_string(m.input_size));
  print_out("    Mask thick   : " + std::to_string(m.mask_thick));
}

// Drawing over the inputs would destroy them, and a second run would draw
// over its own drawings: refuse when both settings name one folder, and
// when a drawing's name leads to an image or the model by a link.
void refuse_output_over_inputs(const Settings& s, const std::vector<std::string>& images) {
  // An empty setting means the working directory, but the folder checks need a real path, so it
  // becomes ".".
  const std::string folder = s.images_dir.empty() ? "." : s.images_dir;
  if (paths::isdir(folder) && output_guard::same_file(s.output_dir, folder)) {
    throw RuntimeError("Images dir and output dir are the same folder (" + s.output_dir +
                       "): the drawn images would overwrite the input images");
  }
  output_guard::Inputs inputs;
  for (const std::string& image : images) output_guard::add_input(inputs, image, "an input image of this test");
  output_guard::add_input(inputs, s.model_path, "the model of this test");
  std::vector<std::string> drawings;
  // These paths must be built just as process_image builds them, from output_dir and the base
  // name; otherwise the check would cover other files than the ones written later.
  for (const std::string& image : images) drawings.push_back(paths::join(s.output_dir, paths::basename(image)));
  output_guard::refuse_outputs(inputs, drawings);
}

// Sums over all images read so far. The chains figure equals the sum of the per_class entries,
// because process_image adds the same sizes to both.
struct Totals {
  int64_t chains = 0;
  std::map<std::string, int64_t> per_class;
};

void process_image(LoadedModel& m, const c10::Device& device, const Settings& s, const std::string& path, size_t i,
                   size_t n, Totals& totals) {
  const std::string fname = paths::basename(path);
  const images::DecodedImage decoded = images::read_image(path);
  // An unreadable image ends here with a printed line: it adds nothing to the totals and gets no
  // drawing, and the loop in run() goes on with the next one.
  if (!decoded) {
    print_out(image_prefix(i, n, fname) + " unreadable, skipped");
    if (decoded.over_limit) print_out("    " + images::not_decoded_message(path, decoded.reason));
    return;
  }
  const cv::Mat& image = decoded.image;
  const PerClassChains per_class = _infer_image(m.model, image, m.input_size, m.classes, device);
  int64_t count = 0;
  for (const auto& [name, chains] : per_class) {
    count += static_cast<int64_t>(chains.size());
    // A class is entered even when it found nothing, since the subscript creates a missing entry
    // at 0 before adding.
    totals.per_class[name] += static_cast<int64_t>(chains.size());
  }
  totals.chains += count;

  const cv::Mat drawn = _draw_annotations(image, per_class, m.classes);
  // A drawing its format cannot hold is named, not an error of the test;
  // one the file system refuses ends the run (OSError naming it).
  const std::string drawing = paths::join(s.output_dir, fname);
  // An empty text means the drawing was written. The totals were updated before this step, so the
  // chains of an image count even when its drawing could not be stored.
  const std::string why = images::write_image(drawing, drawn);
  if (!why.empty()) print_err("  WARNING: the drawing of " + fname + " was not written to " + drawing + ": " + why);

  std::string detail;
  // This follows the class list, not the result, so a repeated name is printed each time with the
  // same count. With classes {"a", "a"} and 3 chains the line reads "chains=3" and "a=3 a=3",
  // while the total stays 3.
  for (const std::string& c : m.classes) {
    auto it = std::find_if(per_class.begin(), per_class.end(), [&](const auto& e) { return e.first == c; });
    if (!detail.empty()) detail += " ";
    detail += c + "=" + std::to_string(it == per_class.end() ? 0 : it->second.size());
  }
  print_out(image_prefix(i, n, fname) + " chains=" + pytext::rjust(std::to_string(count), 3) + " | " + detail);
}

// The average divides by n, so n must not be 0; run() ensures this by throwing when no image is
// found. The count n includes unreadable images. The total time is cut to whole seconds while the
// average is not: 83.6 seconds over 4 images give 0:01:23 and 20.90s.
void print_summary(const Settings& s, const LoadedModel& m, size_t n, const Totals& totals, double elapsed) {
  print_out("\n" + kDoubleRule);
  print_out("  Done");
  print_out(kSingleRule);
  print_out("  Images processed : " + std::to_string(n));
  print_out("  Total polylines  : " + std::to_string(totals.chains));
  print_out("  Per-class counts :");
  for (const std::string& c : m.classes) {
    auto it = totals.per_class.find(c);
    print_out("    " + pytext::ljust(c, 20) + " : " + std::to_string(it == totals.per_class.end() ? 0 : it->second));
  }
  print_out("  Total time       : " + pytext::timedelta_str(std::floor(elapsed)));
  print_out("  Avg / image      : " + pytext::fixed(elapsed / static_cast<double>(n), 2) + "s");
  print_out("  Output dir       : " + s.output_dir);
  print_out(kDoubleRule + "\n");
}

}  // namespace

std::vector<std::string> find_images(const std::string& images_dir) {
  std::vector<std::string> out;
  // The pointer closes the folder on every way out, including an exception while the list grows.
  // When opendir fails it holds null, for which closedir is not called.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(images_dir.empty() ? "." : images_dir.c_str()), ::closedir);
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    // This also drops the entries "." and "..", which readdir returns along with the files.
    if (name.empty() || name[0] == '.') continue;
    // Only the name is tested, not the kind of entry, so a subfolder called "x.png" is listed too
    // and it is left to read_image to deal with it.
    if (std::none_of(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), [&](std::string_view ext) { return name.ends_with(ext); })) {
      continue;
    }
    out.push_back(images_dir.empty() ? name : paths::join(images_dir, name));
  }
  // readdir returns names in no fixed order; sorting makes the numbering and the output
  // repeatable. The order is by bytes, so "img10.png" comes before "img2.png".
  std::sort(out.begin(), out.end());
  return out;
}

void run(const Settings& s) {
  const c10::Device device = choose_device(s.device);
  print_header(s, device);
  // The output folder is created before refuse_output_over_inputs compares it with the images
  // folder, so both can be looked up there.
  files::make_dirs(s.output_dir);

  // The model is loaded before the images are searched for, so a missing checkpoint is reported
  // first even when the image folder is empty as well.
  LoadedModel m = load_seg_model(s.model_path, device);
  print_model(m);

  const std::vector<std::string> images = find_images(s.images_dir);
  if (images.empty()) throw RuntimeError("No images found in " + s.images_dir);
  // This has to stay ahead of the loop, because the first drawing written could already replace an
  // input.
  refuse_output_over_inputs(s, images);
  const size_t n = images.size();
  print_out("\n  Images found : " + std::to_string(n));
  print_out("\n--- Running inference ---");

  Totals totals;
  const auto start = std::chrono::system_clock::now();
  for (size_t i = 0; i < n; ++i) {
    // An interrupt is looked for once per image, before its work starts, so a stop requested
    // during an image takes effect here after that image is finished.
    check_interrupt();
    process_image(m, device, s, images[i], i + 1, n, totals);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
  print_summary(s, m, n, totals, elapsed);
}

void main() { run(settings()); }

}  // namespace orvane::test_polyline_seg
