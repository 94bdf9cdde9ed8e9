// Annotated images: the detections of one image drawn over a copy of it
// (translucent polygon fills with thin outlines, boxes, polylines with their
// vertices, keypoints, the tag list in the top-left corner, and label boxes
// with the class name and the score as a percentage), in colours that a
// ColorMap hands out from a fixed 15-colour palette in first-seen order.
//
// Records are host mappings (see postprocess/detection.h); drawing reads only
// the keys of each record's type. Colours are (blue, green, red) triples.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/value.h"

namespace orvane::draw {

using Color = std::array<int, 3>;

extern const std::array<Color, 15> kPalette;

inline constexpr double MASK_ALPHA = 0.4;
inline constexpr int BOX_THICKNESS = 2;
inline constexpr int POLY_THICKNESS = 2;
inline constexpr int KP_RADIUS = 5;
inline constexpr double FONT_SCALE = 0.5;
inline constexpr int LABEL_THICKNESS = 1;
// Colour of a label that the colour map lacks.
inline constexpr Color DEFAULT_COLOR{200, 200, 200};

// Label -> colour, in insertion order.
class ColorMap {
 public:
  void set(const std::string& label, const Color& color);
  const Color* find(const std::string& label) const;
  Color get(const std::string& label, const Color& fallback = DEFAULT_COLOR) const;
  const std::vector<std::pair<std::string, Color>>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, Color>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// Each distinct label once, in first-seen order; the i-th gets kPalette[i % 15].
ColorMap color_map_for(const std::vector<std::string>& labels);

// The text of a label box: "car 87%" (score x 100, no decimals, halves to even).
std::string score_text(const std::string& label, double score);

// One label box anchored with its lower-left corner at (x, y), drawn in place.
void _draw_label(cv::Mat& img, const std::string& label, double score, int x, int y, const Color& color);

// A new image: `image` (8-bit BGR) with every record of `all_preds` drawn.
// With no colour map, one is made from the records' labels. KeyError for a
// record without a key its type needs, ValueError for a malformed box or
// point, TypeError for a value that is not a number.
cv::Mat annotate(const cv::Mat& image, const std::vector<Value>& all_preds, const ColorMap* color_map = nullptr);

// Which layers `annotate_layers` draws. Polygon labels have no switch: they
// are drawn whatever is switched off.
struct Layers {
  bool masks = true;  // polygon fills and outlines
  bool boxes = true;
  bool polylines = true;
  bool keypoints = true;
  bool tags = true;
};

// `annotate` with some layers switched off (the batch tester's switches).
cv::Mat annotate_layers(const cv::Mat& image, const std::vector<Value>& all_preds, const ColorMap* color_map,
                        const Layers& layers);

}  // namespace orvane::draw
