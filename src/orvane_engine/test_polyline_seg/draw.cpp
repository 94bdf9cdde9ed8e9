// The drawn image: chains in class colours and the class legend.
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"

namespace orvane::test_polyline_seg {

namespace {

cv::Scalar scalar(const draw::Color& c) { return cv::Scalar(c[0], c[1], c[2]); }

// Colour by position in the class list; a repeated name takes its last place.
draw::Color class_color(const std::vector<std::string>& classes, const std::string& name) {
  // The search runs from the last index down, so in {"a", "b", "a"} the name "a" gives index 2.
  // The test i-- > 0 compares before it decrements, which lets the unsigned index stop after 0
  // without wrapping. An empty list goes straight to the KeyError.
  for (size_t i = classes.size(); i-- > 0;) {
    if (classes[i] == name) return palette_color(i);
  }
  throw KeyError(name);
}

void draw_legend(cv::Mat& img, const std::vector<std::string>& classes) {
  const int height = legend_height(classes.size());
  if (img.rows <= height) return;
  cv::rectangle(img, cv::Point(0, 0), cv::Point(240, height), scalar(LEGEND_BG), cv::FILLED);
  // This is the text baseline of the first row. With three classes the baselines are 22, 46 and
  // 70, and the last swatch ends at 72, inside the background box of height 92.
  int y = 22;
  for (const std::string& name : classes) {
    cv::rectangle(img, cv::Point(10, y - 12), cv::Point(30, y + 2), scalar(class_color(classes, name)), cv::FILLED);
    cv::putText(img, name, cv::Point(40, y), cv::FONT_HERSHEY_SIMPLEX, FONT_SCALE, scalar(LEGEND_FG), 1,
                cv::LINE_AA);
    y += 24;
  }
}

}  // namespace

cv::Mat _draw_annotations(const cv::Mat& bgr, const PerClassChains& per_class_chains,
                          const std::vector<std::string>& classes) {
  // Copying a cv::Mat shares its pixels, so only the clone keeps the caller's image undrawn.
  cv::Mat out = bgr.clone();
  for (const auto& [name, chains] : per_class_chains) {
    const cv::Scalar color = scalar(class_color(classes, name));
    for (const postprocess::PixelChain& chain : chains) {
      // A chain of one point is not drawn, yet process_image still counts it.
      if (chain.size() < 2) continue;
      std::vector<cv::Point> pts;
      pts.reserve(chain.size());
      for (const postprocess::Pixel& p : chain) pts.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
      cv::polylines(out, pts, false, color, LINE_THICKNESS, cv::LINE_AA);
      for (const cv::Point& p : pts) cv::circle(out, p, VERTEX_RADIUS, color, cv::FILLED);
    }
  }
  // Drawn last, so the legend covers any chain beneath it.
  draw_legend(out, classes);
  return out;
}

}  // namespace orvane::test_polyline_seg
