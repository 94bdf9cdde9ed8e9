// Model quality of a whole training run on the CPU: generated scenes holding
// all five annotation kinds (see tests/cpp/scene_gen.h), every head trained
// through the training run with a stated budget, the bundle loaded by the
// inference model and run on held-out scenes. Prints box mAP50 and mAP50-95,
// polygon mask IoU, keypoint PCK at 5 px, polyline Chamfer distance, tag F1
// and the minutes each head took. Figures only; not a test.
//
// Beside those, the figures that show where an annotation sits:
//   - keypoints: the mean signed offset (dx, dy) and its spread over the
//     matched points (prediction minus truth), and where the missed points'
//     nearest predictions lie;
//   - polygons: the mean signed offset of the predicted polygon's area
//     centroid from the true one, over polygons matched one-to-one (closest
//     centroids first, at most a sixteenth of the side apart);
//   - polylines: predicted lines per true line; lines lying along the image
//     border (at least 90 % of the points sampled every half pixel along the
//     line are within 3 px of the border, i.e. min(x, y, w-1-x, h-1-y) <= 3);
//     and the Chamfer distance of each true line to its best single predicted
//     line (symmetric, over points every half pixel; a scene with no
//     predicted line counts the image side for each of its true lines).
//
//   bench_train_all [threads=8] [--quick] [--train 200] [--test 50] [--size 256]
//                   [--yolo-epochs 30] [--yolo-batch 16] [--seg-epochs 8]
//                   [--seg-input 128] [--seg-batch 4] [--tag-epochs 5]
//                   [--tag-batch 16] [--workers 2] [--polygon-seg]
//                   [--dir /tmp/orvane_bench_train_all] [--keep]
//                   [--heads bbox,polygon,keypoint,polyline,tag]
//
// --quick is a small smoke budget (40 training / 10 held-out scenes of
// 128 px, 3 epochs everywhere); options given after it still apply.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../bench_args.h"
#include "../../tests/cpp/scene_gen.h"
#include "common/value.h"
#include "detector/metrics.h"
#include "orvane_engine/_task_runner/trainers.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/master_train.h"
#include "orvane_infer/model/model.h"

namespace fs = std::filesystem;
using orvane::Dict;
using orvane::List;
using orvane::Value;

namespace {

struct Budget {
  int threads = 8;
  int train = 200, test = 50, size = 256;
  // The default budget: the HRNet heads are the CPU's bottleneck (about
  // four times the detectors' cost per image at the same size), so they
  // train at half the scene size.
  int yolo_epochs = 30, yolo_batch = 16;
  int seg_epochs = 8, seg_input = 128, seg_batch = 4;
  int tag_epochs = 5, tag_batch = 16;
  int workers = 2;
  bool polygon_seg = false;
  std::string dir = "/tmp/orvane_bench_train_all";
  bool keep = false;
  std::string heads = "bbox,polygon,keypoint,polyline,tag";  // the heads to train
};

Budget parse(int argc, char** argv) {
  const bench::Args args(argc, argv,
                         "[threads=8] [--quick] [--train 200] [--test 50] [--size 256] [--yolo-epochs 30] "
                         "[--yolo-batch 16] [--seg-epochs 8] [--seg-input 128] [--seg-batch 4] [--tag-epochs 5] "
                         "[--tag-batch 16] [--workers 2] [--polygon-seg] [--dir /tmp/orvane_bench_train_all] [--keep] "
                         "[--heads bbox,polygon,keypoint,polyline,tag]");
  Budget b;
  int i = 1;
  if (argc > 1 && argv[1][0] != '-') b.threads = args.parse_integer(argv[i++], "threads", 1);
  for (; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) args.fail(k + " needs a value");
      return argv[++i];
    };
    // The option's value as a whole number of at least `lo`.
    auto number = [&](int lo) { return args.parse_integer(next(), k.c_str(), lo); };
    if (k == "--quick") {
      b.train = 40, b.test = 10, b.size = 128, b.seg_input = 128;
      b.yolo_epochs = b.seg_epochs = b.tag_epochs = 3;
      b.yolo_batch = 8;
    } else if (k == "--train") b.train = number(1);
    else if (k == "--test") b.test = number(1);
    else if (k == "--size") b.size = number(32);
    else if (k == "--yolo-epochs") b.yolo_epochs = number(1);
    else if (k == "--yolo-batch") b.yolo_batch = number(1);
    else if (k == "--seg-epochs") b.seg_epochs = number(1);
    else if (k == "--seg-input") b.seg_input = number(32);
    else if (k == "--seg-batch") b.seg_batch = number(1);
    else if (k == "--tag-epochs") b.tag_epochs = number(1);
    else if (k == "--tag-batch") b.tag_batch = number(1);
    else if (k == "--workers") b.workers = number(0);
    else if (k == "--polygon-seg") b.polygon_seg = true;
    else if (k == "--dir") b.dir = next();
    else if (k == "--keep") b.keep = true;
    else if (k == "--heads") b.heads = next();
    else args.fail("unknown option '" + k + "'");
  }
  return b;
}

// The budget as the run's overrides. Learning rates and warm-ups are set for
// a short budget: the defaults (AdamW at 0.01 for the detectors, 500 warm-up
// steps for the segmentation heads) are tuned for long runs.
orvane::config::Overrides knobs(const Budget& b) {
  orvane::config::Overrides o = {
      {"DEVICE", Value("cpu")},
      {"NUM_WORKERS", Value(b.workers)},
      {"INPUT_SIZE", Value(b.size)},
      {"POLYGON_USE_SEG", Value(b.polygon_seg)},
      {"YOLO_BBOX_MODEL_SIZE", Value("yolov8n.pt")},
      {"YOLO_POLYGON_MODEL_SIZE", Value("yolov8n-seg.pt")},
      {"YOLO_EPOCHS", Value(b.yolo_epochs)},
      {"YOLO_BATCH_SIZE", Value(b.yolo_batch)},
      {"YOLO_LR", Value(0.002)},
      {"YOLO_AMP", Value(false)},
      {"TAG_EPOCHS", Value(b.tag_epochs)},
      {"TAG_BATCH_SIZE", Value(b.tag_batch)},
      {"TAG_LR", Value(0.001)},
  };
  for (const char* h : {"bbox", "polygon", "keypoint", "polyline", "tag"}) {
    std::string knob = std::string("TRAIN_") + h;
    std::transform(knob.begin(), knob.end(), knob.begin(), [](unsigned char c) { return std::toupper(c); });
    o.emplace_back(knob, Value(("," + b.heads + ",").find("," + std::string(h) + ",") != std::string::npos));
  }
  for (const char* p : {"KP_SEG_", "POLY_SEG_", "POLYGON_SEG_"}) {
    const std::string s = p;
    o.emplace_back(s + "EPOCHS", Value(b.seg_epochs));
    o.emplace_back(s + "INPUT_SIZE", Value(b.seg_input));
    o.emplace_back(s + "BATCH_SIZE", Value(b.seg_batch));
    o.emplace_back(s + "LR", Value(0.001));
    o.emplace_back(s + "WARMUP_ITERS", Value(50));
  }
  return o;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const Dict& dict(const Value& v) { return v.as<Dict>(); }
std::string text(const Dict& d, const char* k) { return d.find(k)->as<std::string>(); }
double num(const Value& v) { return v.is<int64_t>() ? static_cast<double>(v.as<int64_t>()) : v.as<double>(); }

std::vector<cv::Point2d> points_of(const Dict& d) {
  std::vector<cv::Point2d> out;
  for (const Value& p : d.find("points")->as<List>().items) {
    const auto& t = p.as<orvane::Tuple>().items;
    out.emplace_back(num(t[0]), num(t[1]));
  }
  return out;
}

// ---- metrics ----

struct BoxEval {
  orvane::detector::MatchStats stats;
  void add(const scene_gen::Scene& sc, const std::vector<Value>& dets) {
    const auto& labels = scene_gen::box_labels();
    auto cls = [&](const std::string& l) {
      return static_cast<int64_t>(std::find(labels.begin(), labels.end(), l) - labels.begin());
    };
    std::vector<float> gt, pr, conf;
    std::vector<int64_t> gc, pc;
    for (const auto& b : sc.boxes) {
      gt.insert(gt.end(), {float(b.x1), float(b.y1), float(b.x2), float(b.y2)});
      gc.push_back(cls(b.label));
    }
    for (const Value& v : dets) {
      const Dict& d = dict(v);
      if (text(d, "type") != "bbox") continue;
      for (const Value& x : d.find("box")->as<List>().items) pr.push_back(static_cast<float>(num(x)));
      conf.push_back(static_cast<float>(num(*d.find("score"))));
      pc.push_back(cls(text(d, "label")));
    }
    const int64_t ng = static_cast<int64_t>(gc.size()), np = static_cast<int64_t>(pc.size());
    at::Tensor g = at::from_blob(gt.data(), {ng, 4}, at::kFloat).clone();
    at::Tensor p = at::from_blob(pr.data(), {np, 4}, at::kFloat).clone();
    at::Tensor gcl = at::from_blob(gc.data(), {ng}, at::kLong).clone();
    at::Tensor pcl = at::from_blob(pc.data(), {np}, at::kLong).clone();
    at::Tensor cf = at::from_blob(conf.data(), {np}, at::kFloat).clone();
    at::Tensor tp = ng && np ? orvane::detector::match_predictions(pcl, gcl, orvane::detector::box_iou_matrix(g, p))
                             : at::zeros({np, orvane::detector::kIouThresholds}, at::kBool);
    stats.add(tp, cf, pcl, gcl);
  }
};

struct MaskEval {  // one class: the union of the triangles
  double inter = 0, uni = 0;
  void add(const scene_gen::Scene& sc, const std::vector<Value>& dets) {
    cv::Mat gt = cv::Mat::zeros(sc.size, sc.size, CV_8U), pr = gt.clone();
    auto fill = [](cv::Mat& m, const std::vector<cv::Point2d>& pts) {
      std::vector<cv::Point> ip;
      for (const auto& p : pts) ip.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
      if (ip.size() >= 3) cv::fillPoly(m, std::vector<std::vector<cv::Point>>{ip}, cv::Scalar(1), cv::LINE_8);
    };
    for (const auto& p : sc.polygons) fill(gt, p.points);
    for (const Value& v : dets) {
      const Dict& d = dict(v);
      if (text(d, "type") == "polygon") fill(pr, points_of(d));
    }
    cv::Mat i, u;
    cv::bitwise_and(gt, pr, i);
    cv::bitwise_or(gt, pr, u);
    inter += cv::countNonZero(i);
    uni += cv::countNonZero(u);
  }
  double iou() const { return uni > 0 ? inter / uni : 0; }
};

// Greedy one-to-one matching, closest pairs first, of `n_gt` true and `n_pr`
// predicted items whose distance `dist(g, p)` is at most `reach`: the matched
// (true, predicted) index pairs in the order they were taken.
template <typename Dist>
std::vector<std::pair<size_t, size_t>> match_greedy(size_t n_gt, size_t n_pr, double reach, Dist dist) {
  struct Pair {
    double dist;
    size_t g, p;
  };
  std::vector<Pair> pairs;
  for (size_t g = 0; g < n_gt; ++g)
    for (size_t p = 0; p < n_pr; ++p) {
      const double d = dist(g, p);
      if (d <= reach) pairs.push_back({d, g, p});
    }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.dist < b.dist; });
  std::vector<bool> gu(n_gt), pu(n_pr);
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& q : pairs) {
    if (gu[q.g] || pu[q.p]) continue;
    gu[q.g] = pu[q.p] = true;
    out.emplace_back(q.g, q.p);
  }
  return out;
}

struct PointEval {  // PCK: ground-truth points with a prediction within 5 px
  int gt = 0, hit = 0, predicted = 0;
  double sdx = 0, sdy = 0, sdx2 = 0, sdy2 = 0;  // signed offsets of the matched points
  int miss_near = 0, miss_far = 0;              // missed: nearest prediction within 10 px, or none that close
  void add(const scene_gen::Scene& sc, const std::vector<Value>& dets) {
    std::vector<cv::Point2d> pr;
    for (const Value& v : dets) {
      const Dict& d = dict(v);
      if (text(d, "type") == "keypoint") pr.emplace_back(num(*d.find("x")), num(*d.find("y")));
    }
    predicted += static_cast<int>(pr.size());
    std::vector<bool> gu(sc.keypoints.size());
    for (const auto& [g, p] : match_greedy(sc.keypoints.size(), pr.size(), 5.0, [&](size_t g, size_t p) {
           return std::hypot(pr[p].x - sc.keypoints[g].x, pr[p].y - sc.keypoints[g].y);
         })) {
      gu[g] = true;
      ++hit;
      const double dx = pr[p].x - sc.keypoints[g].x, dy = pr[p].y - sc.keypoints[g].y;
      sdx += dx, sdy += dy, sdx2 += dx * dx, sdy2 += dy * dy;
    }
    for (size_t g = 0; g < sc.keypoints.size(); ++g) {
      if (gu[g]) continue;
      double best = std::numeric_limits<double>::max();
      for (const auto& p : pr) best = std::min(best, std::hypot(p.x - sc.keypoints[g].x, p.y - sc.keypoints[g].y));
      (best <= 10.0 ? miss_near : miss_far)++;
    }
    gt += static_cast<int>(sc.keypoints.size());
  }
  double mean_dx() const { return hit ? sdx / hit : 0; }
  double mean_dy() const { return hit ? sdy / hit : 0; }
  double sd(double s1, double s2) const { return hit ? std::sqrt(std::max(0.0, s2 / hit - (s1 / hit) * (s1 / hit))) : 0; }
};

// Area centroid of a polygon (the vertex mean when the area is nil).
cv::Point2d centroid(const std::vector<cv::Point2d>& pts) {
  double a = 0, cx = 0, cy = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const cv::Point2d p = pts[i], q = pts[(i + 1) % pts.size()];
    const double c = p.x * q.y - q.x * p.y;
    a += c, cx += (p.x + q.x) * c, cy += (p.y + q.y) * c;
  }
  if (std::abs(a) < 1e-9) {
    cv::Point2d m(0, 0);
    for (const auto& p : pts) m += p;
    return pts.empty() ? m : m * (1.0 / static_cast<double>(pts.size()));
  }
  return {cx / (3 * a), cy / (3 * a)};
}

struct CentroidEval {  // signed offset of matched polygon centroids
  int gt = 0, matched = 0;
  double sdx = 0, sdy = 0;
  void add(const scene_gen::Scene& sc, const std::vector<Value>& dets) {
    std::vector<cv::Point2d> g, p;
    for (const auto& s : sc.polygons) g.push_back(centroid(s.points));
    for (const Value& v : dets) {
      const Dict& d = dict(v);
      if (text(d, "type") == "polygon") p.push_back(centroid(points_of(d)));
    }
    for (const auto& [i, j] :
         match_greedy(g.size(), p.size(), sc.size / 16.0, [&](size_t i, size_t j) { return cv::norm(p[j] - g[i]); })) {
      ++matched;
      sdx += p[j].x - g[i].x, sdy += p[j].y - g[i].y;
    }
    gt += static_cast<int>(g.size());
  }
};

// Points every half pixel along a polyline.
void sample(const std::vector<cv::Point2d>& pts, std::vector<cv::Point2d>& out) {
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    const cv::Point2d a = pts[i], b = pts[i + 1];
    const int n = std::max(1, static_cast<int>(std::ceil(cv::norm(b - a) / 0.5)));
    for (int k = 0; k < n; ++k) out.push_back(a + (b - a) * (static_cast<double>(k) / n));
  }
  if (!pts.empty()) out.push_back(pts.back());
}

double mean_nearest(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to) {
  double sum = 0;
  for (const auto& a : from) {
    double best = std::numeric_limits<double>::max();
    for (const auto& b : to) best = std::min(best, (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    sum += std::sqrt(best);
  }
  return sum / static_cast<double>(from.size());
}

struct LineEval {  // symmetric Chamfer distance per scene, all wires together; and per true line
  double sum = 0;
  int scored = 0, missed = 0;
  int true_lines = 0, predicted_lines = 0, border_lines = 0;
  double best_sum = 0;  // per true line: Chamfer to the best single predicted line
  void add(const scene_gen::Scene& sc, const std::vector<Value>& dets) {
    std::vector<cv::Point2d> gt, pr;
    std::vector<std::vector<cv::Point2d>> gt_lines, pr_lines;
    for (const auto& p : sc.polylines) {
      gt_lines.emplace_back();
      sample(p.points, gt_lines.back());
      gt.insert(gt.end(), gt_lines.back().begin(), gt_lines.back().end());
    }
    for (const Value& v : dets) {
      const Dict& d = dict(v);
      if (text(d, "type") != "polyline") continue;
      pr_lines.emplace_back();
      sample(points_of(d), pr_lines.back());
      pr.insert(pr.end(), pr_lines.back().begin(), pr_lines.back().end());
    }
    true_lines += static_cast<int>(gt_lines.size());
    predicted_lines += static_cast<int>(pr_lines.size());
    const double w = sc.size - 1.0;
    for (const auto& l : pr_lines) {
      size_t near = 0;
      for (const auto& q : l) near += std::min(std::min(q.x, q.y), std::min(w - q.x, w - q.y)) <= 3.0;
      if (!l.empty() && near >= 0.9 * static_cast<double>(l.size())) ++border_lines;
    }
    for (const auto& g : gt_lines) {
      double best = sc.size;
      for (const auto& l : pr_lines) {
        if (!l.empty()) best = std::min(best, 0.5 * (mean_nearest(g, l) + mean_nearest(l, g)));
      }
      best_sum += best;
    }
    if (gt.empty()) return;
    if (pr.empty()) {
      ++missed;
      return;
    }
    sum += 0.5 * (mean_nearest(gt, pr) + mean_nearest(pr, gt));
    ++scored;
  }
};

struct TagEval {  // micro F1 over (scene, tag)
  int tp = 0, fp = 0, fn = 0;
  void add(const scene_gen::Scene& sc, const std::vector<Value>& dets) {
    std::vector<std::string> pr;
    for (const Value& v : dets) {
      const Dict& d = dict(v);
      if (text(d, "type") == "tag") pr.push_back(text(d, "label"));
    }
    for (const auto& t : pr) (std::count(sc.tags.begin(), sc.tags.end(), t) ? tp : fp)++;
    for (const auto& t : sc.tags) {
      if (!std::count(pr.begin(), pr.end(), t)) ++fn;
    }
  }
  double f1() const { return tp ? 2.0 * tp / (2.0 * tp + fp + fn) : 0; }
};

}  // namespace

int main(int argc, char** argv) {
  orvane::task_runner::install_trainers();
  const Budget b = parse(argc, argv);
  at::set_num_threads(b.threads);
  setenv("OMP_NUM_THREADS", std::to_string(b.threads).c_str(), 1);
  std::error_code ec;
  fs::remove_all(b.dir, ec);
  const fs::path root(b.dir);

  std::printf("bench_train_all: %d threads; %d training + %d held-out scenes of %d px\n", b.threads, b.train, b.test,
              b.size);
  std::printf("  budget: detectors yolov8n(-seg) %d epochs at %d px, batch %d, AdamW lr 0.002;\n", b.yolo_epochs,
              b.size, b.yolo_batch);
  std::printf("          segmentation heads hrnet_w18 %d epochs at %d px, batch %d, lr 0.001, 50 warm-up steps;\n",
              b.seg_epochs, b.seg_input, b.seg_batch);
  std::printf("          tags efficientnet_b0 %d epochs at %d px, batch %d, lr 0.001; loader workers %d; polygon "
              "head %s\n",
              b.tag_epochs, b.size, b.tag_batch, b.workers, b.polygon_seg ? "HRNet" : "YOLO-seg");
  std::fflush(stdout);

  scene_gen::write_dataset((root / "train_images").string(), (root / "train.xml").string(), b.train, b.size, 1000,
                           "train");
  const auto held_out =
      scene_gen::write_dataset((root / "test_images").string(), (root / "test.xml").string(), b.test, b.size, 900000,
                               "test");

  // Train every head; the run's lines go to a log file, progress to stdout.
  std::ofstream log_file(root / "train_log.txt");
  std::map<std::string, double> started, minutes;
  std::vector<std::string> order;
  orvane::master_train::RunArgs args;
  args.dataset = (root / "train.xml").string();
  args.images = (root / "train_images").string();
  args.save_dir = (root / "run").string();
  args.overrides = knobs(b);
  args.log_fn = [&](const std::string& line) {
    log_file << line << '\n';
    auto field = [&](const char* key) {
      const size_t at = line.find(std::string(" ") + key + "=");
      if (at == std::string::npos) return std::string();
      const size_t from = at + std::string(key).size() + 2;
      return line.substr(from, line.find(' ', from) - from);
    };
    if (line.rfind("ORVANE_HEAD_START", 0) == 0) {
      started[field("head")] = now_s();
      order.push_back(field("head"));
    } else if (line.rfind("ORVANE_HEAD_END", 0) == 0) {
      minutes[field("head")] = (now_s() - started[field("head")]) / 60.0;
    }
    if (line.rfind("ORVANE_", 0) == 0 || line.find("FAILED") != std::string::npos) {
      std::printf("    %s\n", line.c_str());
      std::fflush(stdout);
    }
  };
  const double t0 = now_s();
  const auto bundle = orvane::master_train::run(args);
  const double train_minutes = (now_s() - t0) / 60.0;
  if (!bundle) {
    std::printf("no bundle written; see %s\n", (root / "train_log.txt").c_str());
    return 1;
  }

  // Predict the held-out scenes: the product's default thresholds, and for
  // the box mAP the usual low confidence floor of 0.001.
  orvane::model::ModelOptions opt;
  opt.device = "cpu";
  orvane::model::OrvaneModel model(*bundle, opt);
  BoxEval boxes;
  MaskEval masks;
  PointEval points;
  CentroidEval centroids;
  LineEval lines;
  TagEval tags;
  const double p0 = now_s();
  for (const auto& sc : held_out) {
    const std::string path = (root / "test_images" / sc.name).string();
    const auto r = model.predict(orvane::model::Source::from_path(path));
    const auto& dets = r.at(0);
    masks.add(sc, dets);
    points.add(sc, dets);
    centroids.add(sc, dets);
    lines.add(sc, dets);
    tags.add(sc, dets);
    const auto low = model.predict(orvane::model::Source::from_path(path), {{"yolo_conf", 0.001}});
    boxes.add(sc, low.at(0));
  }
  const double predict_s = now_s() - p0;
  const auto m = orvane::detector::ap_per_class(boxes.stats);

  auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
  const double pck = points.gt ? static_cast<double>(points.hit) / points.gt : 0;
  const double chamfer = lines.scored ? lines.sum / lines.scored : std::numeric_limits<double>::infinity();
  std::printf("\nheld-out quality (%d scenes):\n", b.test);
  std::printf("  box mAP50            %.3f   (target >= 0.9: %s)\n", m.map50, verdict(m.map50 >= 0.9));
  std::printf("  box mAP50-95         %.3f   (target >= 0.7: %s)\n", m.map, verdict(m.map >= 0.7));
  std::printf("  polygon mask IoU     %.3f   (target >= 0.8: %s)\n", masks.iou(), verdict(masks.iou() >= 0.8));
  const double cdx = centroids.matched ? centroids.sdx / centroids.matched : 0;
  const double cdy = centroids.matched ? centroids.sdy / centroids.matched : 0;
  std::printf("  polygon centroid     dx %+.2f dy %+.2f px (target within 0.3: %s; %d of %d polygons matched)\n", cdx,
              cdy, verdict(centroids.matched > 0 && std::abs(cdx) <= 0.3 && std::abs(cdy) <= 0.3), centroids.matched, centroids.gt);
  std::printf("  keypoint PCK@5px     %.3f   (target >= 0.95: %s; %d of %d points, %d predicted)\n", pck,
              verdict(pck >= 0.95), points.hit, points.gt, points.predicted);
  std::printf("  keypoint offset      dx %+.2f dy %+.2f px (spread %.2f / %.2f; target within 0.5: %s)\n",
              points.mean_dx(), points.mean_dy(), points.sd(points.sdx, points.sdx2), points.sd(points.sdy, points.sdy2),
              verdict(points.hit > 0 && std::abs(points.mean_dx()) <= 0.5 && std::abs(points.mean_dy()) <= 0.5));
  std::printf("  keypoints missed     %d with a prediction 5-10 px away, %d with none within 10 px\n",
              points.miss_near, points.miss_far);
  std::printf("  polyline Chamfer     %.2f px (target <= 3: %s; %d scenes scored, %d with no polyline found)\n",
              chamfer, verdict(chamfer <= 3 && lines.missed == 0), lines.scored, lines.missed);
  const double per_line = lines.true_lines ? static_cast<double>(lines.predicted_lines) / lines.true_lines : 0;
  const double best_line = lines.true_lines ? lines.best_sum / lines.true_lines : 0;
  std::printf("  polylines per line   %.2f   (target <= 1.2: %s; %d predicted for %d true lines)\n", per_line,
              verdict(lines.predicted_lines > 0 && per_line <= 1.2), lines.predicted_lines, lines.true_lines);
  std::printf("  polylines on border  %d      (target 0: %s)\n", lines.border_lines, verdict(lines.border_lines == 0));
  std::printf("  best-line Chamfer    %.2f px (target <= 3: %s; per true line, a miss counts the image side)\n",
              best_line, verdict(best_line <= 3));
  std::printf("  tag F1               %.3f   (target >= 0.95: %s; tp %d fp %d fn %d)\n", tags.f1(),
              verdict(tags.f1() >= 0.95), tags.tp, tags.fp, tags.fn);
  std::printf("\nminutes per head (%d threads):\n", b.threads);
  double sum = 0;
  for (const auto& h : order) {
    std::printf("  %-9s %6.2f\n", h.c_str(), minutes[h]);
    sum += minutes[h];
  }
  std::printf("  all heads %6.2f   (whole run %.2f; target <= 30 on 8 cores: %s)\n", sum, train_minutes,
              verdict(train_minutes <= 30));
  std::printf("  prediction: %.2f s for %d scenes (two passes)\n", predict_s, b.test);
  if (!b.keep) fs::remove_all(root, ec);
  return 0;
}
