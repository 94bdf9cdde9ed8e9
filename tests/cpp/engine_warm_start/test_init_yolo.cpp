// Warm start of the YOLO heads: architecture check, initial checkpoint and
// record.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "common/errors.h"
#include "common/pytext.h"
#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/model.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_engine/warm_start/warm_start_detail.h"
#include "test_values.h"
#include "warm_test_util.h"
#include "weights/weights_file.h"

namespace {

namespace ws = orvane::warm_start;
namespace det = orvane::detector;
using orvane::Dict;
using orvane::Value;
using warm_test::exists;

// Path of the bbox checkpoint inside the base bundle. The log lines and the record quote it in
// this relative form.
constexpr const char* kBboxRel = "orvane_bb/train/weights/best.pt";

// Tests write a base with write_base and then call init, which returns what training should load:
// the configured name when the base is not used, or the path of a newly written initial checkpoint
// when it is.
class YoloWarm : public warm_test::WarmTest {
 protected:
  // A finished detector checkpoint of `stock` trained for `names` at `rel`.
  std::shared_ptr<det::DetectionModelImpl> write_base(const std::string& stock, const std::vector<std::string>& names,
                                                      const std::string& rel = kBboxRel, bool with_names = true,
                                                      double width = 0) {
    // The description is loaded afresh on each call, so the width edit below cannot reach a later
    // base.
    Value desc = det::load_description(stock + ".yaml");
    if (width > 0) {  // a customised architecture
      // The references point into `desc` itself, so the edit must come before build_model reads
      // it.
      Dict& scales = desc.as<Dict>().find("scales")->as<Dict>();
      scales.find("n")->as<orvane::List>().items[1] = Value(width);
    }
    auto m = det::build_model(desc, static_cast<int64_t>(names.size()));
    // Class ids are the positions in `names`: {"car", "person"} becomes 0 and 1, and those ids are
    // also the rows of the class outputs.
    for (size_t i = 0; i < names.size(); ++i) m->names[static_cast<int64_t>(i)] = names[i];
    det::CheckpointParts parts;
    // This is a raw pointer, so `m` must stay alive until make_checkpoint has run.
    parts.model = m.get();
    parts.train_args.set(Value("imgsz"), Value(64));
    parts.train_args.set(Value("task"), Value(m->task()));
    Value ck = det::make_checkpoint(parts);
    // Empties the names in the finished checkpoint only; the returned model keeps its own.
    if (!with_names) ck.as<Dict>().find("model")->as<Dict>().set(Value("names"), Value(Dict{}));
    det::save_checkpoint(ck, base(rel));
    // The caller gets the model at its original precision, for comparison with what the warm start
    // carried over.
    return m;
  }
  std::string init(const std::string& configured, const std::vector<std::string>& labels,
                   const std::string& head = "bbox") {
    // The setting name is passed in because the refusal reasons quote it. Every head other than
    // bbox gets the polygon setting, including the unknown head of the KeyError check.
    return ws::init_yolo(head, labels, configured,
                         head == "bbox" ? "YOLO_BBOX_MODEL_SIZE" : "YOLO_POLYGON_MODEL_SIZE", head_dir(), log);
  }
};

// Covers two situations that both return the configured name: no base bundle at all, which stays
// silent, and a bundle without this head, which leaves a record.
TEST_F(YoloWarm, NoBaseOrNoModelGivesTheConfiguredName) {
  no_base();
  EXPECT_EQ(init("yolov8s.pt", {"a"}), "yolov8s.pt");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(exists(head_dir()));

  // Undoes no_base() by pointing the setting at a directory that exists but holds no models.
  orvane::config::set("_BASE_BUNDLE_DIR", Value(base()));
  std::filesystem::create_directories(base());
  // Strict does not apply to a head the bundle simply lacks, so the call below must still return a
  // name and not throw.
  strict(true);
  EXPECT_EQ(init("yolov8s.pt", {"a"}), "yolov8s.pt");
  EXPECT_EQ(record_reason(), "the base bundle has no bbox model");
  EXPECT_THROW(init("yolov8s.pt", {"a"}, "tag"), orvane::KeyError);
}

TEST_F(YoloWarm, OtherScaleOfTheSameFamilyNamesItInTheHint) {
  // The base is the n scale and the run asks for s. Both are stock names, so the reason can say
  // which value of the setting would match.
  write_base("yolov8n", {"car", "person"});
  EXPECT_EQ(init("yolov8s.pt", {"car", "person"}), "yolov8s.pt");
  EXPECT_EQ(record_reason(), "the base bundle's bbox model is yolov8n but this run is configured for yolov8s.pt "
                      "(YOLO_BBOX_MODEL_SIZE) - set YOLO_BBOX_MODEL_SIZE=yolov8n.pt to warm-start it");
  // A refused base must leave no initial checkpoint behind.
  EXPECT_FALSE(exists(base("_warm_start/bbox_init.pt")));
  // A customised architecture matches no scale: no hint.
  write_base("yolov8n", {"car"}, kBboxRel, true, 0.125);
  EXPECT_EQ(init("yolov8n.pt", {"car"}), "yolov8n.pt");
  const std::string r = record_reason();
  // The middle of the reason holds a parameter count, so only its beginning and its end are
  // pinned.
  EXPECT_EQ(r.rfind("the base bundle's bbox model is a different architecture (", 0), 0u) << r;
  const std::string tail = "M params) but this run is configured for yolov8n.pt (YOLO_BBOX_MODEL_SIZE)";
  // Without this guard a shorter reason would wrap the unsigned subtraction below, and substr
  // would throw instead of reporting a failed check.
  ASSERT_GT(r.size(), tail.size());
  EXPECT_EQ(r.substr(r.size() - tail.size()), tail) << r;
}

// Both lists hold person at id 1, while car at id 0 is replaced by bus. One class in common is
// enough for class_weights_carried to be true.
TEST_F(YoloWarm, SameArchitectureWritesTheInitialCheckpoint) {
  auto base_model = write_base("yolov8n", {"car", "person"});
  // The folder and the capitals do not prevent the match with yolov8n; the log line then shows the
  // bare name as configured.
  const std::string got = init("models/YOLOV8N.pt", {"bus", "person"});
  EXPECT_EQ(got, base("_warm_start/bbox_init.pt"));
  EXPECT_EQ(lines.at(0), "  Warm start   : bbox <- base bundle orvane_bb/train/weights/best.pt (YOLOV8N)");
  const std::string rec = record_text();
  EXPECT_NE(rec.find("\"class_weights_carried\": true"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("base_checkpoint"), std::string::npos);

  const Value ck = orvane::weights::load(got);
  // Compares the whole key list in order, so an added, missing or moved key fails.
  EXPECT_EQ(test_values::keys(ck), (std::vector<std::string>{"date", "version", "epoch", "best_fitness", "model", "ema",
                                                              "updates", "optimizer", "train_args"}));
  const Dict& c = ck.as<Dict>();
  EXPECT_EQ(c.find("epoch")->as<int64_t>(), -1);
  EXPECT_TRUE(c.find("ema")->is_none());
  const Dict& model = c.find("model")->as<Dict>();
  // The stored names are those of the run, not of the base, because the class rows have already
  // been put in the run's order.
  EXPECT_EQ(orvane::pytext::repr(*model.find("names")), "{0: 'bus', 1: 'person'}");
  // Tensors are stored in half precision, except integer ones, which must keep Int64. None may ask
  // for gradients.
  for (const auto& [k, t] : model.find("state_dict")->as<Dict>().items) {
    const auto& tv = t.as<orvane::TensorValue>();
    if (tv.dtype() != orvane::DType::Int64) {
      EXPECT_EQ(tv.dtype(), orvane::DType::Float16) << k.as<std::string>();
    }
    EXPECT_FALSE(tv.requires_grad);
  }
  // The detector loads it and "person" kept its class row.
  const det::LoadedCheckpoint loaded = det::load_checkpoint(got);
  auto tensor = [](torch::nn::Module& m, const std::string& key) {
    for (const auto& [k, t] : orvane::models::state_dict(m)) {
      if (k == key) return t;
    }
    return at::Tensor();
  };
  const at::Tensor was = tensor(*base_model, "model.22.cv3.0.2.bias");
  const at::Tensor now = tensor(*loaded.model, "model.22.cv3.0.2.bias");
  // Stops here when the key is missing from either model, since indexing an undefined tensor would
  // throw.
  ASSERT_TRUE(was.defined() && now.defined());
  // Person is row 1 on both sides. The base value goes through half and back to float because the
  // file stores Float16, and that rounding would make a direct comparison fail.
  EXPECT_TRUE(now[1].equal(was[1].to(at::kHalf).to(at::kFloat)));
}

TEST_F(YoloWarm, CustomNamesSkipTheCheckAndNamelessBasesAreRefused) {
  write_base("yolov8n", {"car"});
  // This name matches no stock architecture, so there is nothing to compare the base with. It is
  // accepted and described in the log by its type and parameter count.
  init("my_detector.pt", {"car"});
  EXPECT_EQ(lines.at(0).rfind("  Warm start   : bbox <- base bundle orvane_bb/train/weights/best.pt (DetectionModel, ", 0), 0u)
      << lines.at(0);
  EXPECT_NE(lines.at(0).find("M params)"), std::string::npos);

  // Replaces the base at the same path. Without names no output row can be tied to a class, so the
  // base is refused even though its architecture matches.
  write_base("yolov8n", {"car"}, kBboxRel, /*with_names=*/false);
  EXPECT_EQ(init("yolov8n.pt", {"car"}), "yolov8n.pt");
  EXPECT_EQ(record_reason(), "its checkpoint could not be used (ValueError: the base model's checkpoint names no classes, "
                      "so its class outputs cannot be matched)");
}

TEST_F(YoloWarm, PolygonWithOnlyTheSegmentationKind) {
  // Only the existence of this other polygon file counts here, so any content will do.
  warm_test::write_file(base("orvane_polygon/best_polygon_seg.pt"), "x");
  EXPECT_EQ(init("yolov8n-seg.pt", {"a"}, "polygon"), "yolov8n-seg.pt");
  EXPECT_EQ(record_reason(), ws::kYoloAltReason);
  // Unlike a head that is missing altogether, a bundle holding only the other polygon kind is an
  // error under strict.
  strict(true);
  EXPECT_THROW(init("yolov8n-seg.pt", {"a"}, "polygon"), orvane::RuntimeError);
}

// The ids go in as 2, 0, 1 and the expected result is a, b, c, so the names must come out sorted
// by id and not in insertion order.
TEST(YoloNames, ClassNamesFromMappingsAndSequences) {
  Dict d;
  d.set(Value(2), Value("c"));
  d.set(Value(0), Value("a"));
  d.set(Value(1), Value("b"));
  Dict bad_key;
  bad_key.set(Value("0"), Value("a"));
  struct Case {
    const char* what;
    Value names;
    std::vector<std::string> want;
    std::string error;  // TypeError text, when refused
  };
  // A list entry that is no text is turned into one, so 7 gives "7", whereas the segmentation
  // heads refuse such a name. None and an empty list both mean no names and are not errors.
  const std::vector<Case> cases = {
      {"mapping by id", Value(d), {"a", "b", "c"}, ""},
      {"list", Value(orvane::List{{Value("x"), Value(7)}}), {"x", "7"}, ""},
      {"tuple", Value(orvane::Tuple{{Value("x"), Value("y")}}), {"x", "y"}, ""},
      {"empty list", Value(orvane::List{}), {}, ""},
      {"None", Value(), {}, ""},
      {"text", Value("car"), {}, "class names must be a dict or a list, not str"},
      {"number", Value(3), {}, "class names must be a dict or a list, not int"},
      {"mapping by text", Value(bad_key), {}, "class ids must be integers, found '0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      EXPECT_EQ(ws::_yolo_class_names(&c.names), c.want);
      continue;
    }
    try {
      ws::_yolo_class_names(&c.names);
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test at once.
      ADD_FAILURE() << "no error";
    } catch (const orvane::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A null pointer, as from a lookup that found nothing, counts as no names, just like None.
  EXPECT_TRUE(ws::_yolo_class_names(nullptr).empty());
}

}  // namespace
