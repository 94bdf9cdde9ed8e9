// The tester's model loaders and head runners: each loader rebuilds a head
// from its checkpoint alone; each runner reads the image file itself and
// returns that head's detections for it.
#include <ATen/core/grad_mode.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/sigmoid.h>
#include <ATen/ops/tensor.h>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_mapping.h"
#include "common/value_texts.h"
#include "detector/yolo.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_test/master_test.h"
#include "orvane_engine/orvane_tag/pil_resize.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "orvane_infer/bundle/head_weights.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/postprocess/postprocess.h"
#include "weights/weights_file.h"

namespace orvane::master_test {

// ---- Loaders -------------------------------------------------------------------

bool model_exists(const std::optional<std::string>& path) { return path && paths::exists(*path); }

DetectorModel load_yolo(const std::string& path) { return std::make_shared<detector::YOLO>(path); }

// An index into the result equals a class id only when the ids run 0, 1, 2 and so on without a
// gap. The run passes this list back to run_bbox and run_polygon as class_names, where it is used
// with the raw class id.
std::vector<std::string> detector_names(const detector::YOLO& model) {
  std::vector<std::string> out;
  for (const auto& [id, name] : model.names()) out.push_back(name);  // std::map: ascending ids
  return out;
}

// Looks in the raw training arguments first, so that a missing or None imgsz gives 0 instead of
// whatever model.imgsz() would answer. note_trained_sizes skips a head whose size is 0.
int64_t detector_trained_size(const detector::YOLO& model) {
  const Value* v = model.train_args().find("imgsz");
  return v == nullptr || v->is_none() ? 0 : model.imgsz();
}

namespace {

std::vector<std::string> text_list(const Value& v) {
  if (auto texts = texts_of_sequence(v)) return *texts;
  throw TypeError(std::string("'") + v.type_name() + "' object is not a list of class names");
}

// Shared by the three segmentation loaders; `kind` and `trainer` only feed the error text. The
// network's shape comes from the checkpoint's own config, so no current setting has to agree with
// it.
SegHead load_seg(const std::string& path, const c10::Device& device, const char* kind, const char* trainer) {
  const Value ckpt = training_utils::read_checkpoint(path);
  const Dict* d = ckpt.get_if<Dict>();
  // A checkpoint that is no mapping leaves `d` null, and the short circuit keeps find() from being
  // called on it. Past this check both keys can be dereferenced.
  if (!d || !d->find("config") || !d->find("state_dict")) {
    throw RuntimeError(std::string(kind) + "-seg checkpoint at " + path +
                       " is missing 'config' or 'state_dict' \u2014 was it saved by " + trainer + "?");
  }
  const Value& cfg = *d->find("config");
  SegHead head;
  const Value& backbone = mapping_item(cfg, "backbone");
  head.classes = text_list(mapping_item(cfg, "classes"));
  // probs_of hands this size on for every image, so a segmentation head does not follow INPUT_SIZE
  // as the detectors and the tag head do.
  head.input_size = numbers::to_int(mapping_item(cfg, "input_size"));
  // The class list must fit the stored classifier before a network is built for it.
  bundle::check_seg_rows(head.classes.size(), *d->find("state_dict"), path);
  head.model = models::HRNetSegModel(backbone.is<std::string>() ? backbone.as<std::string>() : pytext::str(backbone),
                                     static_cast<int64_t>(head.classes.size()), false);
  head.model->to(device);
  models::StateDict sd = training_utils::to_state_dict(*d->find("state_dict"));
  for (auto& [k, t] : sd) t = t.to(device);
  models::load_state_dict(*head.model, sd, true, "HRNetSegModel");
  // Puts batch-norm and dropout layers, where the network has them, into inference behaviour;
  // otherwise results could depend on the batch or vary between calls.
  head.model->eval();
  return head;
}

}  // namespace

SegHead load_keypoint_seg(const std::string& path, const c10::Device& device) {
  return load_seg(path, device, "Keypoint", "train_keypoint_seg");
}
SegHead load_polygon_seg(const std::string& path, const c10::Device& device) {
  return load_seg(path, device, "Polygon", "train_polygon_seg");
}
SegHead load_polyline_seg(const std::string& path, const c10::Device& device) {
  return load_seg(path, device, "Polyline", "train_polyline_seg");
}

// Accepts two checkpoint shapes: a mapping that holds the weights beside extras such as
// thresholds, or the bare weights themselves. `weights` stays null for the second, and each later
// use then falls back to the whole checkpoint.
TagHead load_tag_model(const std::string& path, int64_t num_tags, const c10::Device& device,
                       const std::string& names_path) {
  const Value ckpt = training_utils::read_checkpoint(path);
  const Dict* d = ckpt.get_if<Dict>();
  TagHead head;
  const Value* weights = d ? d->find("model_state_dict") : nullptr;
  // The tag count must fit the stored classifier before a network is built for it.
  if (names_path.empty()) {
    bundle::check_tag_count(num_tags, weights ? *weights : ckpt, path);
  } else {
    bundle::check_tag_rows(static_cast<size_t>(num_tags), weights ? *weights : ckpt, names_path, path);
  }
  head.model = models::TagClassifier(num_tags, false);
  models::StateDict sd = training_utils::to_state_dict(weights ? *weights : ckpt);
  models::load_state_dict(*head.model, sd, true, "TagClassifier");
  head.model->to(device);
  head.model->eval();
  if (d) {
    // Kept exactly as stored; run_tags decides whether the value is per tag. Without the key the
    // field keeps its default, which leads to TAG_THRESH.
    if (const Value* th = d->find("thresholds")) head.thresholds = *th;
    // Only for the run's note on sizes: a size it cannot read is no size.
    if (const Value* size = d->find("input_size"); size && (size->is<int64_t>() || size->is<double>())) {
      // A failed conversion leaves trained_size at 0, so an odd stored size costs the note but
      // does not stop the head from loading.
      try {
        head.trained_size = numbers::to_int(*size);
      } catch (const Error&) {
      }
    }
  }
  return head;
}

// ---- Runners ---------------------------------------------------------------------

namespace {

// Input size and NMS threshold are looked up in the configuration on every call, while `conf`
// comes from the callers' settings(), which are fixed once per process.
detector::PredictOptions detector_options(double conf, const std::string& device) {
  detector::PredictOptions o;
  o.imgsz = static_cast<int>(config::get_int("INPUT_SIZE"));
  o.conf = conf;
  o.iou = config::get_float("YOLO_NMS_THRESH");
  o.device = device;
  return o;
}

postprocess::ProbabilityMap probs_of(const SegHead& head, const cv::Mat& bgr, const c10::Device& device,
                                     int64_t h, int64_t w) {
  // Copying the module holder shares the same network, not its weights. The copy is needed because
  // `head` is const and forward() is not; `mutable` lets the lambda call it on its captured
  // holder.
  models::HRNetSegModel net = head.model;
  return postprocess::seg_probs([net](const at::Tensor& x) mutable { return net->forward(x); }, bgr,
                                head.input_size, device, h, w);
}

}  // namespace

// The image size goes unnamed because boxes are passed on as predict returns them, with no
// rescaling.
std::vector<Detection> run_bbox(const detector::YOLO& model, const std::string& img_path, int64_t, int64_t,
                                const std::vector<std::string>& class_names, const std::string& device) {
  const cv::Mat img = model::_imread(img_path);
  // Throws where the segmentation runners return an empty list. run_loop does not catch it, so a
  // file that becomes unreadable after the loop's own read ends the run.
  if (img.empty()) throw FileNotFoundError("image not found or unreadable: " + img_path);
  std::vector<Detection> out;
  for (const detector::Result& r : model.predict(img, detector_options(settings().BBOX_SCORE_THRESH, device))) {
    if (!r.boxes) continue;
    for (size_t i = 0; i < r.boxes->size(); ++i) {
      const auto& b = r.boxes->xyxy[i];
      out.push_back(postprocess::box_detection({b[0], b[1], b[2], b[3]}, static_cast<double>(r.boxes->conf[i]),
                                               postprocess::detector_label(class_names, r.boxes->cls[i])));
    }
  }
  return out;
}

std::vector<Detection> run_polygon(const detector::YOLO& model, const std::string& img_path, int64_t orig_h,
                                   int64_t orig_w, const std::vector<std::string>& class_names,
                                   const std::string& device) {
  const cv::Mat img = model::_imread(img_path);
  if (img.empty()) throw FileNotFoundError("image not found or unreadable: " + img_path);
  detector::PredictOptions o = detector_options(settings().POLY_SCORE_THRESH, device);
  o.retina_masks = config::get_bool("YOLO_RETINA_MASKS");
  double img_area = static_cast<double>(orig_h * orig_w);
  // A zero area would make the percentage below divide by zero; with 1.0 the division stays
  // defined.
  if (img_area == 0.0) img_area = 1.0;
  std::vector<Detection> out;
  for (const detector::Result& r : model.predict(img, o)) {
    if (!r.masks) continue;
    // Mask i and box i are taken as the same object. Without boxes a mask still counts, with score
    // 1.0 and class 0.
    const bool has_boxes = r.boxes && !r.boxes->empty();
    // Maps outline points from the result's image size to the caller's. With orig_w 1920 and
    // r.orig_w 960, sx is 2 and x = 100 becomes 200; equal sizes give 1.
    const double sx = static_cast<double>(orig_w) / r.orig_w;
    const double sy = static_cast<double>(orig_h) / r.orig_h;
    for (size_t i = 0; i < r.masks->size(); ++i) {
      const auto& outline = r.masks->xy[i];
      // Fewer than three points enclose no area. Skipping keeps `i` in step with the boxes, since
      // both are indexed by the same counter.
      if (outline.size() < 3) continue;
      std::vector<postprocess::Point2> pts;
      // A float copy for cv::contourArea, which does not take double points; `pts` keeps the
      // double values for the detection.
      std::vector<cv::Point2f> contour;
      for (const cv::Point2f& q : outline) {
        pts.push_back({q.x * sx, q.y * sy});
        contour.emplace_back(static_cast<float>(pts.back().x), static_cast<float>(pts.back().y));
      }
      const double score = has_boxes ? static_cast<double>(r.boxes->conf[i]) : 1.0;
      const int64_t cid = has_boxes ? r.boxes->cls[i] : 0;
      // Measured on the scaled points, so it matches img_area. In a 640 x 480 image (307200) a
      // contour of 76800 gives 25 percent, below the 30 at which run_loop reports a huge polygon.
      const double area = cv::contourArea(contour);
      // Counted before the call below: argument evaluation order is unspecified, so reading
      // pts.size() beside std::move(pts) could see an emptied vector.
      const auto n = static_cast<int64_t>(pts.size());
      out.push_back(postprocess::seg_polygon_detection(std::move(pts), score,
                                                       postprocess::detector_label(class_names, cid),
                                                       area * 100.0 / img_area, n));
    }
  }
  return out;
}

std::vector<Detection> run_polygon_seg(const SegHead& head, const std::string& img_path, int64_t orig_h,
                                       int64_t orig_w, const c10::Device& device) {
  const cv::Mat img = model::_imread(img_path);
  if (img.empty()) return {};
  // These three knobs are read from the configuration for each image, with the given fallbacks,
  // unlike the keypoint and polyline thresholds, which come from the fixed settings.
  return postprocess::decode_polygons(probs_of(head, img, device, orig_h, orig_w), head.classes, orig_h, orig_w,
                                      config::get_float_or("POLYGON_SEG_THRESH", 0.5), config::get_float_or("POLYGON_SEG_MIN_AREA", 100),
                                      config::get_float_or("POLYGON_SEG_EPSILON_RATIO", 0.002));
}

std::vector<Detection> run_keypoints_seg(const SegHead& head, const std::string& img_path, int64_t orig_h,
                                         int64_t orig_w, const c10::Device& device) {
  const cv::Mat img = model::_imread(img_path);
  if (img.empty()) return {};
  const Settings& s = settings();
  return postprocess::decode_keypoints(probs_of(head, img, device, orig_h, orig_w), head.classes, orig_h, orig_w,
                                       head.input_size, s.KP_SEG_THRESH, s.KP_SEG_NMS_MIN_DIST);
}

std::vector<Detection> run_polylines_seg(const SegHead& head, const std::string& img_path, int64_t orig_h,
                                         int64_t orig_w, const c10::Device& device) {
  const cv::Mat img = model::_imread(img_path);
  if (img.empty()) return {};
  return postprocess::decode_polylines(probs_of(head, img, device, orig_h, orig_w), head.classes, orig_h, orig_w,
                                       settings().POLY_SEG_THRESH);
}

std::optional<TagInput> preprocess(const std::string& img_path, int64_t size) {
  TagInput in;
  in.image = model::_imread(img_path);
  if (in.image.empty()) return std::nullopt;
  in.height = in.image.rows;
  in.width = in.image.cols;
  cv::Mat rgb;
  cv::cvtColor(in.image, rgb, cv::COLOR_BGR2RGB);
  // Both sides become `size` whatever the aspect ratio: 1920 x 1080 at size 512 shrinks x to about
  // 0.27 and y to about 0.47.
  cv::Mat resized = orvane_tag::pil_resize_bilinear(rgb, static_cast<int>(size), static_cast<int>(size));
  // from_blob only borrows the pixels and assumes rows without padding; clone gives the tensor its
  // own memory, so it outlives `resized`.
  at::Tensor hwc = at::from_blob(resized.data, {size, size, 3}, at::kByte).clone();
  at::Tensor x = hwc.permute({2, 0, 1}).to(at::kFloat).div(255.0);
  const std::vector<double> mean = config::get_floats("PIXEL_MEAN");
  const std::vector<double> std = config::get_floats("PIXEL_STD");
  // Each list must hold exactly three values or view() throws. The shape (3, 1, 1) broadcasts one
  // value over each channel, and building from floats keeps the result float32, where double
  // tensors would promote it.
  at::Tensor m = at::tensor(std::vector<float>(mean.begin(), mean.end())).view({3, 1, 1});
  at::Tensor sd = at::tensor(std::vector<float>(std.begin(), std.end())).view({3, 1, 1});
  in.tensor = x.sub(m).div(sd).unsqueeze(0).contiguous();
  return in;
}

std::vector<Detection> run_tags(const models::TagClassifier& model, const std::string& img_path,
                                const std::vector<std::string>& tag_names, const c10::Device& device,
                                const Value& thresholds) {
  const auto in = preprocess(img_path, config::get_int("INPUT_SIZE"));
  if (!in) return {};
  at::Tensor probs;
  {
    at::NoGradGuard no_grad;
    models::TagClassifier net = model;
    // Sigmoid scores each tag by itself, so several tags or none may pass. With a single tag
    // squeeze() leaves a tensor without dimensions, which the reshape below turns back into one of
    // length 1.
    probs = at::sigmoid(net->forward(in->tensor.to(device))).squeeze().to(at::kCPU).to(at::kDouble);
  }
  probs = probs.reshape({-1}).contiguous();
  // Only a sequence is per-tag; None and a single stored number fall back
  // to TAG_THRESH.
  std::vector<double> per_tag;
  // Kept apart from per_tag.empty(): an empty stored list still counts as per-tag and raises
  // IndexError at the first tag instead of falling back to TAG_THRESH.
  bool has_per_tag = false;
  if (const auto* t = thresholds.get_if<TensorValue>()) {
    at::Tensor x = weights::to_torch(*t).to(at::kDouble).flatten().contiguous();
    per_tag.assign(x.data_ptr<double>(), x.data_ptr<double>() + x.numel());
    has_per_tag = true;
  } else if (thresholds.is<List>() || thresholds.is<Tuple>()) {
    const auto& items = thresholds.is<List>() ? thresholds.as<List>().items : thresholds.as<Tuple>().items;
    for (const Value& v : items) per_tag.push_back(numbers::to_float(v));
    has_per_tag = true;
  }
  std::vector<Detection> out;
  const double* p = probs.data_ptr<double>();
  // The names drive the loop: too few probabilities or per-tag thresholds raise IndexError, while
  // surplus ones are ignored.
  for (size_t i = 0; i < tag_names.size(); ++i) {
    if (static_cast<int64_t>(i) >= probs.numel()) throw IndexError("index " + std::to_string(i) + " is out of bounds");
    double th = settings().TAG_THRESH;
    if (has_per_tag) {
      if (i >= per_tag.size()) throw IndexError("list index out of range");
      th = per_tag[i];
    }
    // Strictly greater: a raw output of 0 gives probability 0.5, which a threshold of 0.5 does not
    // report.
    if (p[i] > th) out.push_back(postprocess::tag_detection(tag_names[i], p[i]));
  }
  return out;
}

}  // namespace orvane::master_test
