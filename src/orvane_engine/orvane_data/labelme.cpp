// The LabelMe reader: one JSON document per image; flags become tags, and
// rectangle, polygon, line/linestrip and point shapes become boxes, polygons,
// polylines and keypoints.
#include <cmath>
#include <filesystem>

#include "common/errors.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/pytext.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/readers_detail.h"

namespace orvane::data {

namespace {

namespace fs = std::filesystem;

const char* const kUnparseableJson = "unparseable JSON files";
const char* const kNotLabelme = "non-LabelMe JSON files";
const char* const kNoLabelOrPoints = "shapes without label/points";
const char* const kBadSize = "JSON files with non-integer imageWidth/imageHeight";
const char* const kBadPoints = "shapes with non-numeric points";
const char* const kUnpairedPoints = "points that are not [x, y] pairs (left out of their shape)";
// Each unsupported shape type of a load is reported on a line of its own, up
// to this many types; those beyond are counted together, so that a file of
// many made-up types costs a few lines.
constexpr size_t kNamedTypes = 20;
const char* const kOtherTypes = "shapes of further unsupported types";

// A value that is not a number where one is needed: the item is dropped.
struct BadValue {};

// int() of an image size: false gives 0, numbers truncate, texts must hold a
// whole number.
int64_t size_of(const Value& v) {
  if (!v.truthy()) return 0;
  try {
    return numbers::to_int(v);
  } catch (const Error&) {
    throw BadValue{};
  }
}

// float() of a coordinate.
double coord_of(const Value& v) {
  try {
    return numbers::to_float(v);
  } catch (const Error&) {
    throw BadValue{};
  }
}

// The host's min()/max() over floats: the first item stands until a later one
// compares strictly smaller (greater).
double py_min(const std::vector<double>& xs) {
  double m = xs[0];
  for (size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] < m) m = xs[i];
  }
  return m;
}
double py_max(const std::vector<double>& xs) {
  double m = xs[0];
  for (size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] > m) m = xs[i];
  }
  return m;
}

// The text form of a value, the empty text for a false one.
std::string text_or_empty(const Value& v) { return v.truthy() ? pytext::str(v) : ""; }

// Counts a shape of an unsupported type; `named` is the number of types
// the load has named so far.
void count_unsupported(const std::string& type, SkipCounter& skipped, size_t& named) {
  std::string reason = "'" + type + "' shapes (unsupported)";
  auto it = skipped.find(reason);
  if (it != skipped.end()) {
    it->second += 1;
  } else if (named < kNamedTypes) {
    ++named;
    skipped.emplace(std::move(reason), 1);
  } else {
    skipped[kOtherTypes] += 1;
  }
}

void add_shape(const Value& shape, const std::string& file, ImageRecord& rec, SkipCounter& skipped,
               size_t& named_types, LabelPool& pool) {
  if (!shape.is<Dict>()) throw TypeError("LabelMe: a shape of " + file + " is not a JSON object");
  const Value& label_v = json_get(shape, "label");
  const Label& label = label_v.truthy() ? pool.str_of(label_v) : pool(std::string_view());
  const Value& type_v = json_get(shape, "shape_type");
  std::string type = type_v.truthy() ? pytext::str(type_v) : "polygon";
  bool type_is_text = !type_v.truthy() || type_v.is<std::string>();

  const Value& points_v = json_get(shape, "points");
  std::vector<Point> pts;
  if (points_v.truthy()) {
    if (points_v.is<int64_t>() || points_v.is<double>() || points_v.is<bool>()) {
      throw TypeError("LabelMe: 'points' of a shape in " + file + " is not a list");
    }
    if (const List* points = points_v.get_if<List>()) {
      try {
        int64_t unpaired = 0;
        for (const auto& p : points->items) {
          const List* xy = p.get_if<List>();
          if (xy == nullptr || xy->items.size() < 2) {
            ++unpaired;
            continue;
          }
          pts.emplace_back(coord_of(xy->items[0]), coord_of(xy->items[1]));
        }
        if (unpaired > 0) skipped[kUnpairedPoints] += unpaired;
      } catch (const BadValue&) {
        // One shape with a null or non-numeric coordinate is dropped, not
        // the whole load.
        skipped[kBadPoints] += 1;
        return;
      }
    }
  }
  if (label.empty() || pts.empty()) {
    skipped[kNoLabelOrPoints] += 1;
    return;
  }
  auto is = [&](const char* t) { return type_is_text && type == t; };
  const bool kept = (is("rectangle") && pts.size() >= 2) || (is("polygon") && pts.size() >= 3) ||
                    ((is("line") || is("linestrip")) && pts.size() >= 2) || is("point");
  if (kept && !is_finite(pts)) {
    // A point at NaN or an infinity (1e999 reads as one) marks no place in
    // the image: the shape is dropped, under the reason that says so.
    skipped[kNonFiniteShapes] += 1;
    return;
  }
  if (is("rectangle") && pts.size() >= 2) {
    std::vector<double> xs, ys;
    for (const auto& [x, y] : pts) {
      xs.push_back(x);
      ys.push_back(y);
    }
    rec.bboxes.push_back(BoxEntry{label, py_min(xs), py_min(ys), py_max(xs), py_max(ys)});
  } else if (is("polygon") && pts.size() >= 3) {
    rec.polygons.push_back(PolygonEntry{label, std::move(pts)});
  } else if ((is("line") || is("linestrip")) && pts.size() >= 2) {
    rec.polylines.push_back(PolylineEntry{label, std::move(pts)});
  } else if (is("point")) {
    for (const auto& [x, y] : pts) rec.keypoints.push_back(KeypointEntry{label, x, y});
  } else {
    count_unsupported(type, skipped, named_types);
  }
}

}  // namespace

CanonicalDataset _load_labelme(const std::string& path, const std::string& img_dir, const LogFn& log) {
  std::vector<std::string> files;
  if (paths::isfile(path)) {
    files.push_back(path);
  } else {
    files = glob_suffix(path, ".json");
  }
  if (files.empty()) throw ValueError("LabelMe: no .json files found under " + path);

  SkipCounter skipped;
  size_t named_types = 0;
  std::vector<ImageRecord> images;
  LabelPool pool;
  for (size_t idx = 0; idx < files.size(); ++idx) {
    const std::string& file = files[idx];
    // A FIFO or a device among the matches is never read.
    std::optional<std::string> bytes = files::read_file_if_regular(file);
    if (!bytes) {
      skipped[kNotRegularFiles] += 1;
      continue;
    }
    Value doc;
    try {
      doc = json::loads(*bytes);
    } catch (const ValueError&) {
      skipped[kUnparseableJson] += 1;
      continue;
    } catch (const RecursionError&) {
      // Nested beyond what the reader follows: one bad file, not the load.
      skipped[kUnparseableJson] += 1;
      continue;
    }
    if (!doc.is<Dict>() || !doc.as<Dict>().contains("shapes")) {
      skipped[kNotLabelme] += 1;
      continue;
    }

    std::string name = paths::basename(text_or_empty(json_get(doc, "imagePath")));
    if (name.empty()) name = paths::splitext(paths::basename(file)).first + ".jpg";

    int64_t width = 0, height = 0;
    try {
      width = size_of(json_get(doc, "imageWidth"));
      height = size_of(json_get(doc, "imageHeight"));
    } catch (const BadValue&) {
      // A size such as "640.0" drops this document only.
      skipped[kBadSize] += 1;
      continue;
    }
    if ((width <= 0 || height <= 0) && !img_dir.empty()) {
      if (auto s = read_image_size(paths::join(img_dir, name))) {
        width = s->first;
        height = s->second;
      }
    }

    ImageRecord rec = _empty_image(std::to_string(idx), name, width, height);

    const Value& flags = json_get(doc, "flags");
    if (flags.truthy()) {
      const Dict* flag_map = flags.get_if<Dict>();
      if (flag_map == nullptr) throw TypeError("LabelMe: 'flags' of " + file + " is not a mapping");
      for (const auto& [flag, value] : flag_map->items) {
        if (value.truthy()) rec.tags.push_back(TagEntry{pool.str_of(flag)});
      }
    }

    const Value& shapes = json_get(doc, "shapes");
    if (shapes.truthy()) {
      const List* shape_list = shapes.get_if<List>();
      if (shape_list == nullptr) throw TypeError("LabelMe: 'shapes' of " + file + " is not a list");
      for (const auto& shape : shape_list->items) add_shape(shape, file, rec, skipped, named_types, pool);
    }
    images.push_back(std::move(rec));
  }

  _report_skipped(skipped, log);
  auto labels = _collect_labels(images);
  return CanonicalDataset{std::move(images), std::move(labels)};
}

}  // namespace orvane::data
