// Warm start of the YOLO heads: the base bundle's detector rebuilt for this
// run's classes, weights carried over by class name, and written as an
// initial checkpoint that the detector trainer fine-tunes from.
#include <ATen/ATen.h>

#include <filesystem>
#include <map>
#include <regex>

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_sequence.h"
#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/logger.h"
#include "detector/model.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_engine/warm_start/warm_start_detail.h"

namespace orvane::warm_start {

namespace fs = std::filesystem;

namespace {

using detector::DetectionModelImpl;

// Model building prints information lines (the class count override) that
// mean nothing for throwaway probes.
using QuietDetector = detector::LoggerLevelGuard;
constexpr auto kQuiet = detector::LogLevel::Warning;

// Drops the directories and the last extension: "weights/yolo11n.pt" gives "yolo11n".
std::string stem_of(const std::string& name) { return fs::path(name).filename().stem().string(); }

// Compared as maps, so the order in which two networks list their tensors does not matter; the
// keys and sizes must all agree.
bool same_shapes(const Shapes& a, const Shapes& b) {
  return std::map<std::string, std::vector<int64_t>>(a.begin(), a.end()) ==
         std::map<std::string, std::vector<int64_t>>(b.begin(), b.end());
}

// The stored model record training resumes from: the EMA when present, else the model.
const Value& base_record(const Value& ckpt) {
  const Dict& c = ckpt.as<Dict>();
  const Value* ema = c.find("ema");
  // The truthy test lets a stored but empty "ema" entry, such as None, fall through to the model.
  if (ema && ema->truthy()) return *ema;
  return *c.find("model");
}

// Writes the network as <head>_init.pt in the "_warm_start" folder of the unpacked base bundle and
// returns that path, which init_yolo hands on as the model to train from. The name depends on the
// head alone, so another call for the same head and bundle uses the same path.
std::string save_yolo_init(const detector::LoadedCheckpoint& base, DetectionModelImpl& model,
                           const std::string& head) {
  const std::string folder = paths::join(base_dir(), "_warm_start");
  files::make_dirs(folder);
  const std::string path = paths::join(folder, head + "_init.pt");
  for (auto& p : model.parameters()) p.set_requires_grad(false);

  detector::CheckpointParts parts;
  parts.model = &model;  // epoch -1, no best fitness, EMA, updates or optimizer
  parts.half = true;
  parts.train_args = base.train_args;
  Value ck = detector::make_checkpoint(parts);
  // The version entry is the base checkpoint's own, or None when it has none, whatever
  // make_checkpoint put there.
  const Value* version = base.checkpoint.as<Dict>().find("version");
  ck.as<Dict>().set(Value("version"), version ? *version : Value());
  detector::save_checkpoint(ck, path);
  return path;
}

}  // namespace

// The whole stem must match: "yolo11n-seg" splits into "yolo11", "n" and "-seg", "yolov8x" into
// "yolov8", "x" and an empty suffix, while "best" gives nothing. Case is ignored in matching, but
// the pieces keep the case they were written in.
std::optional<StockStem> match_stock_stem(const std::string& stem) {
  static const std::regex re(R"(^(yolo(?:v\d+|\d+))([nsmlx])(-seg)?$)", std::regex::icase);
  std::smatch m;
  if (!std::regex_match(stem, m, re)) return std::nullopt;
  return StockStem{m[1].str(), m[2].str(), m[3].matched ? m[3].str() : ""};
}

// Builds the stock architecture that a model name stands for, from its description and without
// reading a weight file. Null means there is nothing to compare with (a custom name, another
// extension, a failed build), not that the architectures differ; init_yolo then accepts the base
// model's architecture as it is.
std::shared_ptr<DetectionModelImpl> _yolo_skeleton(const std::string& name, const std::string& cls, int64_t nc) {
  const fs::path base = fs::path(name).filename();
  const std::string stem = base.stem().string();
  const std::string ext = pytext::lower(base.extension().string());
  if (!match_stock_stem(stem)) return nullptr;
  if (!(ext.empty() || ext == ".pt" || ext == ".yaml" || ext == ".yml")) return nullptr;
  try {
    QuietDetector quiet(kQuiet);
    Value desc;
    try {
      desc = detector::load_description(stem + ".yaml");
    } catch (const FileNotFoundError&) {
      // The stock descriptions are stored under lower-case names.
      desc = detector::load_description(pytext::lower(stem) + ".yaml");
    }
    return detector::build_model(cls, desc, nc, false);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Finds which stock size a network is by building the five scales in the family of `like` and
// comparing shapes. For "yolo11s.pt" it tries yolo11n, yolo11s, yolo11m, yolo11l and yolo11x. `nc`
// must be the class count `model` was built for, or the class outputs would spoil every match.
std::optional<std::string> _guess_yolo_stock(const DetectionModelImpl& model, const std::string& like,
                                             const std::string& cls, int64_t nc) {
  const auto m = match_stock_stem(stem_of(like));
  if (!m) return std::nullopt;
  const Shapes want = _shapes(model);
  for (const char* scale : {"n", "s", "m", "l", "x"}) {
    const std::string candidate = m->family + scale + m->seg;
    auto sk = _yolo_skeleton(candidate + ".pt", cls, nc);
    if (sk && same_shapes(_shapes(*sk), want)) return candidate;
  }
  return std::nullopt;
}

// Class names in id order, so that a name's position can serve as its class index in the transfer:
// {1: "dog", 0: "cat"} gives cat, dog. Missing or empty names give an empty list, which init_yolo
// refuses.
std::vector<std::string> _yolo_class_names(const Value* names) {
  std::vector<std::string> out;
  if (!names || !names->truthy()) return out;
  if (const Dict* d = names->get_if<Dict>()) {
    std::vector<std::pair<int64_t, std::string>> byid;
    for (const auto& [k, v] : d->items) {
      if (!k.is<int64_t>()) throw TypeError("class ids must be integers, found " + pytext::repr(k));
      byid.emplace_back(k.as<int64_t>(), pytext::str(v));
    }
    std::stable_sort(byid.begin(), byid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [id, n] : byid) out.push_back(std::move(n));
    return out;
  }
  for (const auto& v : require_sequence(*names, "class names must be a dict or a list, not "))
    out.push_back(pytext::str(v));
  return out;
}

std::string _mparams(const torch::nn::Module& model) { return detector::params_text(models::count_parameters(model)); }

// Returns the path of the initial checkpoint, or `default_model` when there is no base model or it
// can't be used. Under BASE_BUNDLE_STRICT, _scratch may throw instead of letting the fallback
// happen.
std::string init_yolo(const std::string& head, const std::vector<std::string>& label_names,
                      const std::string& default_model, const std::string& knob, const std::string& save_dir,
                      const LogFn& log_fn) {
  const auto rel = rel_of(kYoloRel, head);
  if (!rel) throw KeyError(head);
  const auto path = _locate(head, *rel, save_dir, log_fn, rel_of(kSegRel, head), kYoloAltReason);
  if (!path) return default_model;

  const std::vector<std::string> labels = label_names;
  const auto nc = static_cast<int64_t>(labels.size());
  // Declared outside the try block because _started needs them after it.
  std::vector<std::string> old_classes;
  std::string architecture;
  std::string init_path;
  TensorCounts counts;
  try {
    // Data-only reader: a base bundle need not be signed, so a checkpoint
    // holding pickled code is refused rather than run.
    const detector::LoadedCheckpoint base = detector::load_checkpoint(*path);
    const std::shared_ptr<DetectionModelImpl> base_model = base.model;
    const std::string cls = base_model->class_name();
    const Dict& rec = base_record(base.checkpoint).as<Dict>();
    old_classes = _yolo_class_names(rec.find("names"));
    if (old_classes.empty())
      throw ValueError("the base model's checkpoint names no classes, so its class outputs cannot be matched");
    // The transfer builds the architecture for the old class count: it must
    // be the count the stored head has.
    if (static_cast<int64_t>(old_classes.size()) != base_model->nc())
      throw ValueError("the base model's checkpoint names " + std::to_string(old_classes.size()) +
                       " classes, but its head stores " + std::to_string(base_model->nc()));
    // The new network follows the base model's own description, not `default_model`, which serves
    // only for the comparison below.
    const Value yaml = base_model->yaml();
    Builder build = [&](int64_t n) -> std::shared_ptr<torch::nn::Module> {
      QuietDetector quiet(kQuiet);
      return detector::build_model(cls, yaml, n, false);
    };
    std::shared_ptr<DetectionModelImpl> net;
    {
      QuietDetector quiet(kQuiet);
      net = detector::build_model(cls, yaml, nc, false);
    }
    // Both sides are built for `nc` classes, so a difference in shapes is one of architecture and
    // not of class count. Training a network other than the configured one is refused, with the
    // matching stock name as a hint when one is found.
    if (auto skeleton = _yolo_skeleton(default_model, cls, nc)) {
      if (!same_shapes(_shapes(*skeleton), _shapes(*net))) {
        const auto guess = _guess_yolo_stock(*net, default_model, cls, nc);
        const std::string what = guess ? *guess : "a different architecture (" + _mparams(*net) + ")";
        const std::string hint = guess ? " - set " + knob + "=" + *guess + ".pt to warm-start it" : "";
        throw Incompatible("the base bundle's " + head + " model is " + what + " but this run is configured for " +
                           default_model + " (" + knob + ")" + hint);
      }
      architecture = stem_of(default_model);
    } else {
      architecture = cls + ", " + _mparams(*net);
    }
    counts = transfer(*net, models::state_dict(*base_model), old_classes, labels, build);
    // Index i must name the class whose weights the transfer put at position i, so the names are
    // rebuilt from the same `labels` list.
    net->names.clear();
    for (int64_t i = 0; i < nc; ++i) net->names[i] = labels[static_cast<size_t>(i)];
    // Still inside the try block: a failed save also falls back to the default model.
    init_path = save_yolo_init(base, *net, head);
  } catch (const Incompatible& e) {
    // An Incompatible already carries a full reason; the handler below has to wrap other errors
    // with their type.
    _scratch(head, save_dir, log_fn, e.what());
    return default_model;
  } catch (const std::exception& e) {
    _scratch(head, save_dir, log_fn, unusable_reason(e));
    return default_model;
  }
  // Reached only once the checkpoint is written, so a record of success never points at a failed
  // transfer.
  _started(head, save_dir, log_fn, _rel(*path), architecture, old_classes, labels, counts);
  return init_path;
}

}  // namespace orvane::warm_start
