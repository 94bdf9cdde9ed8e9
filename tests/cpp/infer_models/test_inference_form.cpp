// The inference form of the networks (batch norm folded, channels-last,
// the seg model's fuse per branch, the fast bilinear resize) against the
// plain form, and training with the per-branch fuse against the
// concatenating one.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>

#include <fstream>
#include <string>
#include <vector>

#include "expect_close.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/models/upsample.h"

using namespace orvane::models;

namespace {

// The seg model as first written: every branch upsampled to the finest used
// one, concatenated, then the 1x1 fuse, batch norm, ReLU, dropout,
// classifier. Runs the modules' plain forwards (gradients on).
at::Tensor concat_form(HRNetSegModel& m, const at::Tensor& x) {
  const auto feats = m->encoder->forward(x);
  const size_t first = m->skip_first ? 1 : 0;
  std::vector<at::Tensor> used = {feats[first]};
  for (size_t i = first + 1; i < feats.size(); ++i) {
    used.push_back(at::upsample_bilinear2d(feats[i], {feats[first].size(2), feats[first].size(3)}, false));
  }
  auto y = m->classifier->forward(m->fuse->forward(at::cat(used, 1)));
  return at::upsample_bilinear2d(y, {x.size(2), x.size(3)}, false);
}

// Batch norms with running statistics and affine parameters away from
// their initial values, so folding them is not trivially exact.
void randomise_batch_norms(torch::nn::Module& net) {
  at::NoGradGuard ng;
  for (const auto& mod : net.modules()) {
    if (auto* bn = mod->as<torch::nn::BatchNorm2d>()) {
      bn->running_mean.uniform_(-0.2, 0.2);
      bn->running_var.uniform_(0.5, 2.0);
      bn->weight.uniform_(0.5, 1.5);
      bn->bias.uniform_(-0.2, 0.2);
    }
  }
}

}  // namespace

TEST(InferenceForm, SegModelEqualsThePlainConcatenatingForm) {
  HRNetSegModel m("hrnet_w18", 3, false);
  randomise_batch_norms(*m);
  m->eval();
  for (const auto& shape : std::vector<std::vector<int64_t>>{{1, 3, 64, 64}, {2, 3, 70, 45}}) {
    const auto x = at::rand(shape);
    const at::Tensor want = concat_form(m, x).detach();
    at::Tensor fast;
    {
      c10::InferenceMode guard;
      fast = m->forward(x);
    }
    expect_close(fast, want, "inference mode");
    EXPECT_TRUE(fast.is_contiguous());
    {
      c10::AutoGradMode no_grad(false);
      expect_close(m->forward(x), want, "no-grad guard");
    }
    // Eval with gradients on runs the per-branch training form.
    expect_close(m->forward(x).detach(), want, "eval with gradients");
  }
}

TEST(InferenceForm, FoldedWeightsFollowChangesToTheirSources) {
  HRNetSegModel m("hrnet_w18", 2, false);
  m->eval();
  const auto x = at::rand({1, 3, 64, 64});
  {
    c10::AutoGradMode no_grad(false);
    m->forward(x);  // folds
  }
  // Changed in place (as a load or an optimiser step does): the next
  // inference pass folds again.
  randomise_batch_norms(*m);
  {
    at::NoGradGuard ng;
    m->fuse[0]->as<Conv2dImpl>()->weight.mul_(1.5);
  }
  const at::Tensor want = concat_form(m, x).detach();
  c10::AutoGradMode no_grad(false);
  expect_close(m->forward(x), want, "after changes");
}

// A training pass updates the running statistics in place without bumping
// their version counter: the next inference pass still folds them anew.
TEST(InferenceForm, FoldedWeightsFollowRunningStatisticsOfATrainingPass) {
  TagClassifier m(2, false);
  const auto x = at::rand({2, 3, 64, 64});
  const auto folded = [&] {
    m->eval();
    c10::AutoGradMode no_grad(false);
    return m->forward(x);
  };
  const at::Tensor before = folded();
  {
    at::NoGradGuard ng;
    m->train();
    for (int i = 0; i < 3; ++i) m->forward(x * 4.0 + 1.0);
  }
  const at::Tensor after = folded();
  m->eval();
  const at::Tensor want = m->forward(x).detach();  // gradients on: nothing folded
  EXPECT_FALSE(at::allclose(want, before, 1e-3, 1e-3)) << "the training pass changed nothing";
  expect_close(after, want, "after a training pass");
}

// The per-branch fuse trains as the concatenating one: same loss, same
// gradients, same batch statistics (dropout held off so both see the same
// mask). In double precision: the two forms sum in different orders, and
// in single precision the batch norms' backward passes amplify that
// rounding past any tolerance that would still catch a wrong gradient on
// some processors.
TEST(InferenceForm, PerBranchFuseGivesTheConcatenatingFormsGradients) {
  HRNetSegModel a("hrnet_w18", 2, false), b("hrnet_w18", 2, false);
  StateDict copy;
  for (const auto& [k, t] : state_dict(*a)) copy.emplace_back(k, t.clone());
  load_state_dict(*b, copy);
  for (auto* m : {&a, &b}) {
    (*m)->to(at::kDouble);
    (*m)->train();
    (*m)->fuse->ptr(3)->eval();  // the channel dropout
  }
  const auto x = at::rand({2, 3, 64, 64}, at::kDouble);
  const auto target = at::rand({2, 2, 64, 64}, at::kDouble);
  const auto la = (a->forward(x) - target).pow(2).mean();
  const auto lb = (concat_form(b, x) - target).pow(2).mean();
  la.backward();
  lb.backward();
  EXPECT_NEAR(la.item<double>(), lb.item<double>(), 1e-12 * std::abs(lb.item<double>()));
  const auto sa = state_dict(*a), sb = state_dict(*b);
  const auto pa = a->named_parameters(), pb = b->named_parameters();
  for (const char* key : {"fuse.0.weight", "fuse.1.weight", "classifier.weight", "encoder.conv1.weight",
                          "encoder.incre_modules.3.0.conv3.weight"}) {
    expect_close(pa[key].grad(), pb[key].grad(), std::string("gradient of ") + key, 1e-9);
  }
  for (size_t i = 0; i < sa.size(); ++i) {
    if (sa[i].first.find("running") != std::string::npos) {
      expect_close(sa[i].second, sb[i].second, sa[i].first, 1e-9);
    }
  }
}

TEST(InferenceForm, TagClassifierEqualsThePlainForm) {
  TagClassifier m(4, false);
  randomise_batch_norms(*m);
  m->eval();
  const auto x = at::rand({2, 3, 64, 64});
  const at::Tensor want = m->forward(x).detach();  // gradients on: the plain form
  c10::InferenceMode guard;
  expect_close(m->forward(x), want, "tag logits");
}

// The resize gives the library's results for enlarging, shrinking, equal and
// odd sizes, in both memory layouts, and adds into a map as asked.
TEST(Upsample, BilinearMatchesTheLibrary) {
  c10::InferenceMode guard;
  struct Case {
    int64_t n, c, h, w, oh, ow;
  };
  const Case cases[] = {{1, 5, 8, 8, 32, 32}, {2, 3, 7, 5, 16, 13}, {1, 17, 9, 11, 9, 11},
                        {1, 4, 20, 30, 7, 9}, {1, 1, 1, 1, 4, 3},   {1, 256, 4, 4, 16, 16}};
  for (const auto& c : cases) {
    for (bool cl : {false, true}) {
      at::Tensor x = at::randn({c.n, c.c, c.h, c.w});
      if (cl) x = x.contiguous(at::MemoryFormat::ChannelsLast);
      const std::string what = std::to_string(c.c) + "x" + std::to_string(c.h) + "x" + std::to_string(c.w) +
                               " -> " + std::to_string(c.oh) + "x" + std::to_string(c.ow) + (cl ? " nhwc" : " nchw");
      const at::Tensor want = at::upsample_bilinear2d(x, {c.oh, c.ow}, false);
      const at::Tensor got = upsample_bilinear(x, c.oh, c.ow);
      EXPECT_TRUE(at::allclose(got, want, 1e-6, 1e-6)) << what;
      at::Tensor base = at::randn({c.n, c.c, c.oh, c.ow});
      if (cl) base = base.contiguous(at::MemoryFormat::ChannelsLast);
      at::Tensor sum = base.clone(cl ? at::MemoryFormat::ChannelsLast : at::MemoryFormat::Contiguous);
      upsample_bilinear_add_(sum, x);
      EXPECT_TRUE(at::allclose(sum, base + want, 1e-6, 1e-6)) << what << " (add)";
    }
  }
  // Mixed layouts and other types go through the library.
  at::Tensor sum = at::zeros({1, 2, 8, 8}).contiguous(at::MemoryFormat::ChannelsLast);
  const auto x = at::randn({1, 2, 4, 4});
  upsample_bilinear_add_(sum, x);
  EXPECT_TRUE(at::allclose(sum, at::upsample_bilinear2d(x, {8, 8}, false)));
  const auto d = at::randn({1, 2, 4, 4}, at::kDouble);
  EXPECT_TRUE(at::allclose(upsample_bilinear(d, 8, 8), at::upsample_bilinear2d(d, {8, 8}, false)));
}

// The optimised BLAS is loaded, not the generic reference one (an order of
// magnitude slower for every linear layer).
TEST(Blas, TheLoadedLibraryIsOptimised) {
  at::mm(at::rand({8, 8}), at::rand({8, 8}));
  std::ifstream maps("/proc/self/maps");
  std::string line, blas;
  while (std::getline(maps, line)) {
    // libblas.so.3 answers the BLAS calls (it precedes any other BLAS in
    // load order); on Debian it is an alternative that may point at OpenBLAS
    // or at the reference library.
    if (line.find("libblas.so") != std::string::npos && blas.empty()) blas = line.substr(line.find('/'));
  }
  ASSERT_FALSE(blas.empty()) << "no BLAS library mapped";
  EXPECT_NE(blas.find("openblas"), std::string::npos) << "loaded BLAS: " << blas;
}
