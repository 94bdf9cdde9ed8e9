// The weights a description implies, computed without building: equal, key
// for key and shape for shape, to the state dict of the built model; the
// same refusal as building for a description that cannot be built; and a
// stored record whose weights do not fit is refused before anything is built.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <string>
#include <tuple>

#include "common/errors.h"
#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/implied_weights.h"
#include "detector/model.h"

using namespace orvane;
using namespace orvane::detector;

namespace {

WeightShapes built_shapes(const std::string& cls, const Value& cfg) {
  WeightShapes out;
  for (const auto& [k, t] : state_dict(*build_model(cls, cfg))) out.emplace_back(k, t.sizes().vec());
  return out;
}

Value small(const std::string& backbone_yaml, const std::string& head_yaml, const std::string& extra = "") {
  return parse_description("nc: 3\ndepth_multiple: 0.34\nwidth_multiple: 0.25\n" + extra + "backbone:\n" +
                               backbone_yaml + "head:\n" + head_yaml,
                           "test");
}

}  // namespace

TEST(ImpliedWeights, EqualTheBuiltModels) {
  struct Case {
    const char* name;
    std::string cls;
    Value cfg;
  };
  const std::string body =
      "  - [-1, 1, Conv, [64, 3, 2]]\n"
      "  - [-1, 3, C2f, [128, True]]\n"
      "  - [-1, 1, Conv, [128, 3, 2, 1, 2]]\n"
      "  - [-1, 2, C2f, [128, False, 2, 0.25]]\n"
      "  - [-1, 1, SPPF, [128, 3]]\n";
  const std::string neck =
      "  - [-1, 1, nn.Upsample, [None, 2, nearest]]\n"
      "  - [[-1, 1], 1, Concat, [1]]\n"
      "  - [-1, 1, Conv, [64, 3, 2]]\n";
  const Case cases[] = {
      {"yolov8n", "DetectionModel", load_description("yolov8n.yaml")},
      {"yolov8s", "DetectionModel", load_description("yolov8s.yaml")},
      {"yolov8n-seg", "SegmentationModel", load_description("yolov8n-seg.yaml")},
      {"groups, shortcuts, expansions, SPPF kernel", "DetectionModel",
       small(body, neck + "  - [[-1, 4], 1, Detect, [nc]]\n")},
      {"segment head with its own masks and protos, 150 classes", "SegmentationModel",
       small(body, neck + "  - [[-1, 4], 1, Segment, [nc, 16, 96]]\n", "ch: 1\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value cfg = c.cfg;
    if (std::string(c.name).find("150") != std::string::npos) cfg.as<Dict>().set(Value("nc"), Value(int64_t{150}));
    EXPECT_EQ(implied_weights(c.cls, cfg), built_shapes(c.cls, cfg));
  }
}

TEST(ImpliedWeights, RefusesWhatBuildingRefuses) {
  const Value ok = load_description("yolov8n.yaml");
  Value no_nc = ok;
  no_nc.as<Dict>().set(Value("nc"), Value(int64_t{0}));
  Value unknown = small("  - [-1, 1, Conv, [64, 3, 2]]\n  - [-1, 1, Mystery, [64]]\n",
                        "  - [[-1], 1, Detect, [nc]]\n");
  Value head_first = small("  - [-1, 1, Conv, [64, 3, 2]]\n", "  - [[-1], 1, Detect, [nc]]\n  - [-1, 1, Conv, [64]]\n");
  struct Case {
    const char* name;
    std::string cls;
    Value cfg;
  };
  const Case cases[] = {
      {"no classes", "DetectionModel", no_nc},
      {"unknown module", "DetectionModel", unknown},
      {"head not last", "DetectionModel", head_first},
      {"another class", "SegmentationModel", ok},
      {"unknown class", "Mystery", ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string built, implied;
    try {
      build_model(c.cls, c.cfg);
    } catch (const ValueError& e) {
      built = e.what();
    }
    try {
      implied_weights(c.cls, c.cfg);
    } catch (const ValueError& e) {
      implied = e.what();
    }
    EXPECT_FALSE(built.empty());
    EXPECT_EQ(implied, built);
  }
}

TEST(ImpliedWeights, MisfitSaysWhatTheLoaderSays) {
  const WeightShapes implied = {{"a", {2, 3}}, {"b", {4}}, {"c", {}}};
  EXPECT_EQ(weights_misfit(implied, implied), std::nullopt);
  EXPECT_EQ(weights_misfit(implied, {{"a", {3, 2}}, {"c", {}}, {"z", {1}}}),
            "weights do not fit the model: missing keys: b; unexpected keys: z; shape mismatch: a (expected [2, 3], "
            "got [3, 2])");
}

TEST(ImpliedWeights, RecordRefusedBeforeBuilding) {
  // Descriptions over no weights: three 16,384-channel 1x1 convolutions
  // (some 3 GB of weights once built), and three unpadded 15x15 stride-8
  // convolutions that no 256x256 image passes (building would fail on its
  // stride probe).
  // Both are refused by the weights they lack, without building.
  auto record = [](int64_t channels, int64_t kernel, int64_t stride) {
    Dict desc;
    desc.set(Value("nc"), Value(int64_t{1}));
    List backbone;
    for (int i = 0; i < 3; ++i) {
      List args{{Value(channels), Value(kernel), Value(stride), Value(int64_t{0})}};
      backbone.items.push_back(Value(List{{Value(int64_t{-1}), Value(int64_t{1}), Value("Conv"), Value(args)}}));
    }
    desc.set(Value("backbone"), Value(backbone));
    List head;
    head.items.push_back(Value(List{{Value(List{{Value(int64_t{-1})}}), Value(int64_t{1}), Value("Detect"),
                                     Value(List{{Value("nc")}})}}));
    desc.set(Value("head"), Value(head));
    Dict rec;
    rec.set(Value("class"), Value("DetectionModel"));
    rec.set(Value("yaml"), Value(desc));
    rec.set(Value("state_dict"), Value(Dict{}));
    return Value(rec);
  };
  for (const auto& [channels, kernel, stride] :
       {std::tuple<int64_t, int64_t, int64_t>{16384, 1, 1}, {16, 15, 8}}) {
    SCOPED_TRACE(channels);
    try {
      model_from_record(record(channels, kernel, stride), "stored.pt");
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "stored.pt: weights do not fit the model: missing keys: model.0.conv.weight, model.0.bn.weight", 0),
                0u)
          << e.what();
    }
  }
}

TEST(ImpliedWeights, ListingStopsPastWhatTheFileStores) {
  // 511 C2f layers of 64 repeats at depth 10 imply some 3.9 million tensors
  // in a few kB of description; the check lists a few thousand at most.
  Dict desc;
  desc.set(Value("nc"), Value(int64_t{1}));
  desc.set(Value("depth_multiple"), Value(10.0));
  desc.set(Value("width_multiple"), Value(1.0));
  List backbone;
  for (int i = 0; i < 511; ++i)
    backbone.items.push_back(Value(List{{Value(int64_t{-1}), Value(int64_t{64}), Value("C2f"),
                                         Value(List{{Value(int64_t{16})}})}}));
  desc.set(Value("backbone"), Value(backbone));
  desc.set(Value("head"), Value(List{{Value(List{{Value(List{{Value(int64_t{-1})}}), Value(int64_t{1}),
                                                  Value("Detect"), Value(List{{Value("nc")}})}})}}));
  EXPECT_EQ(implied_weights("DetectionModel", Value(desc), 100).size(), 101u);
  Dict rec;
  rec.set(Value("class"), Value("DetectionModel"));
  rec.set(Value("yaml"), Value(desc));
  rec.set(Value("state_dict"), Value(Dict{}));
  try {
    model_from_record(Value(rec), "stored.pt");
    ADD_FAILURE() << "accepted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "stored.pt: weights do not fit the model: its description implies more than 4096 weight tensors, the "
              "checkpoint stores 0");
  }
}
