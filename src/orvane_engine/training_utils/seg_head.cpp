/*
 * Turns a head's fixed names and its configuration values into one call of train_seg_model. The
 * class list is settled first, so a head without classes fails before its other settings are read.
 * The settings then land in a SegHeadOptions, whose loop part is passed on with two closures that
 * build the datasets and the starting network. Those closures refer back to the same options
 * object, which stays in place on the stack until training returns.
 */
#include "orvane_engine/training_utils/seg_head.h"

#include "common/errors.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::training_utils {

std::vector<std::string> seg_head_classes(const SegHeadSpec& spec,
                                          const std::optional<std::vector<std::string>>& classes) {
  if (classes && !classes->empty()) return *classes;
  const std::string knob = spec.prefix + "_CLASSES";
  // A knob that is not truthy, or whose list comes out empty, falls through to the error.
  if (config::get(knob).truthy()) {
    auto from_knob = config::get_strs(knob);
    if (!from_knob.empty()) return from_knob;
  }
  throw RuntimeError("No " + spec.head_key + " classes \xE2\x80\x94 pass classes=... or set cfg." + knob + ".");
}

SegHeadOptions read_seg_head_options(const SegHeadSpec& spec, std::vector<std::string> classes, const LogFn& log_fn) {
  const std::string& p = spec.prefix;
  SegHeadOptions o;
  SegTrainArgs& a = o.loop;
  a.input_size = config::get_int(p + "_INPUT_SIZE");
  o.extra = spec.extra_knob.empty() ? 0 : static_cast<int>(config::get_int(spec.extra_knob));
  a.ann_key = spec.ann_key;
  a.classes = std::move(classes);
  a.save_dir = config::get_str(spec.save_dir_knob);
  a.log_fn = log_fn;
  a.title = spec.title;
  a.name = spec.name;
  a.device_pref = config::get_str("DEVICE");
  a.backbone = config::get_str(p + "_BACKBONE");
  a.pretrained = config::get_bool(p + "_PRETRAINED");
  a.epochs = config::get_int(p + "_EPOCHS");
  a.batch_size = config::get_int(p + "_BATCH_SIZE");
  a.lr = config::get_float(p + "_LR");
  a.weight_decay = config::get_float(p + "_WEIGHT_DECAY");
  a.warmup_iters = config::get_int(p + "_WARMUP_ITERS");
  a.bce_w = config::get_float(p + "_BCE_WEIGHT");
  a.dice_w = config::get_float(p + "_DICE_WEIGHT");
  a.save_every = config::get_int(p + "_CHECKPOINT_EVERY");
  a.val_thresh = config::get_float(p + "_THRESH");
  a.num_workers = config::get_int("NUM_WORKERS");
  // The same number reaches the datasets through o.extra and the best checkpoint through this
  // dict, so the two agree.
  if (!spec.extra_config_key.empty()) a.ckpt_config_extra.set(spec.extra_config_key, static_cast<int64_t>(o.extra));
  a.best_name = spec.best_name;
  a.sidecar_name = spec.sidecar_name;
  a.csv_name = spec.csv_name;
  a.periodic_prefix = spec.periodic_prefix;
  a.seed = config::get_int("RANDOM_SEED");
  a.val_ratio = config::get_float("VAL_RATIO");
  a.head_key = spec.head_key;
  o.img_dir = config::get_str("IMG_DIR");
  return o;
}

std::string train_seg_head(const SegHeadSpec& spec, const SegHeadDataset& make_dataset,
                           const std::vector<data::ImageRecord>& images, const LogFn& log_fn,
                           const std::optional<std::vector<std::string>>& classes) {
  SegHeadOptions o = read_seg_head_options(spec, seg_head_classes(spec, classes), log_fn);
  SegTrainArgs& args = o.loop;
  // Captures o by reference although the closure is stored inside o: copying or moving the options
  // after this point would leave it reading the old object.
  args.make_dataset = [&make_dataset, &o](const std::vector<const data::ImageRecord*>& imgs, bool augment) {
    return make_dataset(imgs, o.img_dir, static_cast<int>(o.loop.input_size), o.loop.classes, o.extra, augment);
  };
  args.init_model = [&args] {
    return warm_start::init_seg(args.head_key, args.backbone, args.classes, args.pretrained, args.save_dir, args.log_fn);
  };
  return train_seg_model(images, args);
}

}  // namespace orvane::training_utils
