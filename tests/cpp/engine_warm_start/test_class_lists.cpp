// A base bundle's class list is checked against the classifier its
// checkpoint stores before the transfer builds anything for the base's class
// count: a list of another length starts the head fresh, with what each holds
// as the reason.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/model.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "warm_test_util.h"

namespace {

namespace ws = orvane::warm_start;
namespace det = orvane::detector;
using orvane::Dict;
using orvane::List;
using orvane::TensorValue;
using orvane::Value;

// Turns plain strings into a list value, in the order given, as class and tag names are stored in
// a checkpoint.
Value texts(const std::vector<std::string>& xs) {
  List l;
  for (const auto& x : xs) l.items.emplace_back(x);
  return Value(std::move(l));
}

// A float tensor of zeros of `shape` (the rows are all a check reads).
Value zeros(std::vector<int64_t> shape) {
  auto s = std::make_shared<orvane::Storage>();
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  // Four bytes per element, the size of a 32-bit float.
  s->bytes.assign(static_cast<size_t>(n) * 4, '\0');
  TensorValue t;
  t.storage = std::move(s);
  t.shape = shape;
  t.stride.assign(shape.size(), 1);
  // Fills the strides from the last dimension backwards, counted in elements: shape {2, 270, 1, 1}
  // gives {270, 1, 1, 1}. With one dimension or none the loop body does not run.
  for (size_t d = shape.size(); d-- > 1;) t.stride[d - 1] = t.stride[d] * shape[d];
  return Value(std::move(t));
}

// Wraps a single tensor as a state dict, enough for a check that looks up the classifier's weight
// by name.
Value one_key(const char* key, Value tensor) {
  Dict d;
  d.set(Value(key), std::move(tensor));
  return Value(std::move(d));
}

class ClassListWarm : public warm_test::WarmTest {};

// In each case the requested names match the classifier's 2 rows, so the mismatch lies within the
// base itself, between its own list and its own weights.
TEST_F(ClassListWarm, SegmentationAndTagListsPastTheirRows) {
  const std::string seg = base("orvane_keypoint/best_seg.pt");
  const std::string tag = base("orvane_tag/best.pt");
  const std::string sidecar = base("orvane_tag/tag_names.json");
  // make writes the base and init runs the transfer on it, so they must be called in this order.
  // The lambdas hold references to the locals above, which outlive the loop.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> init;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"keypoint classes past the classifier's rows",
       [&] {
         Dict cfg;
         cfg.set(Value("backbone"), Value("hrnet_w18"));
         cfg.set(Value("classes"), texts({"a", "b", "c"}));
         cfg.set(Value("input_size"), Value(64));
         Dict ck;
         ck.set(Value("config"), Value(std::move(cfg)));
         ck.set(Value("state_dict"), one_key("classifier.weight", zeros({2, 270, 1, 1})));
         save_base("orvane_keypoint/best_seg.pt", Value(std::move(ck)));
       },
       [&] { ws::init_seg("keypoint", "hrnet_w18", {"a", "b"}, false, head_dir(), log); },
       "its checkpoint could not be used (RuntimeError: segmentation checkpoint " + seg +
           " lists 3 classes, but its classifier stores 2 rows (classifier.weight))"},
      {"tag names in the checkpoint past the rows",
       [&] {
         // The names lie inside the checkpoint here, so the reason gives the same path twice, once
         // for the names and once for the classifier.
         Dict ck;
         ck.set(Value("model_state_dict"), one_key("head.4.weight", zeros({2, 1280})));
         ck.set(Value("tag_names"), texts({"a", "b", "c"}));
         save_base("orvane_tag/best.pt", Value(std::move(ck)));
       },
       [&] { ws::init_tag({"a", "b"}, false, head_dir(), log); },
       "its checkpoint could not be used (RuntimeError: tag names file " + tag +
           " (tag_names) lists 3 names, but the tag classifier in " + tag + " stores 2 rows (head.4.weight))"},
      {"tag names of the sidecar short of the rows",
       [&] {
         // Replaces the checkpoint of the case before with one that has no tag_names, so the names
         // must come from the sidecar. One name for 2 rows shows that a list too short is refused
         // like one too long.
         save_base("orvane_tag/best.pt", one_key("head.4.weight", zeros({2, 1280})));
         warm_test::write_file(sidecar, "[\"a\"]");
       },
       [&] { ws::init_tag({"a", "b"}, false, head_dir(), log); },
       "its checkpoint could not be used (RuntimeError: tag names file " + sidecar +
           " lists 1 names, but the tag classifier in " + tag + " stores 2 rows (head.4.weight))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    c.init();
    // The full text is compared, so the reason must give both counts, the files and the weight
    // that was measured.
    EXPECT_EQ(record_reason(), c.reason);
  }
}

TEST_F(ClassListWarm, DetectorNamesPastItsHead) {
  // A detector of 2 classes whose record names 3.
  auto m = det::build_model(det::load_description("yolov8n.yaml"), int64_t{2});
  det::CheckpointParts parts;
  // A plain pointer: m keeps ownership and must stay alive until make_checkpoint has run.
  parts.model = m.get();
  parts.train_args.set(Value("imgsz"), Value(64));
  parts.train_args.set(Value("task"), Value("detect"));
  Value ck = det::make_checkpoint(parts);
  Dict names;
  // Builds the mapping 0: "a", 1: "b", 2: "c", one entry more than the head has classes.
  for (int64_t i = 0; i < 3; ++i) names.set(Value(i), Value(std::string(1, static_cast<char>('a' + i))));
  // The names are replaced in the finished checkpoint, after the model was built for 2 classes, so
  // only the record disagrees and the weights stay as they were.
  ck.as<Dict>().find("model")->as<Dict>().set(Value("names"), Value(std::move(names)));
  det::save_checkpoint(ck, base("orvane_bb/train/weights/best.pt"));
  // The refusal does not throw: the call returns the stock weights it was given, and training
  // would start from those instead of the base.
  EXPECT_EQ(ws::init_yolo("bbox", {"a", "b"}, "yolov8n.pt", "YOLO_BBOX_MODEL_SIZE", head_dir(), log), "yolov8n.pt");
  EXPECT_EQ(record_reason(), "its checkpoint could not be used (ValueError: the base model's checkpoint names 3 "
                             "classes, but its head stores 2)");
}

}  // namespace
