// Network structure (the checkpoint key contract), forward shapes and modes.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "orvane_infer/models/models.h"

using namespace orvane::models;

namespace {

// One fixture row, with both fields kept as text so that rank and sizes are checked by a single
// string comparison. The shape uses the form shape_of writes, such as 256x1920x1x1, or scalar.
struct KeyShape {
  std::string key;
  std::string shape;
};

// Rows keep the order of the file, which matters because expect_same_state compares by position. A
// file that cannot be opened records a failure but does not stop the test: the loop reads nothing
// and the caller gets an empty list.
std::vector<KeyShape> read_fixture(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_FIXTURES) + "/models/" + name);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::vector<KeyShape> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first tab splits key from shape. In a row without a tab, npos + 1 wraps to 0, so both
    // fields hold the whole line and the comparison fails on it.
    const auto tab = line.find('\t');
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

// A tensor without dimensions would give an empty string, so it gets a word of its own; sizes {5,
// 256} give 5x256.
std::string shape_of(const at::Tensor& t) {
  if (t.dim() == 0) return "scalar";
  std::string s;
  for (int64_t d = 0; d < t.dim(); ++d) s += (d ? "x" : "") + std::to_string(t.size(d));
  return s;
}

// Compares key by key, shape by shape, in order; reports the first few
// differences rather than one line per entry.
void expect_same_state(const StateDict& got, const std::vector<KeyShape>& want,
                       const std::string& prefix = "") {
  EXPECT_EQ(got.size(), want.size());
  int reported = 0;
  // The length difference is already recorded above, so only the common part is walked. One
  // inserted or dropped entry shifts all that follow it, which is why reporting stops after five.
  for (size_t i = 0; i < std::min(got.size(), want.size()) && reported < 5; ++i) {
    const std::string key = prefix + want[i].key;
    if (got[i].first != key || shape_of(got[i].second) != want[i].shape) {
      ADD_FAILURE() << "entry " << i << ": got " << got[i].first << " " << shape_of(got[i].second)
                    << ", want " << key << " " << want[i].shape;
      ++reported;
    }
  }
}

// Selects the entries of one submodule and strips its prefix, so they can be held against a
// fixture written for that submodule alone. Order is kept, and the tensors still share storage
// with the network.
StateDict with_prefix(const StateDict& sd, const std::string& prefix) {
  StateDict out;
  for (const auto& [k, t] : sd) {
    if (k.rfind(prefix, 0) == 0) out.emplace_back(k.substr(prefix.size()), t);
  }
  return out;
}

}  // namespace

TEST(HRNetFeatures, KeysAndShapesMatchThePublicW18Layout) {
  HRNetFeatures enc(hrnet_config("hrnet_w18"));
  const auto want = read_fixture("hrnet_w18_features_state_dict.tsv");
  // Pins the fixture itself, so a cut-off file is not mistaken for a change in the network.
  ASSERT_EQ(want.size(), 1926u);
  expect_same_state(state_dict(*enc), want);
  EXPECT_EQ(count_parameters(*enc), 10948180);
  EXPECT_EQ(enc->channels(), (std::vector<int64_t>{64, 128, 256, 512, 1024}));
}

TEST(HRNetFeatures, MapsAtStrides2To32WithTheirChannels) {
  c10::AutoGradMode no_grad(false);
  HRNetFeatures enc(hrnet_config("hrnet_w18"));
  enc->eval();
  // Both sides are multiples of 32, so the divisions below are exact: the last map is 2x3.
  const auto maps = enc->forward(at::randn({1, 3, 64, 96}));
  ASSERT_EQ(maps.size(), 5u);
  const int64_t strides[] = {2, 4, 8, 16, 32};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(maps[i].size(1), enc->channels()[i]);
    EXPECT_EQ(maps[i].size(2), 64 / strides[i]);
    EXPECT_EQ(maps[i].size(3), 96 / strides[i]);
  }
}

TEST(HRNetFeatures, UnknownNameFailsLikeTheBackboneLibrary) {
  // Three outcomes are told apart: no throw reaches FAIL, the expected type has its exact text
  // compared, and another exception type leaves the test body and fails it.
  try {
    hrnet_config("hrnet_w99");
    FAIL() << "no error";
  } catch (const orvane::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Unknown model (hrnet_w99)");
  }
  // Wider variants keep the layout and scale only the branch widths.
  HRNetFeatures w32(hrnet_config("hrnet_w32"));
  EXPECT_EQ(state_dict(*w32).size(), 1926u);
}

TEST(HRNetSegModel, KeysOutsideTheEncoderFollowTheMembers) {
  for (int64_t classes : {1, 3}) {
    HRNetSegModel m("hrnet_w18", classes, false);
    const auto sd = state_dict(*m);
    const auto enc = with_prefix(sd, "encoder.");
    EXPECT_EQ(enc.size(), 1926u);
    // The eight extra entries are one fuse convolution weight (it has no bias), five for its batch
    // norm, and the classifier's weight and bias.
    ASSERT_EQ(sd.size(), 1926u + 8);
    EXPECT_EQ(sd.front().first, "encoder.conv1.weight");
    // The 1920 input channels of the fuse are the encoder's last four maps together: 128 + 256 +
    // 512 + 1024. The 64-channel stride-2 map is not among them.
    const std::vector<KeyShape> tail = {
        {"fuse.0.weight", "256x1920x1x1"},
        {"fuse.1.weight", "256"},
        {"fuse.1.bias", "256"},
        {"fuse.1.running_mean", "256"},
        {"fuse.1.running_var", "256"},
        {"fuse.1.num_batches_tracked", "scalar"},
        {"classifier.weight", std::to_string(classes) + "x256x1x1"},
        {"classifier.bias", std::to_string(classes)},
    };
    for (size_t i = 0; i < tail.size(); ++i) {
      // The encoder's entries come first, so the tail starts at index 1926.
      const auto& [k, t] = sd[1926 + i];
      EXPECT_EQ(k, tail[i].key);
      EXPECT_EQ(shape_of(t), tail[i].shape) << k;
    }
    EXPECT_EQ(sd[1926 + 5].second.scalar_type(), at::kLong);
  }
}

TEST(HRNetSegModel, LogitsAtTheInputSizeForSidesNotMultiplesOf32) {
  c10::AutoGradMode no_grad(false);
  HRNetSegModel m("hrnet_w18", 2, false);
  m->eval();
  // Neither side divides by 32 (500 = 15 * 32 + 20, 333 = 10 * 32 + 13), so the logits match the
  // input only if the last resize targets the input's own size.
  const auto y = m->forward(at::rand({1, 3, 500, 333}));
  EXPECT_EQ(y.sizes(), (std::vector<int64_t>{1, 2, 500, 333}));
  EXPECT_TRUE(at::isfinite(y).all().item<bool>());
  const auto y1 = HRNetSegModel("hrnet_w18", 1, false)->forward(at::rand({2, 3, 37, 70}));
  EXPECT_EQ(y1.sizes(), (std::vector<int64_t>{2, 1, 37, 70}));
}

TEST(HRNetSegModel, EvalIsDeterministicAndTrainingUsesDropout) {
  c10::AutoGradMode no_grad(false);
  HRNetSegModel m("hrnet_w18", 1, false);
  const auto x = at::rand({2, 3, 64, 64});
  m->eval();
  EXPECT_TRUE(at::equal(m->forward(x), m->forward(x)));
  m->train();
  // Index 1926 + 5 is fuse.1.num_batches_tracked. item() takes the number out now, so the in-place
  // increment of the next pass cannot change it.
  const auto before = state_dict(*m)[1926 + 5].second.item<int64_t>();
  const auto a = m->forward(x);
  EXPECT_EQ(state_dict(*m)[1926 + 5].second.item<int64_t>(), before + 1);
  // Training-mode batch norms normalise with the statistics of the batch, not the running ones
  // just updated, so the same input differs between passes only through the random dropout.
  EXPECT_FALSE(at::equal(a, m->forward(x)));  // channel dropout
}

TEST(HRNetSegModel, RejectsBadArguments) {
  EXPECT_THROW(HRNetSegModel("hrnet_w18", 0, false), orvane::ValueError);
  EXPECT_THROW(HRNetSegModel("resnet50", 1, false), orvane::RuntimeError);
  HRNetSegModel m("hrnet_w18", 1, false);
  // The batch dimension is required: a single image without it is refused.
  EXPECT_THROW(m->forward(at::rand({3, 32, 32})), orvane::ValueError);
}

TEST(HRNetSegModel, GradientsReachTheStem) {
  HRNetSegModel m("hrnet_w18", 1, false);
  m->train();
  m->forward(at::rand({2, 3, 32, 32})).mean().backward();
  const auto g = m->encoder->conv1->weight.grad();
  // Must stop the test here, since an undefined gradient has no values to sum below.
  ASSERT_TRUE(g.defined());
  EXPECT_GT(g.abs().sum().item<double>(), 0.0);
}

TEST(EfficientNetB0, KeysAndShapesMatchThePublicTrunk) {
  EfficientNetB0 b;
  const auto want = read_fixture("efficientnet_b0_trunk_state_dict.tsv");
  ASSERT_EQ(want.size(), 358u);
  expect_same_state(state_dict(*b), want);
  EXPECT_EQ(count_parameters(*b), 4007548);
}

TEST(TagClassifier, KeysAndShapes) {
  TagClassifier m(5, false);
  const auto sd = state_dict(*m);
  expect_same_state(with_prefix(sd, "backbone."), read_fixture("efficientnet_b0_trunk_state_dict.tsv"));
  ASSERT_EQ(sd.size(), 358u + 4);
  // Only the two linear layers, 1280 to 256 and 256 to the tag count, hold state; the other places
  // in the head add no keys, hence the jump from 1 to 4.
  const std::vector<KeyShape> tail = {{"head.1.weight", "256x1280"},
                                      {"head.1.bias", "256"},
                                      {"head.4.weight", "5x256"},
                                      {"head.4.bias", "5"}};
  for (size_t i = 0; i < tail.size(); ++i) {
    EXPECT_EQ(sd[358 + i].first, tail[i].key);
    EXPECT_EQ(shape_of(sd[358 + i].second), tail[i].shape);
  }
  EXPECT_EQ(m->in_feat, 1280);
}

TEST(TagClassifier, LogitsPerTagAnyInputSize) {
  c10::AutoGradMode no_grad(false);
  TagClassifier m(3, false);
  m->eval();
  for (int64_t s : {64, 75}) {
    const auto y = m->forward(at::rand({2, 3, s, s}));
    EXPECT_EQ(y.sizes(), (std::vector<int64_t>{2, 3}));
  }
}

// Stochastic depth and dropout act only while training: a batch of one image
// repeated gives identical rows in eval mode, differing rows in training.
TEST(TagClassifier, StochasticDepthOnlyInTraining) {
  c10::AutoGradMode no_grad(false);
  EfficientNetB0 b;
  // Six copies of one image, so a difference between output rows can come only from per-sample
  // randomness.
  const auto x = at::rand({1, 3, 64, 64}).repeat({6, 1, 1, 1});
  b->eval();
  auto y = b->forward(x);
  for (int64_t i = 1; i < 6; ++i) EXPECT_TRUE(at::allclose(y[0], y[i]));
  b->train();
  y = b->forward(x);
  bool differ = false;
  // One row unlike the first is enough; the random choices may well agree for some of the copies.
  for (int64_t i = 1; i < 6; ++i) differ = differ || !at::allclose(y[0], y[i]);
  EXPECT_TRUE(differ);
}

TEST(StateDict, RoundTripGivesTheSameNetwork) {
  c10::AutoGradMode no_grad(false);
  HRNetSegModel a("hrnet_w18", 2, false), b("hrnet_w18", 2, false);
  a->eval();
  b->eval();
  const auto x = at::rand({1, 3, 40, 40});
  // The two random initialisations must differ first, or the equality after the load would prove
  // nothing.
  EXPECT_FALSE(at::equal(a->forward(x), b->forward(x)));
  StateDict copy;
  for (const auto& [k, t] : state_dict(*a)) copy.emplace_back(k, t.clone());
  const auto r = load_state_dict(*b, copy, true, "HRNetSegModel");
  EXPECT_TRUE(r.missing_keys.empty() && r.unexpected_keys.empty());
  EXPECT_TRUE(at::equal(a->forward(x), b->forward(x)));
}

TEST(StateDict, StrictLoadNamesEveryProblemAndCopiesNothing) {
  // Loading a three-class state into a two-class network, with one key dropped and one added,
  // produces each kind of problem in a single load.
  HRNetSegModel three("hrnet_w18", 3, false), two("hrnet_w18", 2, false);
  StateDict sd;
  for (const auto& [k, t] : state_dict(*three)) {
    if (k != "fuse.0.weight") sd.emplace_back(k, t.clone());
  }
  sd.emplace_back("extra.weight", at::zeros({1}));
  // The clone is needed because a load writes into the parameter's own storage; a plain handle
  // would change along with it and always compare equal.
  const auto before = two->encoder->conv1->weight.clone();
  try {
    load_state_dict(*two, sd, true, "HRNetSegModel");
    FAIL() << "no error";
  } catch (const orvane::RuntimeError& e) {
    const std::string msg = e.what();
    // rfind from position 0 checks only how the message begins. The mismatch of classifier.bias, 3
    // against 2, is left out of the expected text.
    EXPECT_EQ(msg.rfind("Error(s) in loading state_dict for HRNetSegModel:\n\t"
                        "Missing key(s) in state_dict: \"fuse.0.weight\". \n\t"
                        "Unexpected key(s) in state_dict: \"extra.weight\". \n\t"
                        "size mismatch for classifier.weight: copying a param with shape "
                        "torch.Size([3, 256, 1, 1]) from checkpoint, the shape in current model "
                        "is torch.Size([2, 256, 1, 1]).",
                        0),
              0u)
        << msg;
  }
  // conv1 fits and is present in the state, so it would have changed had the loader copied entries
  // before finishing its checks.
  EXPECT_TRUE(at::equal(before, two->encoder->conv1->weight));
  // Non-strict: everything that fits is copied, the rest reported.
  const auto r = load_state_dict(*two, sd, false);
  EXPECT_EQ(r.missing_keys, std::vector<std::string>{"fuse.0.weight"});
  EXPECT_EQ(r.unexpected_keys, std::vector<std::string>{"extra.weight"});
  EXPECT_EQ(r.mismatched_keys, (std::vector<std::string>{"classifier.weight", "classifier.bias"}));
  EXPECT_TRUE(at::equal(three->encoder->conv1->weight, two->encoder->conv1->weight));
}

// Every batch norm uses the library's usual settings, so checkpoints trained
// elsewhere behave the same here.
TEST(BatchNorm, UsualMomentumAndEpsEverywhere) {
  HRNetSegModel seg("hrnet_w18", 1, false);
  TagClassifier tag(1, false);
  int count = 0;
  // The casts give both networks one pointer type, which the braced list needs.
  for (const auto* net : {static_cast<torch::nn::Module*>(seg.get()), static_cast<torch::nn::Module*>(tag.get())}) {
    for (const auto& m : net->modules()) {
      if (const auto* bn = m->as<torch::nn::BatchNorm2d>()) {
        EXPECT_DOUBLE_EQ(bn->options.eps(), 1e-5);
        // Stops here if momentum is unset, because the next line dereferences the optional.
        ASSERT_TRUE(bn->options.momentum().has_value());
        EXPECT_DOUBLE_EQ(*bn->options.momentum(), 0.1);
        EXPECT_TRUE(bn->options.track_running_stats());
        ++count;
      }
    }
  }
  // Encoder, fuse and tag trunk in turn. The encoder's share agrees with its key count: five
  // entries per batch norm plus one convolution weight make 321 * 6 = 1926.
  EXPECT_EQ(count, 321 + 1 + 49);
}

// The single-thread inference path of the 1x1 convolutions gives the
// library's own result.
TEST(Conv2d, SingleThreadInferenceMatchesTheLibraryLayer) {
  // The thread count is global to the process, so it is put back at the end for the tests that run
  // later.
  const int saved = at::get_num_threads();
  at::set_num_threads(1);
  c10::AutoGradMode no_grad(false);
  for (bool bias : {false, true}) {
    orvane::models::Conv2d conv(torch::nn::Conv2dOptions(24, 40, 1).bias(bias));
    const auto x = at::randn({2, 24, 17, 9});
    const auto got = conv->forward(x);
    // The qualified call bypasses the override and runs the library's forward on the same weights.
    const auto want = conv->torch::nn::Conv2dImpl::forward(x);
    EXPECT_EQ(got.sizes(), want.sizes());
    EXPECT_TRUE(at::allclose(got, want, 1e-4, 1e-5));
  }
  HRNetSegModel m("hrnet_w18", 2, false);
  m->eval();
  const auto x = at::rand({1, 3, 45, 38});
  const auto one = m->forward(x);
  // At least two threads even where the saved count is one, so the second pass does not repeat the
  // single-thread setting.
  at::set_num_threads(std::max(2, saved));
  const auto two = m->forward(x);
  const double scale = two.abs().max().item<double>();
  // The bound follows the largest logit: with a magnitude of 5, differences up to 0.0005 pass.
  EXPECT_LE((one - two).abs().max().item<double>(), 1e-4 * scale) << "scale " << scale;
  at::set_num_threads(saved);
}
