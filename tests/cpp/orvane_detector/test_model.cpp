// Model building: parameter counts, weight names, order and shapes, strides,
// head initialisation, forward outputs, descriptions.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "detector/description.h"
#include "detector/model.h"
#include "detector/stock_cfg.h"
#include "temp_dir.h"
#include "test_files.h"

#include "detector_test_util.h"

using namespace orvane;
using namespace orvane::detector;

namespace {

// Without nc the class count comes from the description itself, which the parameter-count test
// relies on for its 80-class figures. An explicit 0 is passed on as a real value, so it must be
// refused and not read as "not given".
std::shared_ptr<DetectionModelImpl> stock(const std::string& name, std::optional<int64_t> nc = std::nullopt) {
  return build_model(load_description(name), nc);
}

// The map sorts by name and so loses the module order; checks of order use state_dict directly.
// Looking up an absent name with [] yields an empty shape, so a renamed weight shows up as a
// mismatch and not as a crash.
std::map<std::string, std::vector<int64_t>> shapes(const DetectionModelImpl& m) {
  std::map<std::string, std::vector<int64_t>> out;
  for (const auto& [k, t] : state_dict(m)) out[k] = t.sizes().vec();
  return out;
}

}  // namespace

TEST(DetectorModel, ParameterCountsOfStockModels) {
  struct Case {
    const char* cfg;
    int64_t params;
    const char* cls;
    const char* text;
  };
  // The published figures of this architecture at 80 classes.
  const Case cases[] = {
      {"yolov8n.yaml", 3157200, "DetectionModel", "3.2M params"},
      {"yolov8s.yaml", 11166560, "DetectionModel", "11.2M params"},
      {"yolov8n-seg.yaml", 3409968, "SegmentationModel", "3.4M params"},
      {"yolov8s-seg.yaml", 11821056, "SegmentationModel", "11.8M params"},
  };
  for (const auto& c : cases) {
    auto m = stock(c.cfg);
    EXPECT_EQ(m->parameter_count(), c.params) << c.cfg;
    // Only the DFL weights (16) are frozen.
    EXPECT_EQ(m->trainable_parameter_count(), c.params - 16) << c.cfg;
    EXPECT_EQ(m->class_name(), c.cls);
    // Ties the C++ type to the task text: a model must be a SegmentationModelImpl exactly when it
    // reports "segment".
    EXPECT_EQ(std::dynamic_pointer_cast<SegmentationModelImpl>(m) != nullptr, m->task() == "segment");
    EXPECT_EQ(params_text(m->parameter_count()), c.text);
    // 23 layers are numbered 0 to 22, which is why the head's weights start with "model.22." in
    // the tests below.
    EXPECT_EQ(m->layers().size(), 23u);
  }
}

TEST(DetectorModel, WeightNamesOrderAndShapes) {
  auto det = stock("yolov8n.yaml", 3);
  auto sd = state_dict(*det);
  // Per module: parameters, then buffers, then children, as the host lists them.
  const char* first[] = {"model.0.conv.weight", "model.0.bn.weight", "model.0.bn.bias",
                         "model.0.bn.running_mean", "model.0.bn.running_var", "model.0.bn.num_batches_tracked",
                         "model.1.conv.weight"};
  // Compared by position, so registering the same weights in another order fails too.
  for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(sd[i].first, first[i]);
  EXPECT_EQ(sd.back().first, "model.22.dfl.conv.weight");
  // Buffers such as running_mean and num_batches_tracked count here as well as parameters.
  EXPECT_EQ(sd.size(), 355u);

  auto sh = shapes(*det);
  // Class branch hidden width max(64, min(nc, 100)) for the n scale; box branch 64.
  EXPECT_EQ(sh["model.22.cv3.0.0.conv.weight"], (std::vector<int64_t>{64, 64, 3, 3}));
  // The last 1x1 convolution has one output row per class (3) and reads the hidden width, max(64,
  // min(3, 100)) = 64.
  EXPECT_EQ(sh["model.22.cv3.0.2.weight"], (std::vector<int64_t>{3, 64, 1, 1}));
  EXPECT_EQ(sh["model.22.cv3.2.2.bias"], (std::vector<int64_t>{3}));
  // 64 outputs are 4 box sides times 16 distance bins, the same 16 as in the DFL weight below.
  EXPECT_EQ(sh["model.22.cv2.1.2.weight"], (std::vector<int64_t>{64, 64, 1, 1}));
  EXPECT_EQ(sh["model.22.dfl.conv.weight"], (std::vector<int64_t>{1, 16, 1, 1}));
  EXPECT_EQ(sh["model.2.m.0.cv1.conv.weight"], (std::vector<int64_t>{16, 16, 3, 3}));
  EXPECT_EQ(sh["model.9.cv2.conv.weight"], (std::vector<int64_t>{256, 512, 1, 1}));

  // Above 100 classes the hidden width stops at 100; only class rows differ.
  auto a = shapes(*stock("yolov8n.yaml", 200)), b = shapes(*stock("yolov8n.yaml", 201));
  EXPECT_EQ(a["model.22.cv3.0.0.conv.weight"], (std::vector<int64_t>{100, 64, 3, 3}));
  std::vector<std::string> differ;
  // Walks the names in sorted order, so the expected list is alphabetical, with bias before
  // weight. A name absent from b gets an empty shape and counts as different.
  for (const auto& [k, s] : a)
    if (b[k] != s) differ.push_back(k);
  EXPECT_EQ(differ, (std::vector<std::string>{"model.22.cv3.0.2.bias", "model.22.cv3.0.2.weight",
                                              "model.22.cv3.1.2.bias", "model.22.cv3.1.2.weight",
                                              "model.22.cv3.2.2.bias", "model.22.cv3.2.2.weight"}));

  // Segmentation: Detect's modules, then proto, then cv4.
  auto seg = stock("yolov8n-seg.yaml", 3);
  auto ssd = state_dict(*seg);
  EXPECT_EQ(ssd.back().first, "model.22.cv4.2.2.bias");
  auto ssh = shapes(*seg);
  EXPECT_EQ(ssh["model.22.proto.cv1.conv.weight"], (std::vector<int64_t>{64, 64, 3, 3}));
  EXPECT_EQ(ssh["model.22.proto.upsample.weight"], (std::vector<int64_t>{64, 64, 2, 2}));
  EXPECT_EQ(ssh["model.22.proto.cv3.conv.weight"], (std::vector<int64_t>{32, 64, 1, 1}));
  EXPECT_EQ(ssh["model.22.cv4.0.2.weight"], (std::vector<int64_t>{32, 32, 1, 1}));
  // dfl ends as the last matching index, proto and cv4 as the first, so the comparisons prove that
  // all DFL weights precede the prototype weights. Zero can mean "not found yet" because entry 0
  // is model.0.conv.weight; if proto or cv4 were never found, its 0 would fail the check.
  size_t dfl = 0, proto = 0, cv4 = 0;
  for (size_t i = 0; i < ssd.size(); ++i) {
    if (ssd[i].first.rfind("model.22.dfl.", 0) == 0) dfl = i;
    if (ssd[i].first.rfind("model.22.proto.", 0) == 0 && !proto) proto = i;
    if (ssd[i].first.rfind("model.22.cv4.", 0) == 0 && !cv4) cv4 = i;
  }
  EXPECT_LT(dfl, proto);
  EXPECT_LT(proto, cv4);
  // s scale: first head channel count 128.
  auto s_sh = shapes(*stock("yolov8s.yaml", 5));
  EXPECT_EQ(s_sh["model.22.cv3.0.0.conv.weight"], (std::vector<int64_t>{128, 128, 3, 3}));
}

TEST(DetectorModel, FreshInitialisation) {
  auto m = stock("yolov8n.yaml", 4);
  EXPECT_EQ(m->strides(), (std::vector<double>{8, 16, 32}));
  EXPECT_DOUBLE_EQ(m->max_stride(), 32);
  auto sd = state_dict(*m);
  // Copies tensor handles, not data, so requires_grad below is read from the model's own weights.
  std::map<std::string, at::Tensor> t(sd.begin(), sd.end());
  for (int i = 0; i < 3; ++i) {
    const double s = m->strides()[i];
    EXPECT_TRUE(at::all(t["model.22.cv2." + std::to_string(i) + ".2.bias"] == 1.0).item<bool>());
    // The 4 is the class count and 640 / s the cells along one side of a 640 pixel input. For
    // stride 8 this is log(1.25 / 6400), about -8.54; for stride 32 it is log(1.25 / 400), about
    // -5.77. Starting from 5.0 keeps the division in floating point.
    const float want = static_cast<float>(std::log(5.0 / 4 / std::pow(640.0 / s, 2)));
    EXPECT_TRUE(at::allclose(t["model.22.cv3." + std::to_string(i) + ".2.bias"], at::full({4}, want)));
  }
  at::Tensor dfl = t["model.22.dfl.conv.weight"];
  // The frozen weights are the bin numbers 0 to 15, so the convolution turns bin probabilities
  // into an expected distance.
  EXPECT_TRUE(at::equal(dfl.flatten(), at::arange(16, at::kFloat)));
  EXPECT_FALSE(dfl.requires_grad());
  EXPECT_TRUE(t["model.0.conv.weight"].requires_grad());
  EXPECT_EQ(m->names.size(), 4u);
  // Until names are set, each class is called by its index as text.
  EXPECT_EQ(m->names.at(3), "3");
  // The stored description must carry the overriding class count, not the one in the stock file.
  EXPECT_EQ(m->yaml().as<Dict>().find("nc")->as<int64_t>(), 4);
  EXPECT_TRUE(m->is_training());
}

TEST(DetectorModel, TrainingAndInferenceOutputs) {
  at::manual_seed(0);
  auto det = stock("yolov8n.yaml", 3);
  auto seg = stock("yolov8n-seg.yaml", 3);
  // Both sides are multiples of the largest stride, 32, giving grids of 8x12, 4x6 and 2x3. Unequal
  // sides expose swapped height and width.
  at::Tensor x = at::rand({2, 3, 64, 96});
  // A new model is in training mode, where batch norm uses batch statistics and updates its
  // running ones. The repeated and fused passes below can only agree in evaluation mode.
  det->eval();
  seg->eval();
  at::NoGradGuard ng;
  HeadOutput raw = det->forward(x, false);
  ASSERT_EQ(raw.feats.size(), 3u);
  // 67 channels are 4 * 16 box bins plus 3 class scores.
  EXPECT_EQ(raw.feats[0].sizes().vec(), (std::vector<int64_t>{2, 67, 8, 12}));
  EXPECT_EQ(raw.feats[2].sizes().vec(), (std::vector<int64_t>{2, 67, 2, 3}));
  EXPECT_FALSE(raw.decoded.defined());
  HeadOutput dec = det->forward(x, true);
  // One anchor per cell over all levels: 96 + 24 + 6 = 126.
  const int64_t anchors = 8 * 12 + 4 * 6 + 2 * 3;
  EXPECT_EQ(dec.decoded.sizes().vec(), (std::vector<int64_t>{2, 7, anchors}));
  // The decoded form follows from the raw maps: boxes within reach of their
  // anchors, probabilities in [0, 1].
  at::Tensor cls = dec.decoded.narrow(1, 4, 3);
  EXPECT_TRUE(at::all(cls >= 0).item<bool>() && at::all(cls <= 1).item<bool>());
  // Exact equality: the decoded output must be what decode gives for the raw maps returned beside
  // it.
  EXPECT_TRUE(at::equal(dec.decoded, det->head().decode(dec.feats)));
  at::Tensor wh = dec.decoded.narrow(1, 2, 2);
  EXPECT_TRUE(at::all(wh >= 0).item<bool>());
  // Each side lies at most 15 bins from the anchor, so a box spans at most 30 bins, or 960 pixels
  // at stride 32.
  EXPECT_TRUE(at::all(wh <= 2 * 15 * 32).item<bool>());

  HeadOutput s = seg->forward(x, true);
  EXPECT_EQ(s.decoded.sizes().vec(), (std::vector<int64_t>{2, 7 + 32, anchors}));
  // Prototypes lie on a grid of a quarter of the input size: 64x96 becomes 16x24.
  EXPECT_EQ(s.proto.sizes().vec(), (std::vector<int64_t>{2, 32, 16, 24}));
  EXPECT_EQ(s.mask_coef.sizes().vec(), (std::vector<int64_t>{2, 32, anchors}));
  // The 32 mask coefficients follow the 4 box values and 3 scores, so they start at row 7.
  EXPECT_TRUE(at::equal(s.decoded.narrow(1, 7, 32), s.mask_coef));

  // Fusing batch norms keeps the outputs.
  auto fused = copy_model(*det);
  fused->eval();
  fused->fuse();
  EXPECT_TRUE(at::allclose(fused->forward(x, true).decoded, dec.decoded, 1e-4, 1e-3));
}

TEST(DetectorModel, AnchorsAndBoxDistances) {
  std::vector<at::Tensor> feats = {at::zeros({1, 1, 2, 3}), at::zeros({1, 1, 1, 1})};
  auto [pts, strides] = make_anchors(feats, {8, 16});
  // Points are cell centres in grid units, not multiplied by the stride, with x running fastest:
  // six for the 2x3 level, then one for the 1x1 level.
  EXPECT_TRUE(at::equal(pts, at::tensor({0.5f, 0.5f, 1.5f, 0.5f, 2.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 2.5f, 1.5f, 0.5f, 0.5f}).view({7, 2})));
  EXPECT_TRUE(at::equal(strides.flatten(), at::tensor({8.f, 8.f, 8.f, 8.f, 8.f, 8.f, 16.f})));
  at::Tensor anchor = at::tensor({10.f, 20.f}).view({1, 2});
  at::Tensor dist = at::tensor({1.f, 2.f, 3.f, 4.f}).view({1, 4});
  // Distances are left, top, right, bottom: 10 - 1, 20 - 2, 10 + 3, 20 + 4.
  EXPECT_TRUE(at::equal(dist2bbox(dist, anchor, false), at::tensor({9.f, 18.f, 13.f, 24.f}).view({1, 4})));
  // The same box as centre and size: (9 + 13) / 2 = 11, (18 + 24) / 2 = 21, width 4, height 6.
  EXPECT_TRUE(at::equal(dist2bbox(dist, anchor, true), at::tensor({11.f, 21.f, 4.f, 6.f}).view({1, 4})));
  // The inverse, with a limit: the right side is 40 - 10 = 30 away and is cut to 14.99, just below
  // the last of 16 bins.
  EXPECT_TRUE(at::allclose(bbox2dist(anchor, at::tensor({9.f, 18.f, 40.f, 24.f}).view({1, 4}), 16),
                           at::tensor({1.f, 2.f, 14.99f, 4.f}).view({1, 4})));
}

TEST(DetectorModel, ProtoUpsampleEqualsTransposedConvolution) {
  at::manual_seed(5);
  // Different input and output channel counts make a mix-up of the weight's first two dimensions
  // fail.
  torch::nn::ConvTranspose2d ct(torch::nn::ConvTranspose2dOptions(6, 5, 2).stride(2));
  at::Tensor x = at::randn({2, 6, 3, 4});
  at::NoGradGuard ng;
  EXPECT_TRUE(at::allclose(upsample_2x2(x, ct->weight, ct->bias), ct->forward(x), 1e-5, 1e-5));
}

TEST(DetectorModel, RefusesBadDescriptions) {
  EXPECT_THROW(stock("yolov8n.yaml", 0), ValueError);
  const std::string head = "nc: 2\nbackbone:\n";
  const char* bad[] = {
      "  - [-1, 1, Conv, [16, 3, 2]]\nhead:\n  - [[0], 1, Frobnicate, [nc]]\n",        // unknown module
      "  - [-1, 1, Conv, [16, 3, 2]]\nhead:\n  - [[5], 1, Detect, [nc]]\n",            // forward reference
      "  - [-1, 1, Conv, [16, 3, 2]]\nhead:\n  - [-1, 1, Conv, [16, 3, 2]]\n",         // no head
      "  - [-1, 1, Conv, [100000000, 3, 2]]\nhead:\n  - [[0], 1, Detect, [nc]]\n",     // absurd width
      "  - [-1, 1, Conv, [16, 99, 2]]\nhead:\n  - [[0], 1, Detect, [nc]]\n",           // absurd kernel
      "  - [-1, 1000, C2f, [16]]\nhead:\n  - [[0], 1, Detect, [nc]]\n",                // absurd depth
      "  - [-1, 1, Conv, [16, 3, 2]]\nhead:\n  - [[0], 1, Detect, [nc]]\n  - [-1, 1, Conv, [16]]\n",  // head not last
      "  - [-1, 1, Conv, [8, 3, 2]]\n  - [-1, 1, Conv, [8, 3, 2]]\nhead:\n  - [[0, 1], 1, Concat, [1]]\n"
      "  - [[2], 1, Detect, [nc]]\n",  // concatenates maps of different sizes
  };
  for (const char* b : bad) {
    // Parsed outside EXPECT_THROW on purpose: each text is valid YAML, and the refusal has to come
    // from build_model.
    Value d = parse_description(head + b, "test");
    EXPECT_THROW(build_model(d), ValueError) << b;
  }
  // Valid YAML, but a list where a mapping is needed; the next text is not valid YAML at all.
  EXPECT_THROW(parse_description("[1, 2]", "list"), ValueError);
  EXPECT_THROW(parse_description("a: [1, 2", "broken"), ValueError);
  // Naming the class explicitly must not get round the check that the description has a matching
  // head.
  EXPECT_THROW(build_model("SegmentationModel", load_description("yolov8n.yaml")), ValueError);
  EXPECT_THROW(load_description("no_such_model.yaml"), FileNotFoundError);
}

TEST(DetectorModel, DescriptionTypingAndCustomFiles) {
  Value d = parse_description("a: 1\nb: 0.5\nc: True\nd: None\ne: ~\nf: 'nc'\ng: [1, 2.0, nearest]\n", "t");
  const Dict& m = d.as<Dict>();
  EXPECT_EQ(m.find("a")->as<int64_t>(), 1);
  EXPECT_DOUBLE_EQ(m.find("b")->as<double>(), 0.5);
  EXPECT_TRUE(m.find("c")->as<bool>());
  EXPECT_EQ(m.find("d")->as<std::string>(), "None");  // the host's YAML reader keeps None as text
  EXPECT_TRUE(m.find("e")->is_none());
  EXPECT_EQ(m.find("f")->as<std::string>(), "nc");
  EXPECT_EQ(m.find("g")->as<List>().items[2].as<std::string>(), "nearest");

  // A tiny custom description without scales builds as written.
  const std::string tiny =
      "nc: 2\ndepth_multiple: 1.0\nwidth_multiple: 1.0\nbackbone:\n"
      "  - [-1, 1, Conv, [8, 3, 2]]\n  - [-1, 1, Conv, [16, 3, 2]]\n  - [-1, 1, Conv, [16, 3, 2]]\n"
      "  - [-1, 1, Conv, [16, 3, 2]]\n  - [-1, 1, Conv, [16, 3, 2]]\nhead:\n  - [[2, 3, 4], 1, Detect, [nc]]\n";
  TempDir tmp;
  const std::filesystem::path& dir = tmp.path;
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // loaded.
  std::ofstream(dir / "tiny.yaml") << tiny;
  auto m2 = build_model(load_description((dir / "tiny.yaml").string()));
  // Each of the five convolutions halves the map, so layers 2, 3 and 4 have strides 8, 16 and 32.
  EXPECT_EQ(m2->strides(), (std::vector<double>{8, 16, 32}));
  // Only the file name is stored, without its directory.
  EXPECT_EQ(m2->yaml().as<Dict>().find("yaml_file")->as<std::string>(), "tiny.yaml");
  // Round trip through YAML text.
  auto m3 = build_model(parse_description(description_to_yaml(m2->yaml()), "round trip"));
  EXPECT_EQ(m3->parameter_count(), m2->parameter_count());
}

TEST(DetectorModel, StockNames) {
  struct Case {
    const char* name;
    bool stock;
    char scale;
    bool seg;
  };
  const Case cases[] = {{"yolov8s.pt", true, 's', false},  {"weights/YOLOv8N-SEG.PT", true, 'n', true},
                        {"yolo11x.yaml", true, 'x', false}, {"yolov8s", true, 's', false},
                        {"yolov8s.onnx", false, 0, false},  {"best.pt", false, 0, false},
                        {"yolov8q.pt", false, 0, false},    {"myyolov8s.pt", false, 0, false}};
  for (const auto& c : cases) {
    // Directories, letter case and a missing extension are tolerated; a foreign extension, an
    // unknown scale letter or a prefix before the name is not.
    auto s = parse_stock_name(c.name);
    EXPECT_EQ(s.has_value(), c.stock) << c.name;
    // EXPECT_EQ above does not stop the test, so an empty result must not be dereferenced.
    if (s) {
      EXPECT_EQ(s->scale, c.scale) << c.name;
      EXPECT_EQ(s->seg, c.seg) << c.name;
    }
  }
  EXPECT_EQ(guess_scale("yolov8m-seg.yaml"), 'm');
  EXPECT_EQ(guess_scale("custom.yaml"), std::nullopt);
}

TEST(DetectorModel, StockFilesMatchCompiledCopies) {
  ASSERT_EQ(stock_cfgs().size(), 10u);
  for (const auto& c : stock_cfgs()) {
    // The whole text is compared, so editing a stock file, even a comment in it, requires updating
    // its compiled-in copy.
    EXPECT_EQ(test_files::read_file(stock_cfg_dir() + "/" + c.file_name), c.text)
        << c.file_name << " differs from its compiled-in copy";
  }
  // Case does not matter for stock names.
  EXPECT_TRUE(stock_cfg_text("YOLOv8s.yaml").has_value());
  EXPECT_FALSE(stock_cfg_text("yolov9s.yaml").has_value());
}
