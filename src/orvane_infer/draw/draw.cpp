/*
 * Draws detection records onto a copy of an image, one kind of shape after another, so that later
 * kinds lie over earlier ones. annotate() is annotate_layers() with every layer on. Colours come
 * from the caller's ColorMap or from one built here out of the records' labels. Polygon fills are
 * blended in first, then outlines, boxes, polylines, keypoints and tags follow, and polygon labels
 * come last. Record values are read through the records helpers, whose exceptions end the drawing
 * and reach the caller.
 */
#include "orvane_infer/draw/draw.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "orvane_infer/draw/record_access.h"

namespace orvane::draw {

using records::need;
using records::num;
using records::seq;
using records::text;
using records::trunc_int;

// The order matters: color_map_for hands the colours out by position, so moving an entry changes
// the colours of existing labels.
const std::array<Color, 15> kPalette = {{
    {0, 229, 160}, {0, 153, 255}, {255, 107, 53}, {192, 132, 252}, {255, 215, 0},
    {255, 99, 132}, {75, 192, 192}, {255, 159, 64}, {153, 102, 255}, {54, 162, 235},
    {255, 206, 86}, {46, 204, 113}, {231, 76, 60}, {52, 152, 219}, {155, 89, 182},
}};

// entries_ keeps the insertion order and index_ maps a label to its position there, so the two
// must change together. Setting a known label replaces its colour but keeps its position and the
// size.
void ColorMap::set(const std::string& label, const Color& color) {
  auto it = index_.find(label);
  if (it != index_.end()) {
    entries_[it->second].second = color;
    return;
  }
  // The size is read before the append, so it is the position the new entry is about to take.
  index_.emplace(label, entries_.size());
  entries_.emplace_back(label, color);
}

// The pointer leads into entries_; a later set() that adds a label can move the storage and leave
// it dangling. get() returns a copy instead.
const Color* ColorMap::find(const std::string& label) const {
  auto it = index_.find(label);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Color ColorMap::get(const std::string& label, const Color& fallback) const {
  const Color* c = find(label);
  return c ? *c : fallback;
}

ColorMap color_map_for(const std::vector<std::string>& labels) {
  ColorMap out;
  for (const std::string& label : labels) {
    // The size counts the distinct labels so far, so repeats use up no colour: car, car, person
    // take entries 0 and 1. The 16th distinct label wraps round to entry 0 (15 % 15).
    if (!out.find(label)) out.set(label, kPalette[out.size() % kPalette.size()]);
  }
  return out;
}

namespace {

// No channel is swapped, since the triples are already in OpenCV's blue, green, red order.
cv::Scalar bgr(const Color& c) { return cv::Scalar(c[0], c[1], c[2]); }

// score x 100 with no decimals: correctly rounded from the double, exact
// halves to the even neighbour (12.5 -> 12, 13.5 -> 14).
std::string percent(double score) {
  // The largest double has 309 digits before the point, so a sign and the digits always fit.
  // to_chars writes no terminator, which is why the text is cut at r.ptr.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), score * 100.0, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr) + "%";
}

cv::Size text_size(const std::string& t) {
  int baseline = 0;
  // Must measure with the font, scale and thickness that putText uses, or the filled box would not
  // fit its text.
  return cv::getTextSize(t, cv::FONT_HERSHEY_SIMPLEX, FONT_SCALE, 1, &baseline);
}

// Whether a coordinate is a finite number (TypeError when it is no number).
// A record with a coordinate at NaN or an infinity marks no place in the
// image: it is not drawn, and the rest of the image is.
bool finite_value(const Value& v) { return std::isfinite(num(v)); }

// Vertices of a point list, each coordinate truncated toward zero; nullopt
// when a coordinate is NaN or an infinity.
std::optional<std::vector<cv::Point>> int_points(const Value& points) {
  const auto& items = seq(points);
  std::vector<cv::Point> out;
  out.reserve(items.size());
  for (const Value& p : items) {
    const auto& xy = records::unpack(p, 2);
    // Checked before the conversion, because NaN and the infinities have no integer value. An
    // empty list gives an empty vector, not nullopt; (10.9, -3.7) becomes (10, -3).
    if (!finite_value(xy[0]) || !finite_value(xy[1])) return std::nullopt;
    out.emplace_back(static_cast<int>(trunc_int(xy[0])), static_cast<int>(trunc_int(xy[1])));
  }
  return out;
}

}  // namespace

std::string score_text(const std::string& label, double score) { return label + " " + percent(score); }

void _draw_label(cv::Mat& img, const std::string& label, double score, int x, int y, const Color& color) {
  const std::string t = score_text(label, score);
  const cv::Size ts = text_size(t);
  // Pushes a label near the top edge down into the image: with a text height of 10, y = 5 becomes
  // 18 and the box spans rows 2 to 18. x is not adjusted.
  y = std::max(y, ts.height + 8);
  cv::rectangle(img, cv::Point(x, y - ts.height - 6), cv::Point(x + ts.width + 4, y), bgr(color), -1);
  cv::putText(img, t, cv::Point(x + 2, y - 3), cv::FONT_HERSHEY_SIMPLEX, FONT_SCALE, cv::Scalar(0, 0, 0),
              LABEL_THICKNESS, cv::LINE_AA);
}

cv::Mat annotate(const cv::Mat& image, const std::vector<Value>& all_preds, const ColorMap* color_map) {
  return annotate_layers(image, all_preds, color_map, Layers{});
}

cv::Mat annotate_layers(const cv::Mat& image, const std::vector<Value>& all_preds, const ColorMap* color_map,
                        const Layers& layers) {
  // Declared at function level because color_map may point to it until the last label is drawn.
  ColorMap own;
  if (!color_map) {
    std::vector<std::string> labels;
    labels.reserve(all_preds.size());
    // Labels of all records count, even those whose layer is off, so switching a layer off does
    // not change the colours of the rest.
    for (const Value& d : all_preds) labels.push_back(text(need(d, "label")));
    own = color_map_for(labels);
    color_map = &own;
  }
  auto col = [&](const Value& d) { return color_map->get(text(need(d, "label"))); };

  // Every record's type is read up front, so a record without one fails
  // before anything is drawn.
  std::vector<std::string> types;
  types.reserve(all_preds.size());
  for (const Value& d : all_preds) types.push_back(text(need(d, "type")));

  // Fills go only into the overlay; output stays unpainted until the blend, which needs both.
  cv::Mat output = image.clone();
  cv::Mat overlay = output.clone();

  // All fills go into one overlay, blended once: overlaps do not accumulate.
  std::vector<std::vector<cv::Point>> polys(all_preds.size());
  for (size_t i = 0; i < all_preds.size() && layers.masks; ++i) {
    if (types[i] != "polygon") continue;
    // A polygon with a vertex that is not finite stays empty: not drawn.
    if (auto pts = int_points(need(all_preds[i], "points"))) polys[i] = std::move(*pts);
    // The label is read before the empty test, so a polygon without one fails even when it has
    // nothing to fill.
    const Color c = col(all_preds[i]);
    if (polys[i].empty()) continue;  // nothing to fill; OpenCV is never handed an empty contour
    cv::fillPoly(overlay, std::vector<std::vector<cv::Point>>{polys[i]}, bgr(c));
  }
  if (layers.masks) {
    cv::Mat blended;
    // With an alpha of 0.4, a fill value of 200 over a pixel of 100 gives 0.4 * 200 + 0.6 * 100 =
    // 140. Where nothing was filled both images agree and the pixel keeps its value.
    cv::addWeighted(overlay, MASK_ALPHA, output, 1.0 - MASK_ALPHA, 0.0, blended);
    output = blended;
  }

  for (size_t i = 0; i < all_preds.size(); ++i) {
    // With masks off polys was never filled, so this test skips the outlines too. They are drawn
    // after the blend and so keep their full colour.
    if (types[i] != "polygon" || polys[i].empty()) continue;
    cv::polylines(output, std::vector<std::vector<cv::Point>>{polys[i]}, true, bgr(col(all_preds[i])), 1);
  }

  for (size_t i = 0; i < all_preds.size() && layers.boxes; ++i) {
    if (types[i] != "bbox") continue;
    const Value& d = all_preds[i];
    const auto& box = records::unpack(need(d, "box"), 4);
    if (!std::all_of(box.begin(), box.end(), finite_value)) continue;
    const int x1 = static_cast<int>(trunc_int(box[0])), y1 = static_cast<int>(trunc_int(box[1]));
    const int x2 = static_cast<int>(trunc_int(box[2])), y2 = static_cast<int>(trunc_int(box[3]));
    const Color c = col(d);
    cv::rectangle(output, cv::Point(x1, y1), cv::Point(x2, y2), bgr(c), BOX_THICKNESS);
    _draw_label(output, text(need(d, "label")), num(need(d, "score")), x1, y1, c);
  }

  for (size_t i = 0; i < all_preds.size() && layers.polylines; ++i) {
    if (types[i] != "polyline") continue;
    const Value& d = all_preds[i];
    const auto vertices = int_points(need(d, "points"));
    if (!vertices) continue;
    const std::vector<cv::Point>& pts = *vertices;
    const Color c = col(d);
    // Writing k + 1 < size avoids the unsigned wrap of size - 1 on an empty list. The line stays
    // open, and a single vertex gets only its dot and label.
    for (size_t k = 0; k + 1 < pts.size(); ++k) cv::line(output, pts[k], pts[k + 1], bgr(c), POLY_THICKNESS);
    for (const cv::Point& p : pts) cv::circle(output, p, 3, bgr(c), -1);
    if (!pts.empty()) _draw_label(output, text(need(d, "label")), num(need(d, "score")), pts[0].x, pts[0].y, c);
  }

  for (size_t i = 0; i < all_preds.size() && layers.keypoints; ++i) {
    if (types[i] != "keypoint") continue;
    const Value& d = all_preds[i];
    if (!finite_value(need(d, "x")) || !finite_value(need(d, "y"))) continue;
    const cv::Point p(static_cast<int>(trunc_int(need(d, "x"))), static_cast<int>(trunc_int(need(d, "y"))));
    const Color c = col(d);
    cv::circle(output, p, KP_RADIUS, bgr(c), -1);
    // A black ring one pixel further out sets the dot off from the background. Keypoints get no
    // label, and their score is not read.
    cv::circle(output, p, KP_RADIUS + 1, cv::Scalar(0, 0, 0), 1);
  }

  int y_offset = 20;
  for (size_t i = 0; i < all_preds.size() && layers.tags; ++i) {
    if (types[i] != "tag") continue;
    const Value& d = all_preds[i];
    const std::string t = "[TAG] " + score_text(text(need(d, "label")), num(need(d, "score")));
    const cv::Size ts = text_size(t);
    cv::rectangle(output, cv::Point(8, y_offset - ts.height - 4), cv::Point(8 + ts.width + 4, y_offset + 2),
                  bgr(col(d)), -1);
    cv::putText(output, t, cv::Point(10, y_offset), cv::FONT_HERSHEY_SIMPLEX, FONT_SCALE, cv::Scalar(0, 0, 0),
                LABEL_THICKNESS, cv::LINE_AA);
    // Stacks the tags downwards: with a text height of 10 the first box spans rows 6 to 22, the
    // next baseline is 38 and its box starts at 24.
    y_offset += ts.height + 8;
  }

  // Polygon labels last, over everything else, at the mean of the stored
  // (untruncated) vertices.
  for (size_t i = 0; i < all_preds.size(); ++i) {
    if (types[i] != "polygon") continue;
    const Value& d = all_preds[i];
    const auto& pts = seq(need(d, "points"));
    if (pts.empty()) continue;
    double sx = 0.0, sy = 0.0;
    bool somewhere = true;
    for (const Value& p : pts) {
      const double x = num(records::at(p, 0)), y = num(records::at(p, 1));
      // The loop goes on after a coordinate that is not finite, so a later one that is no number
      // still raises TypeError.
      somewhere = somewhere && std::isfinite(x) && std::isfinite(y);
      sx += x;
      sy += y;
    }
    if (!somewhere) continue;
    const double n = static_cast<double>(pts.size());
    // Vertices (0, 0), (10, 0), (10, 5) have their mean at about (6.67, 1.67), so the label is
    // anchored at (6, 1).
    _draw_label(output, text(need(d, "label")), num(need(d, "score")), static_cast<int>(trunc_int(Value(sx / n))),
                static_cast<int>(trunc_int(Value(sy / n))), col(d));
  }
  return output;
}

}  // namespace orvane::draw
