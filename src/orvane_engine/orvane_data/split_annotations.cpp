#include "orvane_engine/orvane_data/split_annotations.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>

#include <pugixml.hpp>

#include "common/errors.h"
#include "common/pairwise_sum.h"
#include "common/pytext.h"
#include "orvane_engine/orvane_data/readers_detail.h"
#include "orvane_engine/orvane_data/xml_reader_detail.h"

namespace orvane::data {

const std::vector<std::string> ALL_TYPES = {BBOX_TYPE, POLYGON_TYPE, KEYPOINT_TYPE, POLYLINE_TYPE, TAG_TYPE};

int64_t TypeCount::count(const std::string& type) const {
  for (const auto& [t, n] : counts) {
    if (t == type) return n;
  }
  return 0;
}

TypeCount count_annotation_types(const std::vector<ImageRecord>& images) {
  TypeCount out;
  if (images.empty()) return out;
  int64_t b = 0, pg = 0, pl = 0, kp = 0, tg = 0;
  for (const auto& r : images) {
    b += static_cast<int64_t>(r.bboxes.size());
    pg += static_cast<int64_t>(r.polygons.size());
    pl += static_cast<int64_t>(r.polylines.size());
    kp += static_cast<int64_t>(r.keypoints.size());
    tg += static_cast<int64_t>(r.tags.size());
  }
  out.counts = {{BBOX_TYPE, b}, {POLYGON_TYPE, pg}, {POLYLINE_TYPE, pl}, {KEYPOINT_TYPE, kp}, {TAG_TYPE, tg}};
  for (const auto& [t, n] : out.counts) {
    if (n > 0) out.present.insert(t);
  }
  return out;
}

namespace {

enum class ListKey { Boxes, Polygons, Polylines, Keypoints, Tags };

ListKey list_key(const std::string& ann_type) {
  if (ann_type == BBOX_TYPE) return ListKey::Boxes;
  if (ann_type == POLYGON_TYPE) return ListKey::Polygons;
  if (ann_type == POLYLINE_TYPE) return ListKey::Polylines;
  if (ann_type == KEYPOINT_TYPE) return ListKey::Keypoints;
  if (ann_type == TAG_TYPE) return ListKey::Tags;
  throw KeyError(ann_type);
}

template <typename Fn>
void for_each_label(const ImageRecord& r, ListKey key, Fn&& fn) {
  switch (key) {
    case ListKey::Boxes: for (const auto& e : r.bboxes) fn(e.label); break;
    case ListKey::Polygons: for (const auto& e : r.polygons) fn(e.label); break;
    case ListKey::Polylines: for (const auto& e : r.polylines) fn(e.label); break;
    case ListKey::Keypoints: for (const auto& e : r.keypoints) fn(e.label); break;
    case ListKey::Tags: for (const auto& e : r.tags) fn(e.label); break;
  }
}

size_t list_size(const ImageRecord& r, ListKey key) {
  switch (key) {
    case ListKey::Boxes: return r.bboxes.size();
    case ListKey::Polygons: return r.polygons.size();
    case ListKey::Polylines: return r.polylines.size();
    case ListKey::Keypoints: return r.keypoints.size();
    case ListKey::Tags: return r.tags.size();
  }
  return 0;
}

}  // namespace

std::vector<std::string> get_labels_for_type(const std::vector<ImageRecord>& images, const std::string& ann_type) {
  ListKey key = list_key(ann_type);
  LabelTexts labels;
  for (const auto& r : images) for_each_label(r, key, [&](const Label& l) { labels.add(l); });
  return labels.sorted();
}

std::vector<size_t> filter_images_by_type(const std::vector<ImageRecord>& images, const std::string& ann_type) {
  ListKey key = list_key(ann_type);
  std::vector<size_t> out;
  for (size_t i = 0; i < images.size(); ++i) {
    if (list_size(images[i], key) > 0) out.push_back(i);
  }
  return out;
}

std::vector<size_t> _fix_polygon_winding_order(const std::vector<Point>& points) {
  size_t n = points.size();
  std::vector<float> arr(2 * n);
  for (size_t i = 0; i < n; ++i) {
    arr[2 * i] = static_cast<float>(points[i].first);
    arr[2 * i + 1] = static_cast<float>(points[i].second);
  }
  // Means in single precision, as the array code computes them.
  float cx = n ? pairwise_sum(arr.data(), n, 2) / static_cast<float>(n) : NAN;
  float cy = n ? pairwise_sum(arr.data() + 1, n, 2) / static_cast<float>(n) : NAN;
  std::vector<float> angle(n);
  for (size_t i = 0; i < n; ++i) angle[i] = std::atan2(arr[2 * i + 1] - cy, arr[2 * i] - cx);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (angle[a] < angle[b]) return true;
    if (angle[b] < angle[a]) return false;
    return points[a] < points[b];
  });
  return order;
}

std::vector<Point> _fix_polygon_winding(const std::vector<Point>& points) {
  std::vector<Point> out;
  for (size_t i : _fix_polygon_winding_order(points)) out.push_back(points[i]);
  return out;
}

namespace {

// str.strip(): ASCII text, the usual points list, is trimmed in place (the
// host's ASCII white space includes \x1c-\x1f); any other text goes through
// the full set of pytext::strip, kept in `scratch`.
std::string_view strip(std::string_view s, std::string& scratch) {
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    scratch = pytext::strip(s);
    return scratch;
  }
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// float(text): plain decimal forms parsed directly, everything else (signs,
// white space, underscores, inf/nan words) by the host-syntax parser.
std::optional<double> to_float(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-')) {
      plain = false;
      break;
    }
  }
  if (plain) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  return pytext::parse_float(s);
}

std::optional<int64_t> to_int(std::string_view s) {
  bool plain = !s.empty() && s.size() < 18;
  for (char c : s) {
    if (c < '0' || c > '9') {
      plain = false;
      break;
    }
  }
  if (plain) {
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  }
  return pytext::parse_int(s);
}

}  // namespace

std::vector<Point> _parse_points(std::string_view points_str, size_t* unreadable) {
  // Stripping the whole text first changes nothing: every piece is stripped.
  std::vector<Point> out;
  std::string scratch;
  std::string_view s = points_str;
  size_t start = 0;
  while (start <= s.size()) {
    size_t semi = s.find(';', start);
    if (semi == std::string_view::npos) semi = s.size();
    std::string_view piece = strip(s.substr(start, semi - start), scratch);
    start = semi + 1;
    if (piece.empty()) continue;
    size_t comma = piece.find(',');
    std::optional<double> x, y;
    if (comma != std::string_view::npos && piece.find(',', comma + 1) == std::string_view::npos) {
      // float() takes its own surrounding white space (not \x1c-\x1f).
      x = to_float(piece.substr(0, comma));
      y = to_float(piece.substr(comma + 1));
    }
    if (x && y) out.emplace_back(*x, *y);
    else if (unreadable) *unreadable += 1;
  }
  return out;
}

namespace {

std::string attr_text(const pugi::xml_node& n, const char* name, const char* dflt) {
  auto a = n.attribute(name);
  return a ? std::string(a.value()) : std::string(dflt);
}

// What a CVAT file holds that is not trained from, one reason per kind.
const char* const kShortPolygons = "polygons with fewer than 3 points";
const char* const kShortPolylines = "polylines with fewer than 2 points";
const char* const kEmptyPointGroups = "point groups without points";
const char* const kUnreadablePairs = "point pairs that do not parse (left out of their shape)";
const char* const kOtherElements = "other elements in images (unsupported)";
const char* const kTracks = "tracks (CVAT for video; unsupported)";
// The shape kinds of CVAT for images that are none of box, polygon,
// polyline, points and tag, each counted under its own name (an element of
// any other name is counted under kOtherElements, so that a file of many
// made-up names costs one line).
const char* const kUnreadKinds[][2] = {{"ellipse", "'ellipse' shapes (unsupported)"},
                                       {"mask", "'mask' shapes (unsupported)"},
                                       {"cuboid", "'cuboid' shapes (unsupported)"},
                                       {"skeleton", "'skeleton' shapes (unsupported)"}};
const char* const kReadKinds[] = {"box", "polygon", "polyline", "points", "tag"};

// A box turned by its `rotation` attribute: one that is not a number, or not
// a whole number of turns. The box is read by its corners all the same.
bool rotated(const pugi::xml_node& box) {
  auto a = box.attribute("rotation");
  return a && is_turned(to_float(a.value()));
}

// Counts the children of an image that no pass reads.
void count_unread(const xml::Document& doc, const pugi::xml_node& img, SkipCounter& skipped) {
  for (auto c = img.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (std::any_of(std::begin(kReadKinds), std::end(kReadKinds),
                    [&](const char* k) { return xml::is_tag(doc, c, k); })) {
      continue;
    }
    const char* reason = kOtherElements;
    for (const auto& [kind, text] : kUnreadKinds) {
      if (xml::is_tag(doc, c, kind)) {
        reason = text;
        break;
      }
    }
    skipped[reason] += 1;
  }
}

// A shape's label (the empty text when it has none), from the load's pool.
const Label& shape_label(const pugi::xml_node& n, LabelPool& pool) {
  return pool(std::string_view(n.attribute("label").value()));
}

int64_t attr_int(const pugi::xml_node& n, const char* name) {
  auto a = n.attribute(name);
  if (!a) return 0;
  auto v = to_int(a.value());
  if (!v) throw ValueError(pytext::int_error(a.value()));
  return *v;
}

double attr_float(const pugi::xml_node& n, const char* name) {
  auto a = n.attribute(name);
  if (!a) return 0.0;
  auto v = to_float(a.value());
  if (!v) throw ValueError(pytext::float_error(a.value()));
  return *v;
}

}  // namespace

CanonicalDataset parse_cvat_xml(const std::string& xml_path, SkipCounter* skipped_out) {
  xml::Document doc;
  xml::load_file(doc, xml_path);
  pugi::xml_node root = xml::root(doc);

  CanonicalDataset out;
  LabelPool pool;
  LabelTexts labels;
  SkipCounter unused;
  SkipCounter& skipped = skipped_out ? *skipped_out : unused;
  for (auto img = root.first_child(); img; img = img.next_sibling()) {
    if (xml::is_tag(doc, img, "track")) skipped[kTracks] += 1;
    if (!xml::is_tag(doc, img, "image")) continue;
    ImageRecord rec;
    rec.id = attr_text(img, "id", "0");
    rec.name = attr_text(img, "name", "");
    rec.width = attr_int(img, "width");
    rec.height = attr_int(img, "height");

    // Shapes of one kind keep document order within their list; each kind is
    // read in its own pass, as the labels of every shape enter the label set
    // before its points are looked at.
    for (auto c = img.first_child(); c; c = c.next_sibling()) {
      if (!xml::is_tag(doc, c, "box")) continue;
      BoxEntry b;
      b.label = shape_label(c, pool);
      labels.add(b.label);
      b.xtl = attr_float(c, "xtl");
      b.ytl = attr_float(c, "ytl");
      b.xbr = attr_float(c, "xbr");
      b.ybr = attr_float(c, "ybr");
      // A box the load drops for a coordinate that is not a number is
      // counted there, not here.
      if (rotated(c) && is_finite(b)) skipped[kRotatedBoxes] += 1;
      rec.bboxes.push_back(std::move(b));
    }
    // A shape's points; the pairs that do not parse are counted.
    auto points_of = [&](const pugi::xml_node& c) {
      size_t unreadable = 0;
      auto pts = _parse_points(c.attribute("points").value(), &unreadable);
      if (unreadable > 0) skipped[kUnreadablePairs] += static_cast<int64_t>(unreadable);
      return pts;
    };
    // Polygons need three points, polylines two; shorter ones are dropped.
    auto shapes = [&](const char* tag, size_t min_points, auto& list, const char* too_short) {
      for (auto c = img.first_child(); c; c = c.next_sibling()) {
        if (!xml::is_tag(doc, c, tag)) continue;
        const Label& label = shape_label(c, pool);
        labels.add(label);
        auto pts = points_of(c);
        if (pts.size() >= min_points) list.push_back({label, std::move(pts)});
        else skipped[too_short] += 1;
      }
    };
    shapes("polygon", 3, rec.polygons, kShortPolygons);
    shapes("polyline", 2, rec.polylines, kShortPolylines);
    for (auto c = img.first_child(); c; c = c.next_sibling()) {
      if (!xml::is_tag(doc, c, "points")) continue;
      const Label& label = shape_label(c, pool);
      labels.add(label);
      const auto pts = points_of(c);
      if (pts.empty()) skipped[kEmptyPointGroups] += 1;
      for (const auto& [x, y] : pts) rec.keypoints.push_back({label, x, y});
    }
    for (auto c = img.first_child(); c; c = c.next_sibling()) {
      if (!xml::is_tag(doc, c, "tag")) continue;
      const Label& label = shape_label(c, pool);
      labels.add(label);
      rec.tags.push_back({label});
    }
    count_unread(doc, img, skipped);
    out.images.push_back(std::move(rec));
  }
  out.labels = labels.sorted();
  return out;
}

TypeCount detect_annotation_types(const std::string& xml_path) {
  return count_annotation_types(parse_cvat_xml(xml_path).images);
}

}  // namespace orvane::data
