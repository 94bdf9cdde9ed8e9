// The warm start's inner steps: base-bundle lookup, the record writers, the
// class-aware weight transfer and the YOLO helpers. Used by the head
// initialisers of this module and by its tests; not part of the interface
// other modules build on.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/value.h"
#include "orvane_infer/models/state_dict.h"

namespace orvane::detector {
class DetectionModelImpl;
}

namespace orvane::warm_start {

// ---- records and lookup ----------------------------------------------------------

// The heads in training order.
extern const std::vector<std::string> kHeads;
// Head -> bundle-relative checkpoint, in table order.
extern const std::vector<std::pair<std::string, std::string>> kSegRel;
extern const std::vector<std::pair<std::string, std::string>> kYoloRel;

// Reasons recorded when a base bundle holds the other kind of polygon model.
extern const char* const kSegAltReason;
extern const char* const kYoloAltReason;

// The table entry of `head`, or nullopt.
std::optional<std::string> rel_of(const std::vector<std::pair<std::string, std::string>>& table,
                                  const std::string& head);

void _write(const std::string& save_dir, const Value& rec);
std::string _rel(const std::string& path);
void _scratch(const std::string& head, const std::string& save_dir, const LogFn& log_fn,
              const std::string& reason, bool strict = true);

struct TensorCounts {
  int64_t transferred = 0;
  int64_t class_remapped = 0;
  int64_t reset = 0;
  std::optional<int64_t> class_reset = 0;  // absent counts as 0
  Dict to_dict() const;
};

void _started(const std::string& head, const std::string& save_dir, const LogFn& log_fn,
              const std::string& source, const std::string& architecture,
              const std::vector<std::string>& old_classes, const std::vector<std::string>& new_classes,
              const TensorCounts& tensors, const Dict& base = {});

std::optional<std::string> _locate(const std::string& head, const std::string& rel, const std::string& save_dir,
                                   const LogFn& log_fn, const std::optional<std::string>& alt_rel = std::nullopt,
                                   const std::string& alt_reason = "");

// The reason recorded for an ordinary error while a base checkpoint was read
// or carried over: "its checkpoint could not be used (<type>: <message>)",
// the type and message as the host shows them (a KeyError's key in quotes).
std::string unusable_reason(const std::exception& e);

// ---- class-aware transfer --------------------------------------------------------

// A network of one architecture built for n classes, without pretrained
// weights (only its shapes are read when transfer probes it).
using Builder = std::function<std::shared_ptr<torch::nn::Module>(int64_t n)>;

// Key -> sizes, in state-dict order.
using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;
Shapes _shapes(const torch::nn::Module& module);

struct ClassAxes {
  std::vector<std::pair<std::string, int64_t>> axes;  // key -> class axis, in state-dict order
  std::set<std::string> other;                        // follow the class count otherwise
};
ClassAxes _class_axes(const Builder& build);

// A base weight mapping; an undefined tensor stands for a stored value that
// is no tensor (an error only when the new network has that key).
using OldState = models::StateDict;
// The tensors of a stored weight mapping (TypeError when it is no mapping).
OldState old_state_of(const Value& mapping);

// Carries `old_state` (trained for `old_classes`) into `new_model` (built for
// `new_classes`): class rows moved by name, class-dependent tensors reset,
// everything else copied; Incompatible when shared layers differ.
TensorCounts transfer(torch::nn::Module& new_model, const OldState& old_state,
                      const std::vector<std::string>& old_classes, const std::vector<std::string>& new_classes,
                      const Builder& build);

// ---- YOLO helpers ----------------------------------------------------------------

// The stock-name stem rule: (family, scale letter, "-seg" or "") of a stem.
struct StockStem {
  std::string family;
  std::string scale;
  std::string seg;
};
std::optional<StockStem> match_stock_stem(const std::string& stem);

// A model of class `cls` built from the stock description named by `name`
// at nc classes; nullptr when `name` is no stock model name or the build fails.
std::shared_ptr<detector::DetectionModelImpl> _yolo_skeleton(const std::string& name, const std::string& cls,
                                                             int64_t nc);
// The stock name (without extension) of `like`'s family whose architecture
// equals `model`'s, trying the scales n, s, m, l, x; nullopt when none does.
std::optional<std::string> _guess_yolo_stock(const detector::DetectionModelImpl& model, const std::string& like,
                                             const std::string& cls, int64_t nc);
// The class names of a stored `names` value: a mapping's values by ascending
// id, a list's items, nothing for an empty or missing value.
std::vector<std::string> _yolo_class_names(const Value* names);
// "3.2M params".
std::string _mparams(const torch::nn::Module& model);

}  // namespace orvane::warm_start
