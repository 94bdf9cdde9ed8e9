// The COCO record of one prediction call. Numbers keep the host's types:
// coordinates pass unchanged, differences and products of two integers stay
// integers, anything with a float becomes a float.
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <unordered_map>

#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_infer/draw/record_access.h"
#include "orvane_infer/export/export.h"

namespace orvane::exporter {

namespace {

using records::need;
using records::num;
using records::text;

// Booleans count as integers, as they do in Python; sub, mul and round4 choose their result type
// by this test.
bool is_intlike(const Value& v) { return v.is<int64_t>() || v.is<bool>(); }

int64_t as_int(const Value& v) { return v.is<bool>() ? (v.as<bool>() ? 1 : 0) : v.as<int64_t>(); }

Value sub(const Value& a, const Value& b) {
  // Integers are subtracted as integers: 40 - 20 gives 20, while 30.5 - 10 takes the line below
  // and gives 20.5.
  if (is_intlike(a) && is_intlike(b)) return Value(as_int(a) - as_int(b));
  return Value(num(a) - num(b));
}

Value mul(const Value& a, const Value& b) {
  if (is_intlike(a) && is_intlike(b)) return Value(as_int(a) * as_int(b));
  return Value(num(a) * num(b));
}

// min()/max() over values: the first extreme element itself.
const Value& extreme(const std::vector<const Value*>& vs, bool want_max) {
  // This is where a polygon or polyline without points fails, since its coordinate lists are then
  // empty.
  if (vs.empty()) throw ValueError(std::string(want_max ? "max" : "min") + "() arg is an empty sequence");
  const Value* best = vs.front();
  double bv = num(*best);
  for (size_t i = 1; i < vs.size(); ++i) {
    const double v = num(*vs[i]);
    // The strict comparison keeps the first of equal elements, so among 1 and 1.0 the integer 1 is
    // returned and keeps its type.
    if (want_max ? v > bv : v < bv) {
      best = vs[i];
      bv = v;
    }
  }
  return *best;
}

// round(score, 4): an integer stays an integer, as round() keeps it.
Value round4(const Value& score) {
  if (is_intlike(score)) return Value(as_int(score));
  return Value(pytext::round(num(score), 4));
}

// Gives 0 when the image has no entry, its entry is no Dict or the key is absent. A value that is
// there is passed on unconverted.
Value meta_value(const Dict& images_meta, const std::string& name, const char* key) {
  const Value* meta = images_meta.find(name);
  if (!meta) return Value(int64_t{0});
  const Dict* d = meta->get_if<Dict>();
  if (!d) return Value(int64_t{0});
  const Value* v = d->find(key);
  return v ? *v : Value(int64_t{0});
}

// Walks lists, tuples and dicts to any depth. Only doubles can fail; integers, texts and empty
// containers count as finite.
bool all_finite(const Value& v) {
  if (const double* x = v.get_if<double>()) return std::isfinite(*x);
  const std::vector<Value>* items = nullptr;
  if (const List* l = v.get_if<List>()) items = &l->items;
  if (const Tuple* t = v.get_if<Tuple>()) items = &t->items;
  if (items) {
    for (const Value& item : *items) {
      if (!all_finite(item)) return false;
    }
  } else if (const Dict* d = v.get_if<Dict>()) {
    for (const auto& [k, item] : d->items) {
      if (!all_finite(item)) return false;
    }
  }
  return true;
}

List ints(std::initializer_list<int64_t> xs) {
  List l;
  for (int64_t x : xs) l.items.emplace_back(x);
  return l;
}

}  // namespace

// Makes one pass over the images. Image, annotation and category ids all start at 1, and
// categories grows during the pass when a label outside class_names turns up.
Value to_coco(const ImagePreds& all_image_preds, const Dict& images_meta,
              const std::vector<std::string>& class_names) {
  Dict info;
  info.set("description", "orvane predictions");
  List categories;
  std::unordered_map<std::string, int64_t> cat_id;
  for (size_t i = 0; i < class_names.size(); ++i) {
    Dict c;
    c.set("id", Value(static_cast<int64_t>(i + 1)));
    c.set("name", class_names[i]);
    // A repeated name still gets an entry of its own, which keeps ids equal to position + 1. For
    // car, person, car the label car maps to 3.
    categories.items.emplace_back(std::move(c));
    cat_id[class_names[i]] = static_cast<int64_t>(i + 1);  // a later repeat wins
  }
  List images, annotations;
  int64_t ann_id = 1;
  int64_t image_id = 0;
  for (const auto& [name, dets] : all_image_preds) {
    // Every image gets an id and an entry, even one without detections.
    ++image_id;
    Dict im;
    im.set("id", Value(image_id));
    im.set("file_name", name);
    im.set("width", meta_value(images_meta, name, "width"));
    im.set("height", meta_value(images_meta, name, "height"));
    images.items.emplace_back(std::move(im));

    size_t left_out = 0;
    for (const Value& d : dets) {
      const Value& type_v = need(d, "type");
      const std::string type = text(type_v);
      const std::string label = text(need(d, "label"));
      auto found = cat_id.find(label);
      // A label no loaded class declares gets a category of its own rather
      // than borrowing category 1, which belongs to another class (added
      // once its annotation is kept).
      const bool new_category = found == cat_id.end();
      // Ids run from 1 without gaps, so the next free one is the size plus one: with two classes,
      // an unknown label gets 3. If its annotation is left out, the next unknown label is offered
      // 3 again.
      const int64_t category = new_category ? static_cast<int64_t>(categories.items.size() + 1) : found->second;
      Dict a;
      a.set("id", Value(ann_id));
      a.set("image_id", Value(image_id));
      a.set("category_id", Value(category));
      a.set("score", round4(need(d, "score")));
      // Stores the record's own value, not the text made from it for the comparisons below.
      a.set("shape_type", type_v);
      a.set("iscrowd", Value(int64_t{0}));
      if (type == "bbox") {
        const auto& b = records::unpack(need(d, "box"), 4);
        // Corners become origin and size: [10, 20, 30.5, 40] gives a width of 20.5, a height of 20
        // and an area of 410.0, a float because one factor is.
        const Value w = sub(b[2], b[0]), h = sub(b[3], b[1]);
        a.set("bbox", List{{b[0], b[1], w, h}});
        a.set("area", mul(w, h));
        a.set("segmentation", List{});
      } else if (type == "polygon" || type == "polyline") {
        const auto& pts = records::seq(need(d, "points"));
        List flat;
        // Pointers to the record's own values, so that extreme() can hand back an element with its
        // type. They stay valid because the record is not changed here.
        std::vector<const Value*> xs, ys;
        for (const Value& p : pts) {
          const Value& x = records::at(p, 0);
          const Value& y = records::at(p, 1);
          flat.items.push_back(x);
          flat.items.push_back(y);
          xs.push_back(&x);
          ys.push_back(&y);
        }
        const Value& minx = extreme(xs, false);
        const Value& miny = extreme(ys, false);
        const Value w = sub(extreme(xs, true), minx), h = sub(extreme(ys, true), miny);
        // The coordinates form one flat x, y, x, y list inside an outer list, the COCO form for a
        // shape of a single part. flat is moved from and must not be read afterwards.
        a.set("segmentation", List{{Value(std::move(flat))}});
        a.set("bbox", List{{minx, miny, w, h}});
        // A polygon has its enclosed area, a polyline only that of its bounding box: for (0, 0),
        // (4, 0), (4, 3) that is 6.0 against 12. The polygon's area is a float even when its
        // coordinates are integers.
        if (type == "polygon") {
          std::vector<cv::Point2f> contour;
          contour.reserve(pts.size());
          for (size_t i = 0; i < xs.size(); ++i) {
            // OpenCV takes the contour in single precision; only the area goes through this
            // conversion, not the stored coordinates.
            contour.emplace_back(static_cast<float>(num(*xs[i])), static_cast<float>(num(*ys[i])));
          }
          a.set("area", Value(std::abs(cv::contourArea(contour))));
        } else {
          a.set("area", mul(w, h));
        }
      } else if (type == "keypoint") {
        const Value& x = need(d, "x");
        const Value& y = need(d, "y");
        // The third number is COCO's visibility flag, where 2 means labelled and visible. A point
        // has no extent, so the width, height and area below are 0.
        a.set("keypoints", List{{x, y, Value(int64_t{2})}});
        a.set("num_keypoints", Value(int64_t{1}));
        a.set("bbox", List{{x, y, Value(int64_t{0}), Value(int64_t{0})}});
        a.set("segmentation", List{});
        a.set("area", Value(int64_t{0}));
      } else if (type == "tag") {
        // A tag applies to the whole image and marks no place, so its box and area are zeros and
        // its segmentation is empty.
        a.set("bbox", ints({0, 0, 0, 0}));
        a.set("segmentation", List{});
        a.set("area", Value(int64_t{0}));
      }
      // NaN or an infinity, given or reached by an area that overflows, has
      // no JSON form: the annotation is left out.
      if (!finite_numbers(d, type) || !all_finite(a)) {
        // Skipping here leaves ann_id as it was, so the kept annotations are numbered without
        // gaps.
        ++left_out;
        continue;
      }
      // Nothing has been added to categories since the id was worked out, so it still matches the
      // new entry's position. Entering the label in cat_id lets later detections, in other images
      // too, share the category.
      if (new_category) {
        Dict c;
        c.set("id", Value(category));
        c.set("name", label);
        categories.items.emplace_back(std::move(c));
        cat_id[label] = category;
      }
      annotations.items.emplace_back(std::move(a));
      ++ann_id;
    }
    // Called once per image, with a count of 0 when nothing was dropped.
    warn_left_out(left_out, name, "COCO JSON");
  }
  Dict out;
  out.set("info", Value(std::move(info)));
  out.set("categories", Value(std::move(categories)));
  out.set("images", Value(std::move(images)));
  out.set("annotations", Value(std::move(annotations)));
  return Value(std::move(out));
}

std::string coco_json_text(const Value& record) {
  pytext::JsonOptions o;
  o.indent = 2;
  o.ensure_ascii = false;
  return pytext::json_dumps(record, o);
}

}  // namespace orvane::exporter
