// The prediction call: override check, knob snapshot, lazy source walk,
// names unique within the call.
#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/image_exts.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/model/model_detail.h"

namespace fs = std::filesystem;

namespace orvane::model {

const PredictKnob* find_knob(std::string_view name) {
  for (const PredictKnob& k : kPredictKnobs) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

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
  if (!paths::isfile(path)) return {};
  std::string bytes;
  try {
    bytes = files::read_file(path);
  } catch (const OSError&) {
    return {};
  }
  if (bytes.empty()) return {};
  try {
    return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, bytes.data()), cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return {};
  }
}

std::string detail::_extension(const std::string& name) { return paths::splitext(name).second; }

std::string detail::_uniquify(const std::string& name, NameCounter& counter) {
  int64_t& n = counter.seen[name];
  const auto [stem, ext] = paths::splitext(name);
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

CallParams detail::snapshot(const Knobs& model, const Overrides& overrides) {
  CallParams p = model;
  for (const auto& [name, value] : overrides) {
    if (!value) continue;
    if (const PredictKnob* k = find_knob(name)) p.*(k->field) = *value;
  }
  return p;
}

void check_override_names(const std::vector<std::string>& names) {
  std::vector<std::string> unexpected;
  for (const std::string& name : names) {
    if (!find_knob(name)) unexpected.push_back(name);
  }
  if (unexpected.empty()) return;
  std::sort(unexpected.begin(), unexpected.end());
  std::string allowed;
  for (size_t i = 0; i < kPredictKnobs.size(); ++i) allowed += (i ? ", " : "") + std::string(kPredictKnobs[i].name);
  throw TypeError("predict() got unexpected keyword argument(s) " + pytext::repr_texts(unexpected) +
                  ". Per-call overrides must be one of: " + allowed + ".");
}

namespace {

struct Triple {
  std::string name;
  cv::Mat image;
  bool from_file = false;
  std::string path;
  std::shared_ptr<void> owner;
};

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
      if (paths::isdir(s.path)) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(s.path, ec)) names.push_back(e.path().filename().string());
        // Code-point order, case-sensitive.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
          const std::string p = paths::join(s.path, n);
          if (!paths::isfile(p) || !has_image_extension(n)) continue;
          Triple t{n, _imread(p), true, p, nullptr};
          fn(t);
        }
        return;
      }
      if (paths::isfile(s.path)) {
        Triple t{paths::basename(s.path), _imread(s.path), true, s.path, nullptr};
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
  std::vector<std::string> names;
  for (const auto& [name, value] : overrides) names.push_back(name);
  check_override_names(names);
  const CallParams p = detail::snapshot(*this, overrides);
  retain_freed_memory();  // each network pass would otherwise fault its activations in again
  std::vector<ResultItem> items;
  detail::NameCounter counter;
  walk(source, [&](Triple& t) {
    if (t.image.empty()) return;  // unreadable: skipped silently
    ResultItem item;
    item.name = detail::_uniquify(t.name, counter);
    item.from_file = t.from_file;
    if (t.from_file) {
      item.path = t.path;
      try {
        item.abs_path = paths::abspath(t.path);
      } catch (const OSError&) {
        item.abs_path = t.path;  // no working folder to resolve against
      }
    } else {
      item.image = t.image;
      item.owner = t.owner;
    }
    item.dets = detail::predict_one(*this, t.image, p);
    item.meta = image_meta(t.image.cols, t.image.rows);
    items.push_back(std::move(item));
  });
  return Results(std::move(items), color_map, class_names());
}

}  // namespace orvane::model
