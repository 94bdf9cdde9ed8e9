// The canonical dataset every reader produces and every trainer consumes.
// Field names are those of the records' file and Python forms.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/shared_text.h"

namespace orvane {
struct Value;
}  // namespace orvane

namespace orvane::data {

// An entry's class name. A reader gives every entry of one label text the
// same shared object, so a label a file names once costs its bytes once
// however many entries carry it; it reads as a const std::string.
using Label = SharedText;

// One (x, y) vertex in pixels of the full-size image.
using Point = std::pair<double, double>;

struct BoxEntry {
  Label label;
  double xtl = 0, ytl = 0, xbr = 0, ybr = 0;
};

struct PolygonEntry {
  Label label;
  std::vector<Point> points;  // at least 3
};

struct PolylineEntry {
  Label label;
  std::vector<Point> points;  // at least 2
};

struct KeypointEntry {
  Label label;
  double x = 0, y = 0;
};

struct TagEntry {
  Label label;
};

struct ImageRecord {
  std::string id;
  std::string name;  // relative to the image folder, or absolute
  int64_t width = 0;   // 0 when unknown
  int64_t height = 0;
  std::vector<BoxEntry> bboxes;
  std::vector<PolygonEntry> polygons;
  std::vector<PolylineEntry> polylines;
  std::vector<KeypointEntry> keypoints;
  std::vector<TagEntry> tags;
};

// Dropped or altered input items of one load: reason text -> count. std::map
// keeps the reasons in byte order, which for UTF-8 text is code-point order.
// A reader reports it once, one line per reason, however many items it counts.
using SkipCounter = std::map<std::string, int64_t>;

// (images in load order, sorted distinct labels)
struct CanonicalDataset {
  std::vector<ImageRecord> images;
  std::vector<std::string> labels;
};

// The labels of one load: every entry whose label has one text gets the same
// Label, so a 1 MB label on 10,000 entries is stored once. Texts are keyed
// under the keyed hash, so no file can crowd one bucket.
class LabelPool {
 public:
  const Label& operator()(std::string_view text);
  const Label& operator()(std::string&& text);  // a new text is moved in, not copied
  // The label of str(v); a text is looked up in place, not copied.
  const Label& str_of(const Value& v);

 private:
  const Label& add(Label label);
  // Keys view the text of their own Label.
  std::unordered_map<std::string_view, Label, hash::Text> labels_;
};

// The sorted distinct texts of labels. Each label object is looked at once:
// entries that share one cost a pointer look-up each, not a comparison of
// their text. The labels added must outlive it (it keeps views of them).
class LabelTexts {
 public:
  void add(const Label& l) {
    const void* id = l.identity();
    if (id == last_ && any_) return;
    last_ = id;
    any_ = true;
    if (seen_.insert(id).second) texts_.insert(l.str());
  }
  // Byte order, which for UTF-8 text is code-point order.
  std::vector<std::string> sorted() const { return {texts_.begin(), texts_.end()}; }

 private:
  const void* last_ = nullptr;
  bool any_ = false;
  std::unordered_set<const void*> seen_;
  std::set<std::string_view> texts_;
};

}  // namespace orvane::data
