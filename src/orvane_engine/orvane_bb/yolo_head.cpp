#include "orvane_engine/orvane_bb/yolo_head.h"

#include <chrono>
#include <cmath>

#include "common/files.h"
#include "common/interrupt.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "detector/one_sample_batch.h"
#include "detector/train.h"
#include "detector/yolo.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_data/coco_to_yolo.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_engine/progress/progress.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::orvane_bb {

namespace {

std::string rule() {
  std::string s;
  for (int i = 0; i < 50; ++i) s += "\u2500";
  return s;
}

std::string class_list_text(const std::vector<std::string>& classes) {
  List l;
  for (const auto& c : classes) l.items.emplace_back(c);
  return pytext::repr(Value(std::move(l)));
}

// The keyword settings of the detector training, in the order passed.
Dict settings(const YoloHead& spec, const std::string& data, const std::string& project) {
  Dict kw;
  auto put = [&kw](const char* key, Value v) { kw.set(Value(key), std::move(v)); };
  put("data", Value(data));
  put("epochs", config::get("YOLO_EPOCHS"));
  put("imgsz", config::get("INPUT_SIZE"));
  put("batch", config::get("YOLO_BATCH_SIZE"));
  put("workers", config::get("NUM_WORKERS"));
  put("cache", Value(false));
  put("lr0", config::get("YOLO_LR"));
  put("patience", config::get("YOLO_PATIENCE"));
  put("amp", config::get("YOLO_AMP"));
  put("device", config::get("DEVICE"));
  put("project", Value(project));
  put("name", Value("train"));
  put("exist_ok", Value(true));
  put("augment", config::get("YOLO_AUGMENT"));
  put("val", Value(true));
  put("save", Value(true));
  put("save_period", Value(10));
  put("verbose", Value(true));
  put("seed", Value(numbers::to_int(config::get("RANDOM_SEED"))));
  put("overlap_mask", Value(spec.polygon));
  if (spec.polygon) {
    put("mask_ratio", Value(2));
    put("optimizer", config::get("YOLO_OPTIMIZER"));
    put("mosaic", config::get("YOLO_MOSAIC"));
    put("retina_masks", config::get("YOLO_RETINA_MASKS"));
  }
  return kw;
}

}  // namespace

const YoloHead& bbox_head() {
  static const YoloHead h{"bbox",
                          "YOLO_BBOX_MODEL_SIZE",
                          "BBOX_SAVE_DIR",
                          "YOLO_BBOX_DIR",
                          "  BBOX MODEL \u2014 ",
                          "  Preparing YOLO bbox dataset...",
                          "  Bbox training complete | Time: ",
                          false};
  return h;
}

namespace detail {

void EpochReporter::report(int64_t epoch, int64_t epochs) {
  try {
    const int64_t total = epochs > 0 ? epochs : 0;
    int64_t n = epoch + 1;
    if (total != 0) n = std::min(n, total);
    if (seen && *seen == n) return;
    seen = n;
    progress::emit(log_fn, "EPOCH", {{"head", Value(head)}, {"epoch", Value(n)}, {"total", Value(total)}});
  } catch (const std::exception&) {
    // A lost event must not stop training.
  }
}

void EpochReporter::operator()(const detector::Trainer& trainer) { report(trainer.epoch, trainer.epochs); }

}  // namespace detail

std::string train_yolo_head(const YoloHead& spec, const std::vector<data::ImageRecord>& images,
                            const LogFn& log_fn_in) {
  // The default log prints; events go to the same place.
  const LogFn log_fn = log_fn_in ? log_fn_in : LogFn([](const std::string& s) { log_line({}, s); });
  const std::string model_size = pytext::str(config::get(spec.size_knob));
  log_fn("\n" + rule());
  log_fn(spec.title + model_size);
  log_fn(rule());

  const std::string save_dir = config::get_str(spec.save_knob);
  const std::string data_dir = config::get_str(spec.data_knob);
  files::make_dirs(save_dir);
  files::make_dirs(data_dir);

  const std::vector<std::string> classes = data::get_labels_for_type(images, spec.head);
  log_fn("  Classes (" + std::to_string(classes.size()) + "): " + class_list_text(classes));

  log_fn("\n" + spec.dataset_line);
  const std::string data_yaml =
      data::xml_to_yolo(images, spec.head, classes, pytext::str(config::get("IMG_DIR")), data_dir,
                        numbers::to_float(config::get("VAL_RATIO")), numbers::to_int(config::get("RANDOM_SEED")));

  const std::string source =
      warm_start::init_yolo(spec.head, classes, model_size, spec.size_knob, save_dir, log_fn);

  log_fn("\n  Loading " + source + "...");
  const detector::YOLO model(source);
  detector::Trainer trainer(model, detector::train_settings(settings(spec, data_yaml, save_dir)));
  detail::EpochReporter reporter{spec.head, log_fn, std::nullopt};
  trainer.add_callback("on_fit_epoch_end", [&reporter](detector::Trainer& t) { reporter(t); });
  // Ctrl-C is honoured at the detector's epoch boundaries (it has no batch hook).
  trainer.add_callback("on_train_epoch_start", [](detector::Trainer&) { check_interrupt(); });
  trainer.add_callback("on_fit_epoch_end", [](detector::Trainer&) { check_interrupt(); });
  trainer.add_callback(detector::TrainEvent::BatchSkipped,
                       [&log_fn](detector::Trainer&) { log_fn(detector::kOneSampleBatchSkipped); });

  log_fn("  Starting training \u2014 " + pytext::str(config::get("YOLO_EPOCHS")) + " epochs...");
  const auto t0 = std::chrono::steady_clock::now();
  trainer.train();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string best = paths::join(save_dir, "train", "weights", "best.pt");

  log_fn("\n" + spec.done_line + pytext::timedelta_str(std::floor(elapsed)));
  log_fn("  Best model \u2192 " + best);
  return best;
}

}  // namespace orvane::orvane_bb
