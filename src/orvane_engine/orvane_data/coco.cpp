// The COCO JSON reader: boxes, instance polygons and keypoints, plus the
// extension keys `shape_type` ("tag", "polyline") on annotations and `tags`
// on images.
#include <cmath>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "common/errors.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/pytext.h"
#include "common/utf8.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/readers_detail.h"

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

// Ids keyed as the host's dict files them: numbers and booleans that compare
// equal are one key (1, 1.0 and true), texts stay apart from numbers, and
// every NaN is one key (the JSON reader hands out one NaN object for every
// NaN token, and a dict finds an object by identity first).
bool is_nan(const Value& v) {
  auto d = v.get_if<double>();
  return d != nullptr && std::isnan(*d);
}

struct IdHash {
  size_t operator()(const Value& v) const { return static_cast<size_t>(hash_value(v)); }
};

struct SameId {
  bool operator()(const Value& a, const Value& b) const { return key_equal(a, b) || (is_nan(a) && is_nan(b)); }
};

template <typename T>
using IdMap = std::unordered_map<Value, T, IdHash, SameId>;

// An id as a key: lists and objects cannot be keys (TypeError).
const Value& id_key(const Value& v) {
  if (v.is<List>() || v.is<Dict>()) throw TypeError(std::string("unhashable type: '") + v.type_name() + "'");
  return v;
}

// Items of a value the host would iterate over: a list's items, an object's
// keys, a text's characters.
std::vector<Value> iter_items(const Value& v) {
  std::vector<Value> out;
  if (auto l = v.get_if<List>()) {
    out = l->items;
  } else if (auto d = v.get_if<Dict>()) {
    for (const auto& [k, x] : d->items) out.push_back(k);
  } else if (auto s = v.get_if<std::string>()) {
    for (size_t i = 0; i < s->size();) {
      size_t n = utf8::char_at(*s, i).len;
      out.emplace_back(s->substr(i, n));
      i += n;
    }
  } else {
    throw TypeError(std::string("'") + v.type_name() + "' object is not iterable");
  }
  return out;
}

bool is_text(const Value& v, std::string_view want) {
  auto s = v.get_if<std::string>();
  return s != nullptr && *s == want;
}

// A top-level list; missing means empty.
const std::vector<Value>& top_list(const Dict& data, const char* key, const std::string& path) {
  static const std::vector<Value> empty;
  const Value* v = data.find(key);
  if (v == nullptr) return empty;
  if (auto l = v->get_if<List>()) return l->items;
  if ((v->is<Dict>() || v->is<std::string>()) && !v->truthy()) return empty;
  throw TypeError(std::string("COCO: '") + key + "' of " + path + " is not a list");
}

std::vector<Point> point_list(const List& ring) {
  const auto& xs = ring.items;
  std::vector<Point> pts;
  pts.reserve(xs.size() / 2);
  for (size_t i = 0; i + 1 < xs.size(); i += 2) {
    pts.emplace_back(numbers::to_float(xs[i]), numbers::to_float(xs[i + 1]));
  }
  return pts;
}

TypeError no_len(const Value& v) {
  return TypeError(std::string("object of type '") + v.type_name() + "' has no len()");
}

// The labels the annotations take from their categories, each worked out
// when an annotation first needs it and then kept: a category's name (in
// str() form, which for a list or an object is its whole repr) costs its
// work once however many annotations name the category.
struct CategoryLabels {
  LabelPool pool;
  std::unordered_map<const Dict*, Label> names;
  // A category's keypoint names by position; an empty slot is not yet known.
  std::unordered_map<const Dict*, std::vector<std::optional<Label>>> keypoint_names;

  // The label of an annotation of `cat` (nullptr: no such category) under
  // `cid`: the category's name, or str(cid) when it has none.
  const Label& of(const Dict* cat, const Value& cid) {
    const Value* name = cat != nullptr ? cat->find("name") : nullptr;
    // Ids that are one key may differ in text (1, 1.0, true): str(cid) is
    // the annotation's own and is not kept per category.
    if (name == nullptr) return pool.str_of(cid);
    auto it = names.find(cat);
    if (it == names.end()) it = names.emplace(cat, pool.str_of(*name)).first;
    return it->second;
  }

  // The name of keypoint `k` of `cat`, whose `keypoints` list is `list`.
  const Label& keypoint(const Dict* cat, const List& list, size_t k) {
    auto& slots = keypoint_names[cat];
    if (slots.empty()) slots.resize(list.items.size());
    if (!slots[k]) slots[k] = pool.str_of(list.items[k]);
    return *slots[k];
  }
};

// Adds the entries of one annotation of category `cid` (`cat`, nullptr when
// unknown) to its record.
void coco_entries(const Value& ann, ImageRecord& rec, const Dict* cat, const Value& cid, CategoryLabels& labels,
                  SkipCounter& skipped) {
  // Worked out when the first entry is made: a crowd annotation, or one
  // whose geometry is unusable, never needs it.
  const Label* label_p = nullptr;
  auto label = [&]() -> const Label& {
    if (label_p == nullptr) label_p = &labels.of(cat, cid);
    return *label_p;
  };

  const Value& seg = json_get(ann, "segmentation");
  const Value& kps = json_get(ann, "keypoints");
  const Value& bbox = json_get(ann, "bbox");
  const Value& shape_type = json_get(ann, "shape_type");
  const List* seg_rings = seg.get_if<List>();

  if (json_get(ann, "iscrowd").truthy()) {
    skipped[kCrowd] += 1;
    return;
  }
  if (is_text(shape_type, "tag")) {
    rec.tags.push_back(TagEntry{label()});
    return;
  }
  if (is_text(shape_type, "polyline") && seg_rings != nullptr) {
    for (const auto& ring : seg_rings->items) {
      auto r = ring.get_if<List>();
      if (r == nullptr) continue;
      auto pts = point_list(*r);
      if (pts.size() >= 2) rec.polylines.push_back(PolylineEntry{label(), std::move(pts)});
    }
    return;
  }

  bool emitted = false;
  bool had_geometry = kps.truthy() || seg.truthy() || bbox.truthy();

  if (kps.truthy()) {
    const List* triples = kps.get_if<List>();
    if (triples == nullptr) throw no_len(kps);
    const List* names = nullptr;
    if (cat != nullptr) {
      const Value* n = cat->find("keypoints");
      if (n != nullptr && n->truthy()) names = n->get_if<List>();
    }
    const auto& xs = triples->items;
    for (size_t i = 0; i + 2 < xs.size(); i += 3) {
      const Value& v = xs[i + 2];
      if (!v.truthy() || !(numbers::to_float(v) > 0)) continue;
      double x = numbers::to_float(xs[i]);
      double y = numbers::to_float(xs[i + 1]);
      size_t k = i / 3;
      const Label& kp_label =
          (names != nullptr && k < names->items.size()) ? labels.keypoint(cat, *names, k) : label();
      rec.keypoints.push_back(KeypointEntry{kp_label, x, y});
      emitted = true;
    }
  }

  if (seg_rings != nullptr && !seg_rings->items.empty()) {
    for (const auto& ring : seg_rings->items) {
      auto r = ring.get_if<List>();
      if (r == nullptr) continue;
      auto pts = point_list(*r);
      if (pts.size() >= 3) {
        rec.polygons.push_back(PolygonEntry{label(), std::move(pts)});
        emitted = true;
      }
    }
  } else if (seg.is<Dict>()) {
    // RLE masks are not read; the box stands in when there is one.
    skipped[kRle] += 1;
  }

  if (bbox.truthy()) {
    const List* box = bbox.get_if<List>();
    if (box == nullptr && !bbox.is<std::string>()) throw no_len(bbox);
    if (box != nullptr && box->items.size() == 4) {
      const auto& b = box->items;
      double x = numbers::to_float(b[0]), y = numbers::to_float(b[1]);
      double w = numbers::to_float(b[2]), h = numbers::to_float(b[3]);
      if (w > 0 && h > 0) {
        rec.bboxes.push_back(BoxEntry{label(), x, y, x + w, y + h});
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
  if (seg.is<Dict>()) return;
  rec.tags.push_back(TagEntry{label()});
}

// Whether an annotation's `attributes` carry a rotation that turns its box
// (an annotation tool's export of a rotated box: its corners unrotated).
bool box_turned(const Value& ann) {
  const Value& rotation = json_get(json_get(ann, "attributes"), "rotation");
  if (!rotation.truthy()) return false;  // none, 0, an empty text
  std::optional<double> degrees;
  try {
    degrees = numbers::to_float(rotation);
  } catch (const Error&) {
  }
  return is_turned(degrees);
}

// Adds the entries of one annotation to its record. An annotation with a
// coordinate that is not a number (NaN, an infinity, a sum past the float
// range) marks no place in the image: what it added is taken back and it is
// counted with the other unusable geometry.
void coco_annotation(const Value& ann, std::vector<ImageRecord>& images, const IdMap<size_t>& images_by_id,
                     const IdMap<const Dict*>& cats, CategoryLabels& labels, SkipCounter& skipped) {
  auto img_it = images_by_id.find(id_key(json_get(ann, "image_id")));
  if (img_it == images_by_id.end()) {
    skipped[kUnknownImage] += 1;
    return;
  }
  ImageRecord& rec = images[img_it->second];

  const Value& cid = json_get(ann, "category_id");
  if (cid.is_none()) {
    skipped[kNoCategory] += 1;
    return;
  }
  const Dict* cat = nullptr;
  if (auto c = cats.find(id_key(cid)); c != cats.end()) cat = c->second;

  const EntryMarks marks = entry_marks(rec);
  try {
    coco_entries(ann, rec, cat, cid, labels, skipped);
  } catch (...) {
    // A non-numeric value later on counts the annotation under its own
    // reason; what it added with coordinates that are not numbers goes.
    if (!finite_since(rec, marks)) drop_since(rec, marks);
    throw;
  }
  if (!finite_since(rec, marks)) {
    drop_since(rec, marks);
    skipped[kUnusable] += 1;
    return;
  }
  if (rec.bboxes.size() > marks.bboxes && box_turned(ann)) skipped[kRotatedBoxes] += 1;
}

// The label of one entry of an image's `tags`: a text, or an object's
// `label`; anything else gives none (the empty text).
const Label& image_tag_label(const Value& t, LabelPool& pool) {
  if (t.is<std::string>()) return pool.str_of(t);
  if (auto d = t.get_if<Dict>()) {
    if (const Value* l = d->find("label")) return pool.str_of(*l);
  }
  return pool(std::string_view());
}

// Runs `step`; when a value in it is not a number int() or float() can take
// (ValueError, TypeError, or OverflowError for an infinity or a number beyond
// 64 bits), counts `reason` instead and returns false.
template <typename Step>
bool counting_bad_numbers(SkipCounter& skipped, const char* reason, Step&& step) {
  try {
    step();
    return true;
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  } catch (const OverflowError&) {
  }
  skipped[reason] += 1;
  return false;
}

// The record of an image entry that has a file name; `index` is the number
// of records made before it.
ImageRecord image_record(const Value& im, const std::string& img_dir, size_t index, LabelPool& labels) {
  const Value& file_name = json_get(im, "file_name");
  const Value& raw_id = json_get(im, "id");
  const Value& w_raw = json_get(im, "width");
  const Value& h_raw = json_get(im, "height");
  bool w_known = w_raw.truthy(), h_known = h_raw.truthy();
  std::string name = pytext::str(file_name);
  std::optional<std::pair<int64_t, int64_t>> from_file;
  if ((!w_known || !h_known) && !img_dir.empty() && file_name.is<std::string>()) {
    from_file = read_image_size(paths::join(img_dir, name));
  }
  int64_t width = 0, height = 0;
  if (from_file) {
    width = from_file->first;
    height = from_file->second;
  } else {
    // A size the record cannot take as an integer ("640.0") drops this
    // image entry only; the rest of the file still loads.
    width = w_known ? numbers::to_int(w_raw) : 0;
    height = h_known ? numbers::to_int(h_raw) : 0;
  }
  std::string id = raw_id.is_none() ? std::to_string(index) : pytext::str(raw_id);
  ImageRecord rec = _empty_image(id, name, width, height);
  const Value& tags = json_get(im, "tags");
  if (tags.truthy()) {
    for (const auto& t : iter_items(tags)) {
      const Label& tag_label = image_tag_label(t, labels);
      if (!tag_label.empty()) rec.tags.push_back(TagEntry{tag_label});
    }
  }
  return rec;
}

// One image entry: its record joins `images` unless it is skipped.
void coco_image(const Value& im, const std::string& img_dir, std::vector<ImageRecord>& images,
                IdMap<size_t>& images_by_id, LabelPool& labels, SkipCounter& skipped) {
  if (!json_get(im, "file_name").truthy()) {
    skipped[kNoFileName] += 1;
    return;
  }
  const Value* key = nullptr;
  std::optional<ImageRecord> rec;
  bool ok = counting_bad_numbers(skipped, kBadImageValues, [&] {
    key = &id_key(json_get(im, "id"));
    if (!images_by_id.count(*key)) rec = image_record(im, img_dir, images.size(), labels);
  });
  if (!ok) return;
  if (!rec) {
    skipped[kDuplicateId] += 1;
    return;
  }
  images_by_id.emplace(*key, images.size());
  images.push_back(std::move(*rec));
}

}  // namespace

CanonicalDataset _load_coco(const std::string& path, const std::string& img_dir, const LogFn& log) {
  std::string src = path;
  SkipCounter skipped;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    src.clear();
    // A folder named like a data file is not a COCO file; a FIFO or a device
    // is never read.
    for (const auto& candidate : candidate_files(path, ".json", &skipped)) {
      auto tag = _sniff_json(candidate);
      if (tag && *tag == FORMAT_COCO) {
        src = candidate;
        break;
      }
    }
    if (src.empty()) throw ValueError("COCO: no COCO .json found in " + path);
  }

  Value data;
  try {
    data = json::load_file(src);
  } catch (const ValueError& e) {
    // Named with the format asked for: a file of another format fails here.
    throw ValueError("COCO: cannot read " + src + " as COCO JSON: " + e.what(), std::current_exception());
  }
  const Dict* top = data.get_if<Dict>();
  if (top == nullptr) throw TypeError("COCO: the top level of " + src + " is not a JSON object");

  IdMap<const Dict*> cats;
  for (const auto& c : top_list(*top, "categories", src)) {
    const Dict* cat = c.get_if<Dict>();
    if (cat == nullptr) throw TypeError("COCO: a category of " + src + " is not a JSON object");
    cats[id_key(json_get(c, "id"))] = cat;
  }

  std::vector<ImageRecord> images;
  IdMap<size_t> images_by_id;
  CategoryLabels cat_labels;

  const auto& image_list = top_list(*top, "images", src);
  images.reserve(image_list.size());
  for (const auto& im : image_list) {
    if (!im.is<Dict>()) throw TypeError("COCO: an image entry of " + src + " is not a JSON object");
    coco_image(im, img_dir, images, images_by_id, cat_labels.pool, skipped);
  }

  for (const auto& ann : top_list(*top, "annotations", src)) {
    if (!ann.is<Dict>()) throw TypeError("COCO: an annotation of " + src + " is not a JSON object");
    counting_bad_numbers(skipped, kNonNumeric,
                         [&] { coco_annotation(ann, images, images_by_id, cats, cat_labels, skipped); });
  }

  _report_skipped(skipped, log);
  auto labels = _collect_labels(images);
  return CanonicalDataset{std::move(images), std::move(labels)};
}

}  // namespace orvane::data
