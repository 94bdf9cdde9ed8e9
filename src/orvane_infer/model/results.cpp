// The result set of one prediction call: drawing and the two exports.
#include <opencv2/imgcodecs.hpp>
#include <unordered_map>

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_infer/model/model.h"

namespace orvane::model {

namespace {

// The annotated file's stem: the last path component without its extension.
std::string stem_of(const std::string& name) { return paths::splitext(paths::basename(name)).first; }

}  // namespace

Results::Results(std::vector<ResultItem> items, draw::ColorMap color_map, std::vector<std::string> class_names)
    : items_(std::move(items)), color_map_(std::move(color_map)), class_names_(std::move(class_names)) {}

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
  cv::Mat img = _imread(item.abs_path.empty() ? item.path : item.abs_path);
  if (img.empty()) {
    throw FileNotFoundError("source image for " + pytext::repr_str(item.name) + " is no longer readable at " +
                            pytext::repr_str(item.path) + " (moved/deleted since predict?)");
  }
  return img;
}

cv::Mat Results::plot(int64_t index) const {
  const ResultItem& item = items_[position(index, items_.size())];
  return draw::annotate(_pixels(item), item.dets, &color_map_);
}

std::vector<cv::Mat> Results::annotated() const {
  std::vector<cv::Mat> out;
  out.reserve(items_.size());
  for (const ResultItem& item : items_) out.push_back(draw::annotate(_pixels(item), item.dets, &color_map_));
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
  if (!path.empty()) files::write_file(path, text);
  return text;
}

Value Results::to_coco(const std::string& path) const {
  Value record = exporter::to_coco(_preds_map(), _meta_map(), class_names_);
  if (!path.empty()) files::write_file(path, exporter::coco_json_text(record));
  return record;
}

std::string Results::save(const std::string& out_dir) const {
  const std::string ann = paths::join(out_dir, "annotated");
  files::make_dirs(ann);
  for (const ResultItem& item : items_) {
    const cv::Mat img = draw::annotate(_pixels(item), item.dets, &color_map_);
    const std::string file = paths::join(ann, stem_of(item.name) + ".jpg");
    try {
      cv::imwrite(file, img);  // a failed write is not reported; the exports still follow
    } catch (const cv::Exception&) {
    }
  }
  to_cvat(paths::join(out_dir, "predictions_cvat.xml"));
  to_coco(paths::join(out_dir, "predictions_coco.json"));
  return out_dir;
}

}  // namespace orvane::model
