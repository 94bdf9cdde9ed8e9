// Warm start of the segmentation and tag heads from base checkpoints.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "common/errors.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_engine/warm_start/warm_start_detail.h"
#include "warm_test_util.h"
#include "weights/weights_file.h"

namespace {

namespace ws = orvane::warm_start;
namespace models = orvane::models;
using orvane::Dict;
using orvane::List;
using orvane::Value;
using warm_test::exists;
using warm_test::write_file;

// Builds the weight mapping a checkpoint stores, one entry per state_dict tensor, set in the order
// state_dict yields them. detach() drops the autograd link, and contiguous() copies a tensor only
// when its layout is strided.
Value weights_value(torch::nn::Module& m) {
  Dict d;
  d.ordered_dict = true;
  for (const auto& [k, t] : models::state_dict(m)) d.set(Value(k), Value(orvane::weights::from_torch(t.detach().contiguous())));
  return Value(std::move(d));
}

Value text_list(const std::vector<std::string>& xs) {
  List l;
  for (const auto& x : xs) l.items.emplace_back(x);
  return Value(std::move(l));
}

// Finds a tensor by its full state_dict key. An unknown key gives an undefined tensor, on which
// equal() or indexing throws, so a misspelt key fails the test instead of passing unnoticed.
at::Tensor tensor_of(torch::nn::Module& m, const std::string& key) {
  for (const auto& [k, t] : models::state_dict(m))
    if (k == key) return t;
  return {};
}

// Tests write a base checkpoint with write_seg, call init_seg for the same head, then compare the
// returned network row by row with the one write_seg handed back.
class SegWarm : public warm_test::WarmTest {
 protected:
  // A keypoint checkpoint of a network trained for `classes`; its config
  // stores them as a list, or as `stored_classes` when given.
  models::HRNetSegModel write_seg(const std::vector<std::string>& classes, const Value& backbone = Value("hrnet_w18"),
                                  bool with_classes = true, const Value* stored_classes = nullptr) {
    // The network is built as hrnet_w18 whatever `backbone` says. That argument only changes the
    // stored config, so a test can make the config disagree with the weights.
    models::HRNetSegModel net("hrnet_w18", static_cast<int64_t>(classes.size()), false);
    Dict cfg;
    // A none value leaves the key out altogether, which is how the "no backbone" case gets a
    // config without one.
    if (!backbone.is_none()) cfg.set(Value("backbone"), backbone);
    // The count follows `classes` even when `stored_classes` replaces the list, so an override
    // changes only the form of the names.
    cfg.set(Value("num_classes"), Value(static_cast<int64_t>(classes.size())));
    if (with_classes) cfg.set(Value("classes"), stored_classes ? *stored_classes : text_list(classes));
    cfg.set(Value("input_size"), Value(64));
    Dict ck;
    ck.set(Value("state_dict"), weights_value(*net));
    ck.set(Value("config"), Value(std::move(cfg)));
    // These two values come back in the record's base_checkpoint section, the score under the name
    // mIoU and cut to four decimals.
    ck.set(Value("best_miou"), Value(0.61235));
    ck.set(Value("epoch"), Value(3));
    save_base("orvane_keypoint/best_seg.pt", Value(std::move(ck)));
    return net;
  }
};

// With no base bundle set, the head is built at the run's class count and leaves no trace: no log
// line and no head directory.
TEST_F(SegWarm, WithoutBaseBundleFreshAndUnrecorded) {
  no_base();
  auto net = ws::init_seg("keypoint", "hrnet_w18", {"a", "b"}, false, head_dir(), log);
  EXPECT_EQ(net->classifier->weight.size(0), 2);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(exists(head_dir()));
  // The head name is checked even when there is no base bundle, so a head that is not a
  // segmentation head raises KeyError instead of getting a fresh network.
  EXPECT_THROW(ws::init_seg("bbox", "hrnet_w18", {"a"}, false, head_dir(), log), orvane::KeyError);
}

// The base rows are cat 0 and dog 1; the run wants dog 0, bird 1 and cat 2. New row 0 must
// therefore equal base row 1 and new row 2 base row 0, while bird has no base row to take.
TEST_F(SegWarm, CarriesClassesByNameAndRecordsTheBase) {
  auto base_net = write_seg({"cat", "dog"});
  auto net = ws::init_seg("keypoint", "hrnet_w18", {"dog", "bird", "cat"}, true, head_dir(), log);
  ASSERT_EQ(net->classifier->weight.size(0), 3);
  EXPECT_TRUE(net->classifier->weight[0].equal(base_net->classifier->weight[1]));
  EXPECT_TRUE(net->classifier->weight[2].equal(base_net->classifier->weight[0]));
  // This layer's shape does not depend on the class count, so it is copied whole.
  EXPECT_TRUE(tensor_of(*net, "fuse.0.weight").equal(tensor_of(*base_net, "fuse.0.weight")));
  const std::string rec = record_text();
  // Searching for neighbouring keys as one text also pins their order and the indentation of the
  // file.
  EXPECT_NE(rec.find("\"source\": \"orvane_keypoint/best_seg.pt\",\n  \"architecture\": \"hrnet_w18\""), std::string::npos);
  EXPECT_NE(rec.find("\"class_remapped\": 2,\n    \"reset\": 0,\n    \"class_reset\": 0"), std::string::npos) << rec;
  // 0.61235 lies just below the half as a double.
  EXPECT_NE(rec.find("\"base_checkpoint\": {\n    \"epoch\": 3,\n    \"mIoU\": 0.6123\n  }"), std::string::npos) << rec;
  // The lines are the heading, the classes and the tensor counts. A NOTE would make a fourth, so
  // the count also shows that none was logged.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  Warm start   : keypoint <- base bundle orvane_keypoint/best_seg.pt (hrnet_w18)");
  EXPECT_EQ(lines[1], "    classes    : kept 2, added ['bird'] (fresh class weights) - matched by name");
}

// Only dog is wanted, and it sits in base row 1, so the single new row must come from there and
// not from row 0.
TEST_F(SegWarm, ClassesStoredAsATupleCarryOverLikeAList) {
  const Value stored(orvane::Tuple{{Value("cat"), Value("dog")}});
  auto base_net = write_seg({"cat", "dog"}, Value("hrnet_w18"), true, &stored);
  auto net = ws::init_seg("keypoint", "hrnet_w18", {"dog"}, true, head_dir(), log);
  ASSERT_EQ(net->classifier->weight.size(0), 1);
  EXPECT_TRUE(net->classifier->weight[0].equal(base_net->classifier->weight[1]));
  EXPECT_EQ(lines.at(1), "    classes    : kept 1, dropped ['cat'] - matched by name");
}

// Each case replaces the base checkpoint at the same path and expects a fresh network, a recorded
// reason and one log line. The case order matters: the strict check after the loop reuses the file
// the last case wrote.
TEST_F(SegWarm, UnusableCheckpointsStartFreshWithTheirReason) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;
  };
  // The case with two faults fixes the order of the checks: it lacks the classes and names another
  // backbone, yet the reason is the missing key, so the classes are read before the backbones are
  // compared.
  const std::vector<Case> cases = {
      {"bare weight mapping",
       [&] {
         // The weights themselves are usable here, but without a config there is nothing that
         // names their classes.
         models::HRNetSegModel net("hrnet_w18", 1, false);
         save_base("orvane_keypoint/best_seg.pt", weights_value(*net));
       },
       "its checkpoint could not be used (KeyError: 'config')"},
      {"checkpoint not a mapping", [&] { save_base("orvane_keypoint/best_seg.pt", Value(List{})); },
       "its checkpoint could not be used (TypeError: 'list' object is not subscriptable)"},
      {"no classes, other backbone", [&] { write_seg({"a"}, Value("hrnet_w32"), false); },
       "its checkpoint could not be used (KeyError: 'classes')"},
      {"no backbone", [&] { write_seg({"a"}, Value()); },
       "the base bundle's keypoint model is None but this run is configured for hrnet_w18"},
      {"classes as one text",
       [&] {
         // A one-letter text has the same length as the one-class list it replaces, so only a
         // check of the type can tell them apart.
         const Value text("a");
         write_seg({"a"}, Value("hrnet_w18"), true, &text);
       },
       "its checkpoint could not be used (TypeError: class names must be a list, not str)"},
      {"a class name not a text",
       [&] {
         // The list has two entries for two classes, so its length is right and only the type of
         // the second entry can be refused.
         const Value mixed(List{{Value("a"), Value(2)}});
         write_seg({"a", "b"}, Value("hrnet_w18"), true, &mixed);
       },
       "its checkpoint could not be used (TypeError: class names must be texts, found int)"},
      {"not a weight file", [&] { write_file(base("orvane_keypoint/best_seg.pt"), "garbage"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    c.make();
    auto net = ws::init_seg("keypoint", "hrnet_w18", {"a", "b"}, false, head_dir(), log);
    EXPECT_EQ(net->classifier->weight.size(0), 2);
    const std::string reason = record_reason();
    // An empty reason marks the case whose full message is not pinned. rfind(text, 0) matches at
    // position 0 only, which makes it a prefix test.
    if (c.reason.empty())
      EXPECT_EQ(reason.rfind("its checkpoint could not be used (RuntimeError: ", 0), 0u) << reason;
    else
      EXPECT_EQ(reason, c.reason);
    // A refused start logs this one line, and it repeats the recorded reason word for word.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "  Warm start   : NO - keypoint trains from scratch: " + reason);
  }
  // Strict: the same case fails the head and records nothing.
  ws::clear_record(head_dir());
  // Strict goes on only after the loop, since it turns these fallbacks into errors. The garbage
  // file is still in place, and the record has just been cleared so that the last check can show
  // strict wrote none.
  strict(true);
  try {
    ws::init_seg("keypoint", "hrnet_w18", {"a"}, false, head_dir(), log);
    FAIL() << "no error";
  } catch (const orvane::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("keypoint: can't warm-start from the base bundle \u2014 its checkpoint", 0), 0u);
    EXPECT_NE(std::string(e.what()).find("(BASE_BUNDLE_STRICT is on)"), std::string::npos);
  }
  EXPECT_FALSE(exists(head_dir() + "/warm_start.json"));
}

// Base rows are day 0 and rain 1 once the sidecar exists; the run wants night 0 and day 1.
TEST_F(SegWarm, TagNamesFromTheSidecarOfABareMapping) {
  models::TagClassifier base_net(2, false);
  // A bare weight mapping is accepted for the tag head, unlike the segmentation heads, because its
  // class names come from a file beside the checkpoint.
  save_base("orvane_tag/best.pt", weights_value(*base_net));
  // Without the sidecar: the host's error for the missing file.
  auto fresh = ws::init_tag({"night", "day"}, false, head_dir(), log);
  EXPECT_EQ(record_reason(), "its checkpoint could not be used (FileNotFoundError: [Errno 2] No such file or "
                              "directory: '" + base("orvane_tag/tag_names.json") + "')");
  // The position in this list is the output row, so its length must match the two outputs of the
  // base network.
  write_file(base("orvane_tag/tag_names.json"), "[\"day\", \"rain\"]");
  // Drops the lines of the first, refused attempt so that index 1 below is the classes line of
  // this run.
  lines.clear();
  auto net = ws::init_tag({"night", "day"}, true, head_dir(), log);
  EXPECT_TRUE(tensor_of(*net, "head.4.weight")[1].equal(tensor_of(*base_net, "head.4.weight")[0]));
  const std::string rec = record_text();
  EXPECT_NE(rec.find("\"architecture\": \"efficientnet_b0\""), std::string::npos);
  // A bare mapping holds neither epoch nor score. The section is still written, with both as null.
  EXPECT_NE(rec.find("\"base_checkpoint\": {\n    \"epoch\": null,\n    \"f1\": null\n  }"), std::string::npos) << rec;
  EXPECT_EQ(lines.at(1), "    classes    : kept 1, added ['night'] (fresh class weights), dropped ['rain'] - matched by name");
}

}  // namespace
