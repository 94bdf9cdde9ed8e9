// The inference kernels give the same numbers whatever the size of the
// OpenMP team that runs them (concurrent predictions each run on a part of
// the cores): each case runs on fresh threads with teams of 1 to 7 and must
// match the one-thread result bit for bit. The shapes split unevenly over
// those teams; each case failed with the library's own call where it says so.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <omp.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "detector/activation.h"
#include "detector/description.h"
#include "detector/head.h"
#include "detector/inference_conv.h"
#include "detector/library_sigmoid.h"
#include "detector/model.h"
#include "orvane_infer/models/conv.h"
#include "orvane_infer/models/models.h"

namespace det = orvane::detector;

namespace {

// fn() on a fresh thread whose team size is `team` (after the library's own
// per-thread set-up, which would otherwise reset it at its first region).
at::Tensor on_team(int team, const std::function<at::Tensor()>& fn) {
  at::Tensor out;
  std::thread t([&] {
    at::get_num_threads();
    omp_set_num_threads(team);
    c10::InferenceMode inference;
    out = fn();
    EXPECT_EQ(omp_get_max_threads(), team);
  });
  t.join();
  return out;
}

struct Case {
  const char* what;
  std::function<at::Tensor()> run;
};

std::vector<Case> cases() {
  at::manual_seed(7);
  const at::Tensor x32 = at::randn({1, 32, 24, 24}).contiguous(at::MemoryFormat::ChannelsLast);
  const at::Tensor w32 = at::randn({32, 32, 1, 1}), b32 = at::randn({32});
  const at::Tensor x64 = at::randn({1, 64, 12, 12});
  const at::Tensor w64 = at::randn({64, 64, 3, 3}) * 0.1, b64 = at::randn({64});
  const at::Tensor wide = at::randn({1, 48, 24, 24});
  const at::Tensor w16 = at::randn({16, 16, 3, 3}) * 0.2;
  const at::Tensor up_x = at::randn({1, 64, 12, 12}).contiguous(at::MemoryFormat::ChannelsLast);
  const at::Tensor up_w = at::randn({64, 64, 2, 2}), up_b = at::randn({64});
  const at::Tensor odd = at::randn({100003}) * 6;
  const at::Tensor big = at::randn({1000001}) * 6;
  const at::Tensor maps = (at::randn({1, 3, 384, 384}) * 6).contiguous(at::MemoryFormat::ChannelsLast);
  const at::Tensor rows = at::randn({1, 84, 8400}) * 6;
  auto layer = std::make_shared<orvane::models::Conv2d>(torch::nn::Conv2dOptions(32, 48, 1).bias(true));
  (*layer)->eval();
  return {
      // The library sends these to its BLAS path, which rounds differently
      // on one thread than on several.
      {"1x1 convolution, 32 to 32 channels at 24x24",
       [=] { return det::conv2d(x32, w32, b32, {1, 1}, {0, 0}, {1, 1}, 1); }},
      {"3x3 convolution of a small map, 64 channels at 12x12",
       [=] { return det::conv2d(x64, w64, b64, {1, 1}, {1, 1}, {1, 1}, 1); }},
      {"3x3 convolution of a channel slice",
       [=] { return det::conv2d(wide.narrow(1, 16, 16), w16, at::Tensor(), {1, 1}, {1, 1}, {1, 1}, 1); }},
      {"the networks' 1x1 layer", [=] { return (*layer)->forward(x32); }},
      // The library's matrix product: BLAS again.
      {"2x2 stride-2 upsampling of the mask prototypes", [=] { return det::upsample_2x2(up_x, up_w, up_b); }},
      // Split at arbitrary element counts, the last elements of each part
      // by scalar code that rounds otherwise than the vector code.
      {"SiLU in place, 100003 elements", [=] {
         at::Tensor y = odd.clone();
         det::silu_in_place(y);
         return y;
       }},
      {"sigmoid in place, 100003 elements", [=] {
         at::Tensor y = odd.clone();
         det::sigmoid_in_place(y);
         return y;
       }},
      {"the library's sigmoid, 1000001 elements", [=] { return det::library_sigmoid(big); }},
      {"the library's sigmoid, channels-last maps", [=] { return det::library_sigmoid(maps); }},
      {"the library's sigmoid, the class rows of a detector output",
       [=] { return det::library_sigmoid(rows.narrow(1, 4, 80)); }},
  };
}

// The networks end to end, random weights, inputs large enough for the
// kernels above: every output value (the detector's decoded boxes and
// scores, its mask coefficients and prototypes).
std::vector<Case> networks() {
  at::manual_seed(11);
  auto hrnet = std::make_shared<orvane::models::HRNetSegModel>("hrnet_w18", 3, false);
  (*hrnet)->eval();
  auto tags = std::make_shared<orvane::models::TagClassifier>(5, false);
  (*tags)->eval();
  auto yolo = det::build_model(det::load_description("yolov8n-seg.yaml"), 30);
  yolo->fuse();
  yolo->eval();
  const at::Tensor seg_in = at::rand({1, 3, 128, 128});
  const at::Tensor tag_in = at::rand({1, 3, 96, 96});
  const at::Tensor yolo_in = at::rand({1, 3, 160, 160}).contiguous(at::MemoryFormat::ChannelsLast);
  return {
      {"segmentation network (HRNet-W18) at 128x128", [=] { return (*hrnet)->forward(seg_in); }},
      {"tag network (EfficientNet-B0) at 96x96", [=] { return (*tags)->forward(tag_in); }},
      {"detector network (yolov8n-seg) at 160x160", [=] {
         const det::HeadOutput out = yolo->forward(yolo_in, true);
         return at::cat({out.decoded.flatten(), out.proto.flatten()});
       }},
  };
}

void expect_same_at_every_team(const std::vector<Case>& all) {
  for (const Case& c : all) {
    const at::Tensor one = on_team(1, c.run);
    for (int team : {2, 3, 4, 5, 7}) {
      const at::Tensor other = on_team(team, c.run);
      ASSERT_EQ(other.sizes(), one.sizes()) << c.what;
      EXPECT_TRUE(at::equal(other, one)) << c.what << ": a team of " << team << " differs from one thread by up to "
                                         << (other - one).abs().max().item<double>();
    }
  }
}

}  // namespace

TEST(TeamNumerics, KernelsGiveTheOneThreadNumbersAtEveryTeamSize) { expect_same_at_every_team(cases()); }

TEST(TeamNumerics, NetworksGiveTheOneThreadNumbersAtEveryTeamSize) { expect_same_at_every_team(networks()); }

// The sigmoid that keeps the one-thread numbers is the library's own: on one
// thread, equal to it for a dense tensor, layout included.
TEST(TeamNumerics, LibrarySigmoidIsTheLibrarysOnOneThread) {
  at::manual_seed(3);
  const at::Tensor cl = at::randn({1, 5, 100, 90}).contiguous(at::MemoryFormat::ChannelsLast);
  for (const at::Tensor& x : {at::randn({70001}), cl, at::randn({3, 7})}) {
    const at::Tensor got = on_team(1, [&] { return det::library_sigmoid(x); });
    const at::Tensor want = on_team(1, [&] { return at::sigmoid(x); });
    EXPECT_TRUE(at::equal(got, want)) << x.sizes();
    if (x.is_contiguous(at::MemoryFormat::ChannelsLast) && !x.is_contiguous()) {
      EXPECT_TRUE(got.is_contiguous(at::MemoryFormat::ChannelsLast));
    }
  }
}
