// Checkpoint loading and the per-class chains of one image.
#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "fixture.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "temp_dir.h"

using namespace orvane;
using namespace orvane::test_polyline_seg;
using postprocess::PixelChain;
using polyline_fixture::CkptSpec;

namespace {

const c10::Device kCpu(c10::kCPU);

// A probability map with every channel at `background` and the given
// rectangles (channel, x0, y0, x1, y1 inclusive) at `value`.
struct Patch {
  // Both corners belong to the patch, so {0, 10, 10, 12, 10, 0.9f} is a run of 3 pixels in row 10
  // of channel 0.
  int channel, x0, y0, x1, y1;
  float value;
};
// Fills the whole map with the background first and then paints the patches in list order, so a
// later patch wins where two overlap on one channel.
postprocess::ProbabilityMap map_of(int channels, int h, int w, const std::vector<Patch>& patches,
                                   float background = 0.0f) {
  postprocess::ProbabilityMap m = postprocess::make_probability_map(channels, h, w);
  m.data.setTo(background);
  for (const Patch& p : patches) {
    // The channel has to be a view onto the map's own pixels: the setTo below is the only write,
    // and nothing copies ch back into m.
    cv::Mat ch = m.channel(p.channel);
    // cv::Rect built from two points leaves out the second one, hence the + 1 on both axes. The
    // patch 2, 9, 37, 11 becomes a rectangle 36 wide and 3 high, with column 37 and row 11
    // included.
    ch(cv::Rect(cv::Point(p.x0, p.y0), cv::Point(p.x1 + 1, p.y1 + 1))).setTo(p.value);
  }
  return m;
}

// Keeps the order of the result, because the tests check the order of the classes as well as their
// names.
std::vector<std::string> names(const PerClassChains& r) {
  std::vector<std::string> out;
  for (const auto& [n, c] : r) out.push_back(n);
  return out;
}

}  // namespace

TEST(ChainsFromProbs, ThresholdSkeletonAndMinimumLength) {
  struct Case {
    const char* what;
    postprocess::ProbabilityMap probs;
    size_t chains;  // in the one class
  };
  // 0.5 is exact both as a float and as a double, so the second case really sits on the threshold
  // and shows that the comparison is strict. The 3-pixel run in the fourth case stays under the
  // minimum length however it is thinned.
  const Case cases[] = {
      {"a bar of 3 rows above the threshold is one line", map_of(1, 20, 40, {{0, 2, 9, 37, 11, 0.9f}}), 1},
      {"exactly the threshold is background", map_of(1, 20, 40, {}, 0.5f), 0},
      {"just above the threshold is foreground", map_of(1, 20, 40, {{0, 2, 9, 37, 11, 0.5001f}}), 1},
      {"a skeleton shorter than 5 pixels gives nothing", map_of(1, 20, 40, {{0, 10, 10, 12, 10, 0.9f}}), 0},
      // The image edge thins like background: no bar along the cut ends.
      {"a bar across the whole width is one line", map_of(1, 20, 40, {{0, 0, 8, 39, 12, 0.9f}}), 1},
  };
  for (const Case& c : cases) {
    const PerClassChains r = chains_from_probs(c.probs, {"fence"}, 0.5);
    // A fatal check, since r[0] is indexed on the next line and would be out of range on an empty
    // result.
    ASSERT_EQ(names(r), std::vector<std::string>{"fence"}) << c.what;
    EXPECT_EQ(r[0].second.size(), c.chains) << c.what;
  }
}

TEST(ChainsFromProbs, AStraightRunSimplifiesToItsEndPoints) {
  // The run is already one pixel thick, 36 pixels from x 2 to x 37, so thinning has nothing to
  // remove and the exact end pixels can be expected after simplification.
  const PerClassChains r = chains_from_probs(map_of(1, 20, 40, {{0, 2, 10, 37, 10, 0.9f}}), {"fence"}, 0.5);
  ASSERT_EQ(r[0].second.size(), 1u);
  const PixelChain& chain = r[0].second[0];
  ASSERT_EQ(chain.size(), 2u);
  // Walked from the first end pixel in row-major order.
  EXPECT_EQ(chain.front(), (postprocess::Pixel{2, 10}));
  // Chains hold x before y, so the far end is column 37 of row 10.
  EXPECT_EQ(chain.back(), (postprocess::Pixel{37, 10}));
}

TEST(ChainsFromProbs, ChannelOrderNamesTheClassesAndEmptyClassesStay) {
  // Channel 0 holds the line; the list names it "zebra" although it sorts last.
  const auto probs = map_of(3, 20, 40, {{0, 2, 10, 37, 10, 0.9f}});
  // Three channels pair with three names by position. Sorting the names anywhere on the way would
  // move the line from "zebra" to "apple", and dropping classes without chains would shift the
  // indices used below.
  const PerClassChains r = chains_from_probs(probs, {"zebra", "apple", "mango"}, 0.5);
  EXPECT_EQ(names(r), (std::vector<std::string>{"zebra", "apple", "mango"}));
  EXPECT_EQ(r[0].second.size(), 1u);
  EXPECT_TRUE(r[1].second.empty());
  EXPECT_TRUE(r[2].second.empty());
}

TEST(ChainsFromProbs, CrossingLinesComeOutAsFragmentsEndingAtTheJunction) {
  // A horizontal and a vertical run of 31 pixels each cross at (20, 20), which leaves four arms
  // around the centre.
  const auto probs = map_of(1, 41, 41, {{0, 5, 20, 35, 20, 0.9f}, {0, 20, 5, 20, 35, 0.9f}});
  const PerClassChains r = chains_from_probs(probs, {"fence"}, 0.5);
  const auto& chains = r[0].second;
  ASSERT_GE(chains.size(), 3u);  // never one joined line
  for (const PixelChain& c : chains) {
    ASSERT_GE(c.size(), 2u);
    // Each fragment is walked from its free end towards the crossing, so the junction is looked
    // for at back() and not at front(). One pixel of slack on each axis allows for arms that stop
    // beside the centre pixel.
    const bool touches = std::abs(c.back().x - 20) <= 1 && std::abs(c.back().y - 20) <= 1;
    EXPECT_TRUE(touches) << "a fragment ends at (" << c.back().x << ", " << c.back().y << ")";
  }
}

TEST(ChainsFromProbs, ARepeatedNameKeepsItsFirstPlaceAndItsLastChannel) {
  const auto probs = map_of(3, 20, 40, {{0, 2, 10, 37, 10, 0.9f}});
  // "a" stands for channel 0 and again for channel 2. The entry stays in first position, but the
  // empty result of channel 2 replaces the line found in channel 0, so a repeated name yields two
  // entries and not three.
  const PerClassChains r = chains_from_probs(probs, {"a", "b", "a"}, 0.5);
  EXPECT_EQ(names(r), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r[0].second.empty());  // channel 2 found nothing
}

// ---- load_seg_model -----------------------------------------------------------

TEST(LoadSegModel, ReadsTheTrainerCheckpoint) {
  TempDir dir;
  struct Case {
    // Without a value the loaded model must report 5, the fallback thickness; a stored 7 must come
    // through as it is.
    std::optional<int64_t> mask_thickness;
    int64_t expected;
  };
  for (const Case& c : {Case{std::nullopt, 5}, Case{7, 7}}) {
    CkptSpec spec;
    spec.classes = {"wire", "curb"};
    spec.logits = {1.0f, -1.0f};
    spec.input_size = 48;
    spec.mask_thickness = c.mask_thickness;
    const std::string path = dir.str("best_seg.pt");
    polyline_fixture::write_checkpoint(path, spec);
    const LoadedModel m = load_seg_model(path, kCpu);
    EXPECT_EQ(m.classes, (std::vector<std::string>{"wire", "curb"}));
    EXPECT_EQ(m.input_size, 48);
    EXPECT_EQ(m.mask_thick, c.expected);
    // Loading has to leave the model in evaluation mode, because layers such as batch
    // normalisation and dropout behave differently while training.
    EXPECT_FALSE(m.model->is_training());
    EXPECT_EQ(m.model->num_classes, 2);
  }
}

TEST(LoadSegModel, RefusesWithTheCompleteMessage) {
  TempDir dir;
  const std::string missing = dir.str("nothing/best_seg.pt");
  try {
    load_seg_model(missing, kCpu);
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Model not found: " + missing);
  }
  // Each pass leaves out exactly one of the two keys: first the config with the weights present,
  // then the weights with the config present. Both must end in the same message.
  for (bool drop_config : {true, false}) {
    CkptSpec spec;
    spec.with_config = !drop_config;
    spec.with_state_dict = drop_config;
    const std::string path = dir.str("partial.pt");
    polyline_fixture::write_checkpoint(path, spec);
    try {
      load_seg_model(path, kCpu);
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "Checkpoint at " + path +
                                           " is missing 'config' or 'state_dict' keys — was it saved by "
                                           "train_polyline_seg?");
    }
  }
}

TEST(LoadSegModel, AConfigWithoutAKeyNamesIt) {
  TempDir dir;
  for (const char* key : {"backbone", "classes", "input_size"}) {
    Value ckpt = polyline_fixture::checkpoint(CkptSpec{});
    // A reference into the checkpoint, so the assignment to cfg further down changes ckpt itself
    // before it is saved.
    Dict& cfg = ckpt.as<Dict>().find("config")->as<Dict>();
    Dict kept;
    for (const auto& [k, v] : cfg.items) {
      // Keys are generic values, so the type is tested before the key is read as a string. Entries
      // other than the one left out keep their order.
      if (!(k.is<std::string>() && k.as<std::string>() == key)) kept.items.emplace_back(k, v);
    }
    cfg = kept;
    const std::string path = dir.str("ckpt.pt");
    training_utils::save_checkpoint(ckpt, path);
    try {
      load_seg_model(path, kCpu);
      FAIL() << key;
    } catch (const KeyError& e) {
      // The message is the bare key name, with no quotes or extra text around it.
      EXPECT_EQ(std::string(e.what()), key);
    }
  }
}

TEST(LoadSegModel, WeightsForAnotherClassCountAreRefused) {
  TempDir dir;
  CkptSpec spec;
  spec.classes = {"a", "b", "c"};
  // The config lists three classes while the network is written for two, so the stored weights
  // cannot fit the model that the config describes.
  spec.net_classes = 2;
  polyline_fixture::write_checkpoint(dir.str("best_seg.pt"), spec);
  EXPECT_THROW(load_seg_model(dir.str("best_seg.pt"), kCpu), RuntimeError);
}

TEST(InferImage, ChainsAtTheFullImageResolutionForEveryClass) {
  TempDir dir;
  struct Case {
    bool fixed;
    std::vector<float> logits;
    bool any_chain;  // in the first class
  };
  // Seeded random weights trace lines; uniform maps below the threshold give
  // nothing, and a mask covering the whole image thins to its centre line,
  // never to a frame along the image edge.
  for (const Case& c : {Case{false, {}, true}, Case{true, {-4.0f, -4.0f}, false}, Case{true, {4.0f, 4.0f}, true}}) {
    CkptSpec spec;
    spec.fixed = c.fixed;
    spec.classes = {"on", "off"};
    spec.logits = c.logits;
    polyline_fixture::write_checkpoint(dir.str("best_seg.pt"), spec);
    LoadedModel m = load_seg_model(dir.str("best_seg.pt"), kCpu);
    cv::Mat img(40, 80, CV_8UC3);
    for (int y = 0; y < img.rows; ++y) {
      for (int x = 0; x < img.cols; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b((x * 4) % 256, (y * 5) % 256, ((x + y) * 3) % 256);
    }
    // The image is 80 x 40 and the network works at its own input size, so the bounds checked
    // below hold only if chains are expressed in pixels of the original image.
    const PerClassChains r = _infer_image(m.model, img, m.input_size, m.classes, kCpu);
    ASSERT_EQ(names(r), (std::vector<std::string>{"on", "off"}));
    EXPECT_EQ(!r[0].second.empty(), c.any_chain);
    for (const auto& [name, chains] : r) {
      for (const PixelChain& chain : chains) {
        EXPECT_GE(chain.size(), 2u);
        for (const auto& p : chain) EXPECT_TRUE(p.x >= 0 && p.x < 80 && p.y >= 0 && p.y < 40);
        // For the uniform maps a point within 3 pixels of the edge would mean that the border
        // itself was traced. The map with low logits has no chains, so this check acts on the full
        // mask alone.
        if (c.fixed) {
          for (const auto& p : chain) EXPECT_TRUE(p.x >= 3 && p.x < 77 && p.y >= 3 && p.y < 37) << p.x << "," << p.y;
        }
      }
    }
  }
}

TEST(ChooseDevice, OnlyExactlyCudaAsksForTheGpu) {
  // The match is exact: a device index or capital letters are not taken as a request for the GPU
  // and fall back to the CPU.
  for (const char* d : {"cpu", "cuda:0", "CUDA", ""}) EXPECT_EQ(choose_device(d), kCpu) << d;
}
