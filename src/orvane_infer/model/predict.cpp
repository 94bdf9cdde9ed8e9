// The prediction call: override check, knob snapshot, lazy source walk,
// names unique within the call.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_infer/model/model.h"

namespace fs = std::filesystem;

namespace orvane::model {

Source Source::from_path(std::string p) {
  Source s;
  s.kind = Kind::Path;
  s.path = std::move(p);
  return s;
}

Source Source::from_image(cv::Mat image, std::shared_ptr<void> owner) {
  Source s;
  s.kind = Kind::Array;
  s.image = std::move(image);
  s.owner = std::move(owner);
  return s;
}

Source Source::list(std::vector<Source> items) {
  Source s;
  s.kind = Kind::List;
  s.items = std::move(items);
  return s;
}

Source Source::not_found(const std::string& repr) {
  Source s;
  s.kind = Kind::Invalid;
  s.invalid_message = "predict source not found: " + repr;
  return s;
}

Value image_meta(int64_t width, int64_t height) {
  Dict d;
  d.set("width", Value(width));
  d.set("height", Value(height));
  return Value(std::move(d));
}

cv::Mat _imread(const std::string& path) {
  // The bytes are read here and decoded in memory: the same decoders as
  // imread, without its warnings for missing files and for any path encoding.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::vector<uchar> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return {};
  try {
    cv::Mat img = cv::imdecode(bytes, cv::IMREAD_COLOR);
    return img;
  } catch (const cv::Exception&) {
    return {};
  }
}

std::string _extension(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return "";
  // Leading dots do not begin an extension (".jpg" has none).
  for (size_t i = start; i < dot; ++i) {
    if (name[i] != '.') return name.substr(dot);
  }
  return "";
}

std::string _uniquify(const std::string& name, NameCounter& counter) {
  int64_t& n = counter.seen[name];
  const std::string ext = _extension(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  std::string candidate = n == 0 ? name : stem + "_" + std::to_string(n) + ext;
  ++n;
  // A name generated earlier in the call (or an input's own name equal to
  // one) is never handed out twice: take the next free suffix.
  while (counter.used.count(candidate)) {
    candidate = stem + "_" + std::to_string(n) + ext;
    ++n;
  }
  counter.used.insert(candidate);
  return candidate;
}

_CallParams OrvaneModel::snapshot(const Overrides& overrides) const {
  _CallParams p{poly_thresh, poly_epsilon, poly_min_area, kp_thresh, polyline_thresh,
                polyline_gap_bridge, tag_thresh, yolo_conf, yolo_iou};
  for (const auto& [name, value] : overrides) {
    if (!value) continue;
    if (name == "poly_thresh") p.poly_thresh = *value;
    else if (name == "poly_epsilon") p.poly_epsilon = *value;
    else if (name == "poly_min_area") p.poly_min_area = *value;
    else if (name == "kp_thresh") p.kp_thresh = *value;
    else if (name == "polyline_thresh") p.polyline_thresh = *value;
    else if (name == "polyline_gap_bridge") p.polyline_gap_bridge = *value;
    else if (name == "tag_thresh") p.tag_thresh = *value;
    else if (name == "yolo_conf") p.yolo_conf = *value;
    else if (name == "yolo_iou") p.yolo_iou = *value;
  }
  return p;
}

namespace {

struct Triple {
  std::string name;
  cv::Mat image;
  bool from_file = false;
  std::string path;
  std::shared_ptr<void> owner;
};

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_image_name(const std::string& name) {
  const std::string ext = pytext::lower(_extension(name));
  return std::any_of(_IMAGE_EXTS.begin(), _IMAGE_EXTS.end(), [&](const char* e) { return ext == e; });
}

// Walks the source lazily: each image is decoded when its turn comes and
// released once `fn` has returned.
template <typename Fn>
void walk(const Source& s, Fn&& fn) {
  switch (s.kind) {
    case Source::Kind::Array: {
      Triple t{"image", s.image, false, "", s.owner};
      fn(t);
      return;
    }
    case Source::Kind::List:
      for (const Source& item : s.items) walk(item, fn);
      return;
    case Source::Kind::Path: {
      std::error_code ec;
      if (fs::is_directory(s.path, ec)) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(s.path, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());  // code-point order, case-sensitive
        for (const std::string& n : names) {
          const std::string p = join(s.path, n);
          std::error_code ec2;
          if (!fs::is_regular_file(p, ec2) || !is_image_name(n)) continue;
          Triple t{n, _imread(p), true, p, nullptr};
          fn(t);
        }
        return;
      }
      if (fs::is_regular_file(s.path, ec)) {
        Triple t{base_name(s.path), _imread(s.path), true, s.path, nullptr};
        fn(t);
        return;
      }
      throw FileNotFoundError("predict source not found: " + pytext::repr_str(s.path));
    }
    case Source::Kind::Invalid:
      if (s.invalid_value) throw ValueError(s.invalid_message);
      throw FileNotFoundError(s.invalid_message);
  }
}

}  // namespace

Results OrvaneModel::predict(const Source& source, const Overrides& overrides) const {
  std::vector<std::string> unexpected;
  for (const auto& [name, value] : overrides) {
    const bool known = std::any_of(_PREDICT_OVERRIDES.begin(), _PREDICT_OVERRIDES.end(),
                                   [&](const char* k) { return name == k; });
    if (!known) unexpected.push_back(name);
  }
  if (!unexpected.empty()) {
    std::sort(unexpected.begin(), unexpected.end());
    std::string list = "[";
    for (size_t i = 0; i < unexpected.size(); ++i) list += (i ? ", " : "") + pytext::repr_str(unexpected[i]);
    list += "]";
    std::string allowed;
    for (size_t i = 0; i < _PREDICT_OVERRIDES.size(); ++i) allowed += (i ? ", " : "") + std::string(_PREDICT_OVERRIDES[i]);
    throw TypeError("predict() got unexpected keyword argument(s) " + list +
                    ". Per-call overrides must be one of: " + allowed + ".");
  }
  const _CallParams p = snapshot(overrides);
  std::vector<ResultItem> items;
  NameCounter counter;
  walk(source, [&](Triple& t) {
    if (t.image.empty()) return;  // unreadable: skipped silently
    ResultItem item;
    item.name = _uniquify(t.name, counter);
    item.from_file = t.from_file;
    if (t.from_file) {
      item.path = t.path;
      std::error_code ec;
      fs::path abs = fs::absolute(t.path, ec);
      item.abs_path = ec ? t.path : abs.string();
    } else {
      item.image = t.image;
      item.owner = t.owner;
    }
    item.dets = _predict_one(t.image, p);
    item.meta = image_meta(t.image.cols, t.image.rows);
    items.push_back(std::move(item));
  });
  return Results(std::move(items), color_map, class_names());
}

}  // namespace orvane::model
