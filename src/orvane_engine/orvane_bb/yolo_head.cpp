/*
 * Runs one YOLO head's training from configuration knobs to the path of its best checkpoint. A
 * YoloHead value supplies the knob names, log texts and polygon switch; read_yolo_options turns
 * these into YoloOptions, and train_yolo_head carries them through dataset export, warm start and
 * the detector's trainer. The export has to come before the trainer is built, because it fills in
 * the dataset setting the trainer is given. During training, callbacks report epochs, check for an
 * interrupt and log skipped batches.
 */
#include "orvane_engine/orvane_bb/yolo_head.h"

#include <chrono>
#include <cmath>

#include "common/files.h"
#include "common/interrupt.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/rule_line.h"
#include "detector/one_sample_batch.h"
#include "detector/train.h"
#include "detector/yolo.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/config/knob_limits.h"
#include "orvane_engine/orvane_data/coco_to_yolo.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_engine/progress/progress.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::orvane_bb {

namespace {

const std::string kRule = rule_line("\u2500", 50);

}  // namespace

const YoloHead& bbox_head() {
  // Built on the first call and shared afterwards. The values are positional, so they must follow
  // the field order of YoloHead.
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
    // A zero or negative epoch count becomes total 0, which also turns the cap below off.
    const int64_t total = epochs > 0 ? epochs : 0;
    int64_t n = epoch + 1;
    // The trainer counts from zero: epoch 9 of 10 is sent as 10, and a further call with epoch 10
    // gives min(11, 10) = 10, which the check below drops as already sent.
    if (total != 0) n = std::min(n, total);
    if (seen && *seen == n) return;
    // Stored before the send, so an event that throws is not tried again for the same epoch.
    seen = n;
    progress::emit(log_fn, "EPOCH", {{"head", Value(head)}, {"epoch", Value(n)}, {"total", Value(total)}});
  } catch (const std::exception&) {
    // A lost event must not stop training.
  }
}

void EpochReporter::operator()(const detector::Trainer& trainer) { report(trainer.epoch, trainer.epochs); }

}  // namespace detail

YoloOptions read_yolo_options(const YoloHead& spec) {
  YoloOptions o;
  o.model_size = config::get_str(spec.size_knob);
  o.save_dir = config::get_str(spec.save_knob);
  o.data_dir = config::get_str(spec.data_knob);
  o.run_dir = config::get_str("SAVE_DIR");
  o.img_dir = config::get_str("IMG_DIR");
  o.val_ratio = config::get_float("VAL_RATIO");
  o.seed = config::get_int("RANDOM_SEED");
  o.epochs_text = pytext::str(config::get_typed("YOLO_EPOCHS"));

  // Knob values go to the detector in their knobs' kinds, within limits the
  // detector takes, as a host's keyword values would.
  detector::TrainSettings& s = o.train;
  // Writes into o.train through the reference, so each knob lands directly in the options that are
  // returned.
  const auto from_knob = [&s](const char* key, const char* knob) {
    detector::read_setting(s, key, config::get_typed(knob));
  };
  from_knob("epochs", "YOLO_EPOCHS");
  from_knob("imgsz", "INPUT_SIZE");
  from_knob("batch", "YOLO_BATCH_SIZE");
  from_knob("workers", "NUM_WORKERS");
  s.cache = false;
  from_knob("lr0", "YOLO_LR");
  from_knob("patience", "YOLO_PATIENCE");
  from_knob("amp", "YOLO_AMP");
  from_knob("device", "DEVICE");
  s.project = o.save_dir;
  // A fixed run name reused: the best checkpoint's path never changes.
  s.name = "train";
  s.exist_ok = true;
  from_knob("augment", "YOLO_AUGMENT");
  s.val = true;
  s.save = true;
  s.save_period = 10;
  s.verbose = true;
  s.seed = o.seed;
  s.overlap_mask = spec.polygon;
  // A box head skips this block and keeps the TrainSettings defaults for these four settings.
  if (spec.polygon) {
    s.mask_ratio = 2;
    from_knob("optimizer", "YOLO_OPTIMIZER");
    from_knob("mosaic", "YOLO_MOSAIC");
    from_knob("retina_masks", "YOLO_RETINA_MASKS");
  }
  return o;
}

std::string train_yolo_head(const YoloHead& spec, const std::vector<data::ImageRecord>& images,
                            const LogFn& log_fn_in) {
  // The default log prints; events go to the same place.
  const LogFn log_fn = log_fn_in ? log_fn_in : LogFn([](const std::string& s) { log_line({}, s); });
  YoloOptions o = read_yolo_options(spec);
  log_fn("\n" + kRule);
  log_fn(spec.title + o.model_size);
  log_fn(kRule);

  files::make_dirs(o.save_dir);
  // The dataset's folder is made by its export, never through a link.

  const std::vector<std::string> classes = data::get_labels_for_type(images, spec.head);
  log_fn("  Classes (" + std::to_string(classes.size()) + "): " + pytext::repr_texts(classes));

  log_fn("\n" + spec.dataset_line);
  data::CopiedImages copies;
  // Fills both the dataset setting and `copies`; the trainer below needs the two. The class list
  // passed here also goes to the warm start, so both get the same classes in the same order.
  o.train.data = data::xml_to_yolo(images, spec.head, classes, o.img_dir, o.data_dir, o.val_ratio, o.seed, &copies,
                                   o.run_dir);

  const std::string source = warm_start::init_yolo(spec.head, classes, o.model_size, spec.size_knob, o.save_dir, log_fn);

  log_fn("\n  Loading " + source + "...");
  const detector::YOLO model(source);
  detector::Trainer trainer(model, o.train);
  // The callback takes ownership of the copy records, so `copies` must not be used after this.
  trainer.copied_from = [copies = std::move(copies)](const std::string& path) {
    return data::copied_from(copies, path);
  };
  // Callbacks hold this object and log_fn by reference, so both must live until train() returns. A
  // fresh reporter per call starts with no epoch seen.
  detail::EpochReporter reporter{spec.head, log_fn, std::nullopt};
  using detector::TrainEvent;
  trainer.add_callback(TrainEvent::FitEpochEnd, [&reporter](detector::Trainer& t) { reporter(t); });
  // Ctrl-C is honoured at the detector's epoch boundaries (it has no batch hook).
  trainer.add_callback(TrainEvent::TrainEpochStart, [](detector::Trainer&) { check_interrupt(); });
  // Kept out of the reporter, whose catch would swallow an interrupt thrown as a std::exception.
  trainer.add_callback(TrainEvent::FitEpochEnd, [](detector::Trainer&) { check_interrupt(); });
  trainer.add_callback(TrainEvent::BatchSkipped,
                       [&log_fn](detector::Trainer&) { log_fn(detector::kOneSampleBatchSkipped); });

  log_fn("  Starting training \u2014 " + o.epochs_text + " epochs...");
  // Times train() alone, leaving out export and model loading; a steady clock ignores changes to
  // the system time.
  const auto t0 = std::chrono::steady_clock::now();
  trainer.train();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Must match the project folder and the run name "train" set in read_yolo_options.
  const std::string best = paths::join(o.save_dir, "train", "weights", "best.pt");

  // Fractions of a second are dropped: 3725.8 is formatted as 3725.
  log_fn("\n" + spec.done_line + pytext::timedelta_str(std::floor(elapsed)));
  log_fn("  Best model \u2192 " + best);
  return best;
}

}  // namespace orvane::orvane_bb
