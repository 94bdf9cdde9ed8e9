// The result set of one prediction call: drawing and the two exports.
#include <opencv2/imgcodecs.hpp>
#include <unordered_map>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "detector/image_file.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/model/model_detail.h"

namespace orvane::model {

namespace {

// The annotated file's stem: the last path component without its extension.
std::string stem_of(const std::string& name) { return paths::splitext(paths::basename(name)).first; }

const char* const kImageRole = "an input image of this prediction";
const char* const kModelFileRole = "a file of the model folder of this prediction";

}  // namespace

std::vector<std::string> detail::drawing_names(const std::vector<std::string>& names) {
  // Distinct as the names themselves are made distinct: scan.png and
  // scan.jpg draw to scan.jpg and scan_1.jpg.
  NameCounter counter;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(_uniquify(stem_of(name) + ".jpg", counter));
  return out;
}

std::vector<std::string> detail::output_paths(const std::string& out_dir, const std::vector<std::string>& drawings) {
  const std::string ann = paths::join(out_dir, "annotated");
  std::vector<std::string> out;
  out.reserve(drawings.size() + 2);
  for (const std::string& d : drawings) out.push_back(paths::join(ann, d));
  out.push_back(paths::join(out_dir, "predictions_cvat.xml"));
  out.push_back(paths::join(out_dir, "predictions_coco.json"));
  return out;
}

void detail::add_image_inputs(output_guard::Inputs& inputs, const std::vector<std::string>& images) {
  for (const std::string& image : images) output_guard::add_input(inputs, image, kImageRole);
}

void add_model_inputs(output_guard::Inputs& inputs, const ModelFiles& model) {
  if (!paths::isdir(model.source)) {
    output_guard::add_input(inputs, model.source, "the model bundle of this prediction");
  } else {
    // The files a folder's model is loaded from, not all it holds: an
    // earlier prediction saved into the folder is an output, not an input.
    for (const char* rel : {kBboxRel, kPolygonYoloRel, kPolygonSegRel, kKeypointSegRel, kPolylineSegRel, kTagRel}) {
      const std::string checkpoint = paths::join(model.source, rel);
      output_guard::add_input(inputs, checkpoint, kModelFileRole);
      for (const char* sidecar : bundle::kSidecarNames) {
        output_guard::add_input(inputs, paths::join(paths::dirname(checkpoint), sidecar), kModelFileRole);
      }
    }
  }
  output_guard::add_input(inputs, model.verify_key, "the verify key of this prediction");
}

Results::Results(std::vector<ResultItem> items, draw::ColorMap color_map, std::vector<std::string> class_names,
                 std::vector<SkippedInput> skipped, ModelFiles model_files)
    : items_(std::move(items)),
      color_map_(std::move(color_map)),
      class_names_(std::move(class_names)),
      skipped_(std::move(skipped)),
      model_files_(std::move(model_files)) {}

output_guard::Inputs Results::inputs() const {
  // Also an input that could not be read: saving never replaces it either.
  std::vector<std::string> images;
  for (const ResultItem& item : items_) {
    if (item.from_file) images.push_back(item.abs_path.empty() ? item.path : item.abs_path);
  }
  for (const SkippedInput& s : skipped_) images.push_back(s.abs_path.empty() ? s.path : s.abs_path);
  output_guard::Inputs inputs;
  detail::add_image_inputs(inputs, images);
  add_model_inputs(inputs, model_files_);
  return inputs;
}

namespace {
size_t position(int64_t i, size_t n) {
  const int64_t size = static_cast<int64_t>(n);
  const int64_t k = i < 0 ? i + size : i;
  if (k < 0 || k >= size) throw IndexError("list index out of range");
  return static_cast<size_t>(k);
}
}  // namespace

const std::vector<Value>& Results::at(int64_t i) const { return items_[position(i, items_.size())].dets; }
std::vector<Value>& Results::at(int64_t i) { return items_[position(i, items_.size())].dets; }

cv::Mat Results::_pixels(const ResultItem& item) {
  if (!item.from_file) return item.image;
  // Read through the path resolved at predict time, so that a later change
  // of working directory does not matter.
  const std::string& file = item.abs_path.empty() ? item.path : item.abs_path;
  images::DecodedImage img = images::read_image(file);
  images::throw_if_over_limit(img, item.path);
  if (!img) {
    throw FileNotFoundError("source image for " + pytext::repr_str(item.name) + " is no longer readable at " +
                            pytext::repr_str(item.path) + " (moved/deleted since predict?)");
  }
  return img.image;
}

cv::Mat Results::plot(int64_t index) const {
  const ResultItem& item = items_[position(index, items_.size())];
  return draw::annotate(_pixels(item), item.dets, &color_map_);
}

std::vector<cv::Mat> Results::annotated() const {
  std::vector<cv::Mat> out;
  out.reserve(items_.size());
  for (const ResultItem& item : items_) {
    check_interrupt();
    out.push_back(draw::annotate(_pixels(item), item.dets, &color_map_));
  }
  return out;
}

exporter::ImagePreds Results::_preds_map() const {
  // Mapping semantics: a repeated name keeps its first place and its last value.
  exporter::ImagePreds out;
  std::unordered_map<std::string, size_t> where;
  for (const ResultItem& item : items_) {
    auto it = where.find(item.name);
    if (it != where.end()) {
      out[it->second].second = item.dets;
    } else {
      where.emplace(item.name, out.size());
      out.emplace_back(item.name, item.dets);
    }
  }
  return out;
}

Dict Results::_meta_map() const {
  Dict out;
  for (const ResultItem& item : items_) out.set(Value(item.name), item.meta);
  return out;
}

std::string Results::to_cvat(const std::string& path) const {
  std::string text = exporter::to_cvat(_preds_map(), _meta_map());
  if (!path.empty()) {
    output_guard::refuse_output(inputs(), path);
    files::write_file(path, text, /*sync=*/true);
  }
  return text;
}

Value Results::to_coco(const std::string& path) const {
  Value record = exporter::to_coco(_preds_map(), _meta_map(), class_names_);
  if (!path.empty()) {
    output_guard::refuse_output(inputs(), path);
    files::write_file(path, exporter::coco_json_text(record), /*sync=*/true);
  }
  return record;
}

std::vector<std::string> Results::drawing_names() const {
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const ResultItem& item : items_) names.push_back(item.name);
  return detail::drawing_names(names);
}

std::string Results::save(const std::string& out_dir, SaveOutcome* outcome) const {
  const std::vector<std::string> outputs = detail::output_paths(out_dir, drawing_names());
  // Nothing written may replace an input of the call: refused before
  // anything is written.
  const output_guard::Inputs all_inputs = inputs();
  output_guard::refuse_outputs(all_inputs, outputs);

  files::make_dirs(paths::join(out_dir, "annotated"));
  size_t not_written = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    check_interrupt();
    const ResultItem& item = items_[i];
    // A drawing its format cannot hold or whose name the file system
    // refuses is named and counted, and the exports still follow; any other
    // failed write is an error (OSError naming it).
    const std::string why = images::write_image(outputs[i], draw::annotate(_pixels(item), item.dets, &color_map_));
    if (why.empty()) continue;
    print_err("WARNING: the drawing of " + pytext::repr_str(item.name) + " was not written to " +
              pytext::repr_str(outputs[i]) + ": " + why);
    ++not_written;
  }
  // Checked above with the drawings: written without building the inputs again.
  files::write_file(outputs[items_.size()], exporter::to_cvat(_preds_map(), _meta_map()), /*sync=*/true);
  files::write_file(outputs[items_.size() + 1],
                    exporter::coco_json_text(exporter::to_coco(_preds_map(), _meta_map(), class_names_)),
                    /*sync=*/true);
  if (outcome) outcome->drawings_not_written = not_written;
  return out_dir;
}

}  // namespace orvane::model
