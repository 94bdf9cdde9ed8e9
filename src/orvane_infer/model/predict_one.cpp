// Per-image prediction: every loaded head on one decoded image.
#include <ATen/core/grad_mode.h>
#include <c10/core/GradMode.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/interrupt.h"
#include "common/output.h"
#include "detector/yolo.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/model/model_detail.h"
#include "orvane_infer/model/thread_share.h"

namespace orvane::model {

namespace {

// One line for a head whose network gave `count` values that are NaN or an
// infinity for this image: what they would have given was dropped.
void warn_nonfinite(const char* head, int64_t count) {
  // Zero is the usual count and prints nothing, so callers may call this after every head without
  // testing first.
  if (count <= 0) return;
  print_err(std::string("WARNING: the ") + head + " head's network gave " + std::to_string(count) +
            " value(s) that are not finite (NaN or infinity) for this image; they were dropped. Its weights may "
            "be damaged.");
}

}  // namespace

// Each loaded head appends to one list in a fixed order: boxes, polygons, keypoints, polylines,
// tags. A head that is not loaded adds nothing, so an image with no findings gives an empty
// vector.
std::vector<Value> detail::predict_one(const OrvaneModel& model, const cv::Mat& bgr, const CallParams& p) {
  using namespace postprocess;
  const c10::Device& device = model.device;
  const int64_t h = bgr.rows, w = bgr.cols;
  std::vector<Detection> dets;

  detector::PredictOptions yopt;
  yopt.conf = p.yolo_conf;
  yopt.iou = p.yolo_iou;
  yopt.device = device.str();

  if (const SubModel* m = model.find("bbox")) {
    const auto names = model._yolo_names("bbox");
    int64_t dropped = 0;
    for (const detector::Result& r : std::get<DetectorModel>(*m)->predict(bgr, yopt)) {
      // Added before the boxes test, so values the detector itself counted are reported even for a
      // result that has no boxes.
      dropped += r.nonfinite;
      if (!r.boxes) continue;
      for (size_t i = 0; i < r.boxes->size(); ++i) {
        const auto& b = r.boxes->xyxy[i];
        const double score = static_cast<double>(r.boxes->conf[i]);
        // One bad coordinate or score drops the whole box and adds one to the count, however many
        // of its values are bad.
        if (!std::all_of(b.begin(), b.end(), [](float v) { return std::isfinite(v); }) || !std::isfinite(score)) {
          ++dropped;
          continue;
        }
        dets.push_back(box_detection({b[0], b[1], b[2], b[3]}, score, detector_label(names, r.boxes->cls[i])));
      }
    }
    warn_nonfinite("bbox", dropped);
  }

  // Each segmentation head's full-size maps live only while it decodes them.
  auto run_seg = [&](const SegSubModel& s) {
    // The model is const here, so forward runs on a local copy of the network handle; the lambda
    // is mutable because its captured copy would otherwise be const too.
    models::HRNetSegModel net = s.network;
    return seg_probs([net](const at::Tensor& x) mutable { return net->forward(x); }, bgr, s.input_size, device, h, w);
  };

  refresh_call_threads();  // each head on the share of this moment
  check_interrupt();  // Ctrl-C between heads
  // The segmentation head wins: when both polygon heads are loaded, the detector one below is not
  // run, so polygons come from a single head.
  if (const SubModel* m = model.find("polygon_seg")) {
    const auto& s = std::get<SegSubModel>(*m);
    const ProbabilityMap probs = run_seg(s);
    warn_nonfinite("polygon", probs.nonfinite);
    auto found = decode_polygons(probs, s.classes, h, w, p.poly_thresh, p.poly_min_area, p.poly_epsilon);
    dets.insert(dets.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  } else if (const SubModel* m = model.find("polygon")) {
    const auto names = model._yolo_names("polygon");
    // A copy of the bbox options, so this head shares the yolo_conf and yolo_iou knobs and has no
    // thresholds of its own.
    detector::PredictOptions popt = yopt;
    popt.retina_masks = true;
    int64_t dropped = 0;
    for (const detector::Result& r : std::get<DetectorModel>(*m)->predict(bgr, popt)) {
      dropped += r.nonfinite;
      if (!r.masks) continue;
      // Outlines are scaled from the result's own size to this image: with w 1920 and orig_w 960,
      // sx is 2 and x 100 becomes 200. The cast keeps the fraction of the quotient.
      const double sx = static_cast<double>(w) / r.orig_w;
      const double sy = static_cast<double>(h) / r.orig_h;
      const bool has_boxes = r.boxes && !r.boxes->empty();
      for (size_t i = 0; i < r.masks->size(); ++i) {
        const auto& outline = r.masks->xy[i];
        // Fewer than three points enclose no area. Such an outline is skipped without being
        // counted as dropped, since its values may well be finite.
        if (outline.size() < 3) continue;
        std::vector<Point2> pts;
        pts.reserve(outline.size());
        for (const cv::Point2f& q : outline) pts.push_back({q.x * sx, q.y * sy});
        // Box i describes mask i, so the two lists must run in parallel. Without boxes the polygon
        // gets class 0 and score 1.0.
        const int64_t cid = has_boxes ? r.boxes->cls[i] : 0;
        const double score = has_boxes ? static_cast<double>(r.boxes->conf[i]) : 1.0;
        // Tested after scaling and before pts is moved into the detection, so the values checked
        // are the ones that would be stored.
        const bool all_finite = std::isfinite(score) && std::all_of(pts.begin(), pts.end(), [](const Point2& q) {
          return std::isfinite(q.x) && std::isfinite(q.y);
        });
        if (!all_finite) {
          ++dropped;
          continue;
        }
        dets.push_back(polygon_detection(std::move(pts), score, detector_label(names, cid)));
      }
    }
    warn_nonfinite("polygon", dropped);
  }

  refresh_call_threads();
  check_interrupt();
  if (const SubModel* m = model.find("keypoint_seg")) {
    const auto& s = std::get<SegSubModel>(*m);
    const ProbabilityMap probs = run_seg(s);
    warn_nonfinite("keypoint", probs.nonfinite);
    auto found = decode_keypoints(probs, s.classes, h, w, s.input_size, p.kp_thresh);
    dets.insert(dets.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  refresh_call_threads();
  check_interrupt();
  if (const SubModel* m = model.find("polyline_seg")) {
    const auto& s = std::get<SegSubModel>(*m);
    const ProbabilityMap probs = run_seg(s);
    warn_nonfinite("polyline", probs.nonfinite);
    auto found = decode_polylines(probs, s.classes, h, w, p.polyline_thresh, p.polyline_gap_bridge);
    dets.insert(dets.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  refresh_call_threads();
  check_interrupt();
  if (const SubModel* m = model.find("tag")) {
    const auto& t = std::get<TagSubModel>(*m);
    at::Tensor logits;
    {
      // No autograd graph is recorded for this pass; the guard ends with the block, while logits
      // is declared outside it for the decoding below.
      at::NoGradGuard no_grad;
      models::TagClassifier net = t.network;
      logits = net->forward(preprocess(bgr, t.input_size, device));
    }
    // Counts the logits that are NaN or infinite: one NaN among five gives 1. The item call brings
    // the sum back from the device as a plain integer.
    warn_nonfinite("tag", logits.isfinite().logical_not().sum().item<int64_t>());
    // Thresholds stored with the head take precedence, so the tag_thresh knob, overridden or not,
    // counts only for a head without them.
    const TagThresholds thresh = t.thresholds ? *t.thresholds : TagThresholds(p.tag_thresh);
    auto found = decode_tags(logits, t.names, thresh);
    dets.insert(dets.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }

  std::vector<Value> out;
  out.reserve(dets.size());
  // Converted only once all heads have run, keeping the order in which they appended.
  for (const Detection& d : dets) out.push_back(detection_to_value(d));
  return out;
}

}  // namespace orvane::model
