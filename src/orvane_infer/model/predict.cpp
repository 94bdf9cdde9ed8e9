// The prediction call: override check, knob snapshot, lazy source walk,
// names unique within the call.
#include <algorithm>
#include <filesystem>

#include "common/errors.h"
#include "common/heap.h"
#include "common/image_exts.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "detector/image_file.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/model/model_detail.h"
#include "orvane_infer/model/thread_share.h"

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

cv::Mat _imread(const std::string& path) { return images::read_image(path).image; }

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

// One input as the walk meets it, before anything is decoded.
struct Entry {
  std::string name;
  bool from_file = false;
  std::string path;
  cv::Mat image;  // an in-memory input
  std::shared_ptr<void> owner;
};

// Walks the source lazily, in input order: a folder is listed when its turn
// comes, and nothing is decoded here.
template <typename Fn>
void walk(const Source& s, Fn&& fn) {
  switch (s.kind) {
    case Source::Kind::Array: {
      Entry e{"image", false, "", s.image, s.owner};
      fn(e);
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
          Entry e{n, true, p, {}, nullptr};
          fn(e);
        }
        return;
      }
      if (paths::isfile(s.path)) {
        Entry e{paths::basename(s.path), true, s.path, {}, nullptr};
        fn(e);
        return;
      }
      throw FileNotFoundError("predict source not found: " + pytext::repr_str(s.path));
    }
    case Source::Kind::Invalid:
      if (s.invalid_value) throw ValueError(s.invalid_message);
      throw FileNotFoundError(s.invalid_message);
  }
}

// The path resolved against the working folder of this moment.
std::string resolved(const std::string& path) {
  try {
    return paths::abspath(path);
  } catch (const OSError&) {
    return path;  // no working folder to resolve against
  }
}

}  // namespace

Results OrvaneModel::predict(const Source& source, const Overrides& overrides) const {
  std::vector<std::string> names;
  for (const auto& [name, value] : overrides) names.push_back(name);
  check_override_names(names);
  const CallParams p = detail::snapshot(*this, overrides);
  const CallThreads threads;  // this call's part of the cores, while it runs
  retain_freed_memory();  // each network pass would otherwise fault its activations in again
  std::vector<ResultItem> items;
  std::vector<SkippedInput> skipped;
  detail::NameCounter counter;
  walk(source, [&](Entry& e) {
    refresh_call_threads();  // calls may have started or ended since
    check_interrupt();  // Ctrl-C between images
    ResultItem item;
    item.from_file = e.from_file;
    cv::Mat image = e.image;
    if (e.from_file) {
      item.path = e.path;
      item.abs_path = resolved(e.path);
      images::DecodedImage d = images::read_image(e.path);
      if (!d) {
        // One image that cannot be read never ends the call: it is named
        // once, and the rest are predicted.
        print_err("WARNING: skipped " + images::not_decoded_message(e.path, d.reason));
        skipped.push_back({e.path, item.abs_path, d.reason});
        return;
      }
      image = std::move(d.image);
    } else {
      item.image = e.image;
      item.owner = e.owner;
    }
    item.name = detail::_uniquify(e.name, counter);
    item.dets = detail::predict_one(*this, image, p);
    item.meta = image_meta(image.cols, image.rows);
    items.push_back(std::move(item));
  });
  return Results(std::move(items), color_map, class_names(), std::move(skipped), files);
}

void refuse_outputs_over_inputs(const Source& source, const std::string& out_dir, const ModelFiles& model) {
  std::vector<std::string> names, images;
  detail::NameCounter counter;
  walk(source, [&](Entry& e) {
    names.push_back(detail::_uniquify(e.name, counter));
    if (e.from_file) images.push_back(resolved(e.path));
  });
  output_guard::Inputs inputs;
  detail::add_image_inputs(inputs, images);
  add_model_inputs(inputs, model);
  output_guard::refuse_outputs(inputs, detail::output_paths(out_dir, detail::drawing_names(names)));
}

}  // namespace orvane::model
