// The COCO JSON reader: boxes, instance polygons and keypoints, plus the
// extension keys `shape_type` ("tag", "polyline") on annotations and `tags`
// on images.
#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/readers.h"

namespace orvane::data {

namespace {

namespace fs = std::filesystem;

const char* const kNoFileName = "image entries without file_name";
const char* const kDuplicateId = "image entries with duplicate id (first kept)";
const char* const kBadImageValues = "image entries with non-integer width/height";
const char* const kUnknownImage = "annotations with unknown image_id";
const char* const kNoCategory = "annotations without category_id";
const char* const kCrowd = "iscrowd (RLE) annotations";
const char* const kRle = "RLE segmentations (bbox used instead when present)";
const char* const kUnusable = "annotations with unusable geometry";
const char* const kNonNumeric = "annotations with non-numeric values";

// The key under which the host's dict would file a JSON value: numbers and
// booleans that compare equal share one key (1, 1.0 and true), texts stay
// apart from numbers. Lists and objects cannot be keys (TypeError).
std::string hash_key(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "N";
    case Json::value_t::boolean: return v.get<bool>() ? "n1" : "n0";
    case Json::value_t::number_integer: return "n" + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return "n" + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // The JSON reader hands out one NaN object for every NaN token, so NaN
      // keys match each other by identity.
      if (std::isnan(d)) return "fnan";
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return "n" + std::to_string(static_cast<int64_t>(d));
      return "f" + pytext::float_str(d);
    }
    case Json::value_t::string: return "s" + v.get<std::string>();
    default: throw TypeError(std::string("unhashable type: '") + json_type_name(v) + "'");
  }
}

// Items of a value the host would iterate over: a list's items, an object's
// keys, a text's characters.
std::vector<Json> iter_items(const Json& v) {
  std::vector<Json> out;
  if (v.is_array()) {
    for (const auto& x : v) out.push_back(x);
  } else if (v.is_object()) {
    for (const auto& [k, x] : v.items()) out.emplace_back(k);
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (size_t i = 0; i < s.size();) {
      size_t n = 1;
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0xF0) n = 4;
      else if (c >= 0xE0) n = 3;
      else if (c >= 0xC0) n = 2;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
  } else {
    throw TypeError(std::string("'") + json_type_name(v) + "' object is not iterable");
  }
  return out;
}

// A top-level list; missing means empty.
const Json& top_list(const Json& data, const char* key, const std::string& path) {
  static const Json empty = Json::array();
  auto it = data.find(key);
  if (it == data.end()) return empty;
  if (it->is_array()) return *it;
  if ((it->is_object() && it->empty()) || (it->is_string() && it->get_ref<const std::string&>().empty())) {
    return empty;
  }
  throw TypeError(std::string("COCO: '") + key + "' of " + path + " is not a list");
}

std::vector<Point> point_list(const Json& ring) {
  std::vector<Point> pts;
  size_t n = ring.size();
  pts.reserve(n / 2);
  for (size_t i = 0; i + 1 < n; i += 2) pts.emplace_back(json_float(ring[i]), json_float(ring[i + 1]));
  return pts;
}

// Adds the entries of one annotation to its record.
void coco_annotation(const Json& ann, std::vector<ImageRecord>& images,
                     const std::unordered_map<std::string, size_t>& images_by_id,
                     const std::unordered_map<std::string, const Json*>& cats, SkipCounter& skipped) {
  const Json& image_id = json_get(ann, "image_id");
  std::string ikey = hash_key(image_id);
  auto img_it = images_by_id.find(ikey);
  if (img_it == images_by_id.end()) {
    skipped[kUnknownImage] += 1;
    return;
  }
  ImageRecord& rec = images[img_it->second];

  const Json& cid = json_get(ann, "category_id");
  if (cid.is_null()) {
    skipped[kNoCategory] += 1;
    return;
  }
  std::string ckey = hash_key(cid);
  const Json* cat = nullptr;
  if (auto c = cats.find(ckey); c != cats.end()) cat = c->second;
  std::string label;
  if (cat != nullptr && cat->contains("name")) {
    label = json_str((*cat)["name"]);
  } else {
    label = json_str(cid);
  }

  const Json& seg = json_get(ann, "segmentation");
  const Json& kps = json_get(ann, "keypoints");
  const Json& bbox = json_get(ann, "bbox");
  const Json& shape_type = json_get(ann, "shape_type");

  if (json_truthy(json_get(ann, "iscrowd"))) {
    skipped[kCrowd] += 1;
    return;
  }
  if (shape_type.is_string() && shape_type.get_ref<const std::string&>() == "tag") {
    rec.tags.push_back(TagEntry{label});
    return;
  }
  if (shape_type.is_string() && shape_type.get_ref<const std::string&>() == "polyline" && seg.is_array()) {
    for (const auto& ring : seg) {
      if (!ring.is_array()) continue;
      auto pts = point_list(ring);
      if (pts.size() >= 2) rec.polylines.push_back(PolylineEntry{label, std::move(pts)});
    }
    return;
  }

  bool emitted = false;
  bool had_geometry = json_truthy(kps) || json_truthy(seg) || json_truthy(bbox);

  if (json_truthy(kps)) {
    if (!kps.is_array()) throw TypeError(std::string("object of type '") + json_type_name(kps) + "' has no len()");
    const Json* names = nullptr;
    if (cat != nullptr) {
      auto it = cat->find("keypoints");
      if (it != cat->end() && json_truthy(*it) && it->is_array()) names = &*it;
    }
    size_t n = kps.size();
    for (size_t i = 0; i + 2 < n; i += 3) {
      const Json& v = kps[i + 2];
      if (!json_truthy(v) || !(json_float(v) > 0)) continue;
      double x = json_float(kps[i]);
      double y = json_float(kps[i + 1]);
      size_t k = i / 3;
      std::string kp_label = (names != nullptr && k < names->size()) ? json_str((*names)[k]) : label;
      rec.keypoints.push_back(KeypointEntry{std::move(kp_label), x, y});
      emitted = true;
    }
  }

  if (seg.is_array() && !seg.empty()) {
    for (const auto& ring : seg) {
      if (!ring.is_array()) continue;
      auto pts = point_list(ring);
      if (pts.size() >= 3) {
        rec.polygons.push_back(PolygonEntry{label, std::move(pts)});
        emitted = true;
      }
    }
  } else if (seg.is_object()) {
    // RLE masks are not read; the box stands in when there is one.
    skipped[kRle] += 1;
  }

  if (json_truthy(bbox)) {
    if (!bbox.is_array() && !bbox.is_string()) {
      throw TypeError(std::string("object of type '") + json_type_name(bbox) + "' has no len()");
    }
    if (bbox.is_array() && bbox.size() == 4) {
      double x = json_float(bbox[0]), y = json_float(bbox[1]), w = json_float(bbox[2]), h = json_float(bbox[3]);
      if (w > 0 && h > 0) {
        rec.bboxes.push_back(BoxEntry{label, x, y, x + w, y + h});
        return;
      }
    }
  }
  if (emitted) return;
  if (had_geometry) {
    skipped[kUnusable] += 1;
    return;
  }
  // An empty RLE object is counted under the RLE reason only; it does not
  // make the annotation an image-level class.
  if (seg.is_object()) return;
  rec.tags.push_back(TagEntry{label});
}

}  // namespace

CanonicalDataset _load_coco(const std::string& path, const std::string& img_dir, const LogFn& log) {
  std::string src = path;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    src.clear();
    for (const auto& candidate : glob_suffix(path, ".json")) {
      // A folder named like a data file is not a COCO file.
      if (fs::is_directory(candidate, ec)) continue;
      auto tag = _sniff_json(candidate);
      if (tag && *tag == FORMAT_COCO) {
        src = candidate;
        break;
      }
    }
    if (src.empty()) throw ValueError("COCO: no COCO .json found in " + path);
  }

  Json data = read_json_file(src);
  if (!data.is_object()) throw TypeError("COCO: the top level of " + src + " is not a JSON object");

  std::unordered_map<std::string, const Json*> cats;
  for (const auto& c : top_list(data, "categories", src)) {
    if (!c.is_object()) throw TypeError("COCO: a category of " + src + " is not a JSON object");
    cats[hash_key(json_get(c, "id"))] = &c;
  }

  SkipCounter skipped;
  std::vector<ImageRecord> images;
  std::unordered_map<std::string, size_t> images_by_id;

  const Json& image_list = top_list(data, "images", src);
  images.reserve(image_list.size());
  for (const auto& im : image_list) {
    if (!im.is_object()) throw TypeError("COCO: an image entry of " + src + " is not a JSON object");
    const Json& file_name = json_get(im, "file_name");
    if (!json_truthy(file_name)) {
      skipped[kNoFileName] += 1;
      continue;
    }
    const Json& raw_id = json_get(im, "id");
    std::string key;
    ImageRecord rec;
    try {
      key = hash_key(raw_id);
      if (images_by_id.count(key)) {
        skipped[kDuplicateId] += 1;
        continue;
      }
      const Json& w_raw = json_get(im, "width");
      const Json& h_raw = json_get(im, "height");
      bool w_known = json_truthy(w_raw), h_known = json_truthy(h_raw);
      std::string name = json_str(file_name);
      std::optional<std::pair<int64_t, int64_t>> from_file;
      if ((!w_known || !h_known) && !img_dir.empty() && file_name.is_string()) {
        from_file = read_image_size(paths::join(img_dir, name));
      }
      int64_t width = 0, height = 0;
      if (from_file) {
        width = from_file->first;
        height = from_file->second;
      } else {
        // A size the record cannot take as an integer ("640.0") drops this
        // image entry only; the rest of the file still loads.
        width = w_known ? json_int(w_raw) : 0;
        height = h_known ? json_int(h_raw) : 0;
      }
      std::string id = raw_id.is_null() ? std::to_string(images.size()) : json_str(raw_id);
      rec = _empty_image(id, name, width, height);
      const Json& tags = json_get(im, "tags");
      if (json_truthy(tags)) {
        for (const auto& t : iter_items(tags)) {
          std::string tag_label;
          if (t.is_string()) {
            tag_label = t.get<std::string>();
          } else if (t.is_object()) {
            tag_label = t.contains("label") ? json_str(t["label"]) : "";
          }
          if (!tag_label.empty()) rec.tags.push_back(TagEntry{tag_label});
        }
      }
    } catch (const ValueError&) {
      skipped[kBadImageValues] += 1;
      continue;
    } catch (const TypeError&) {
      skipped[kBadImageValues] += 1;
      continue;
    }
    images_by_id.emplace(key, images.size());
    images.push_back(std::move(rec));
  }

  for (const auto& ann : top_list(data, "annotations", src)) {
    if (!ann.is_object()) throw TypeError("COCO: an annotation of " + src + " is not a JSON object");
    try {
      coco_annotation(ann, images, images_by_id, cats, skipped);
    } catch (const ValueError&) {
      skipped[kNonNumeric] += 1;
    } catch (const TypeError&) {
      skipped[kNonNumeric] += 1;
    }
  }

  _report_skipped(skipped, log);
  auto labels = _collect_labels(images);
  return CanonicalDataset{std::move(images), std::move(labels)};
}

}  // namespace orvane::data
