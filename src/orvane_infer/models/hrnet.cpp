/*
 * Builds HRNet from a name and runs it as a feature extractor. Two stride-2 convs and a bottleneck
 * layer give one map; three rounds of transition plus stage then widen it to two, three and four
 * parallel branches, each at half the resolution of the one before. Maps travel between the steps
 * as a vector ordered finest first, and the vector index is also the index into the module lists,
 * so constructors and forward methods must agree on that order. Each final branch ends in its own
 * head.
 */
#include "orvane_infer/models/hrnet.h"

#include <ATen/ATen.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/linear.h>

#include "common/errors.h"
#include "orvane_infer/models/layers.h"
#include "orvane_infer/models/seq.h"

namespace orvane::models {

using detail::batch_norm;
using detail::conv2d;

HRNetConfig hrnet_config(const std::string& name) {
  // The wide variants share one layout and differ only in branch width.
  static const std::vector<std::pair<std::string, int64_t>> widths = {
      {"hrnet_w18", 18}, {"hrnet_w30", 30}, {"hrnet_w32", 32}, {"hrnet_w40", 40},
      {"hrnet_w44", 44}, {"hrnet_w48", 48}, {"hrnet_w64", 64}};
  for (const auto& [n, w] : widths) {
    if (n == name) {
      HRNetConfig c;
      c.name = n;
      c.stage_modules = {1, 4, 3};
      // For hrnet_w18 this gives 18, 36, 72 and 144. Fields not set here keep the HRNetConfig
      // defaults, so the stem and stage 1 are the same for every width.
      c.branch_channels = {w, 2 * w, 4 * w, 8 * w};
      return c;
    }
  }
  throw RuntimeError("Unknown model (" + name + ")");
}

// --- blocks ---------------------------------------------------------------

HRBasicBlockImpl::HRBasicBlockImpl(int64_t in_ch, int64_t planes) {
  // The shortcut has no projection, so in_ch has to equal planes for the sum in forward;
  // HRModuleImpl passes the same width twice.
  conv1 = register_module("conv1", conv2d(in_ch, planes, 3));
  bn1 = register_module("bn1", batch_norm(planes));
  conv2 = register_module("conv2", conv2d(planes, planes, 3));
  bn2 = register_module("bn2", batch_norm(planes));
}

at::Tensor HRBasicBlockImpl::forward(const at::Tensor& x) {
  auto y = conv_bn(*conv1, *bn1, x).relu_();
  y = conv_bn(*conv2, *bn2, y);
  // y is the block's own batch norm output, so adding in place leaves the caller's x untouched.
  return y.add_(x).relu_();
}

HRBottleneckImpl::HRBottleneckImpl(int64_t in_ch, int64_t planes) {
  const int64_t out = planes * 4;
  conv1 = register_module("conv1", conv2d(in_ch, planes, 1));
  bn1 = register_module("bn1", batch_norm(planes));
  conv2 = register_module("conv2", conv2d(planes, planes, 3));
  bn2 = register_module("bn2", batch_norm(planes));
  conv3 = register_module("conv3", conv2d(planes, out, 1));
  bn3 = register_module("bn3", batch_norm(out));
  // With the default configuration the first stage 1 block goes from 64 to 256 channels and gets
  // the projection; later blocks take and return 256, so they register no downsample keys.
  if (in_ch != out) {
    downsample = register_module("downsample",
                                 Seq(conv2d(in_ch, out, 1), batch_norm(out)));
  }
}

at::Tensor HRBottleneckImpl::forward(const at::Tensor& x) {
  auto y = conv_bn(*conv1, *bn1, x).relu_();
  y = conv_bn(*conv2, *bn2, y).relu_();
  y = conv_bn(*conv3, *bn3, y);
  const at::Tensor shortcut = downsample ? downsample->forward(x) : x;
  return y.add_(shortcut).relu_();
}

// --- multi-resolution module ------------------------------------------------

HRModuleImpl::HRModuleImpl(const std::vector<int64_t>& ch, int64_t blocks) : channels(ch) {
  const size_t n = ch.size();
  branches = register_module("branches", torch::nn::ModuleList());
  for (size_t b = 0; b < n; ++b) {
    Seq branch;
    for (int64_t k = 0; k < blocks; ++k) branch->push_back(HRBasicBlock(ch[b], ch[b]));
    branches->push_back(branch);
  }
  fuse_layers = register_module("fuse_layers", torch::nn::ModuleList());
  for (size_t i = 0; i < n; ++i) {
    torch::nn::ModuleList row;
    for (size_t j = 0; j < n; ++j) {
      if (j > i) {
        // Coarser input: 1x1 conv + BN here, resized to branch i in forward.
        row->push_back(Seq(conv2d(ch[j], ch[i], 1), batch_norm(ch[i])));
      } else if (j == i) {
        // Placeholder that keeps column j at index j; forward uses the branch tensor directly
        // instead of calling it.
        row->push_back(torch::nn::Identity());
      } else {
        // Finer input: i - j stride-2 3x3 convs; only the last changes width
        // and has no ReLU.
        Seq chain;
        // Each 3x3 stride-2 conv with padding 1 halves a side rounding up, 15 to 8 to 4, just as
        // the transitions do when they create the branches, so the result fits branch i without
        // resizing. For i = 2, j = 0 the chain is ch[0] to ch[0] with ReLU, then ch[0] to ch[2]
        // without.
        for (size_t k = 0; k < i - j; ++k) {
          if (k == i - j - 1) {
            chain->push_back(Seq(conv2d(ch[j], ch[i], 3, 2), batch_norm(ch[i])));
          } else {
            chain->push_back(Seq(conv2d(ch[j], ch[j], 3, 2), batch_norm(ch[j]),
                                                   torch::nn::ReLU()));
          }
        }
        row->push_back(chain);
      }
    }
    fuse_layers->push_back(row);
  }
}

// xs must hold one map per entry of channels, finest first. All branches run before any fusing,
// because each output row reads every branch result.
std::vector<at::Tensor> HRModuleImpl::forward(std::vector<at::Tensor> xs) {
  const size_t n = channels.size();
  for (size_t b = 0; b < n; ++b) xs[b] = branches->ptr<SeqImpl>(b)->forward(xs[b]);
  std::vector<at::Tensor> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto row = fuse_layers->ptr<torch::nn::ModuleListImpl>(i);
    at::Tensor y;
    for (size_t j = 0; j < n; ++j) {
      at::Tensor t;
      if (j == i) {
        t = xs[j];
      } else {
        t = row->ptr<SeqImpl>(j)->forward(xs[j]);
        if (j > i) {
          // Nearest upsampling to the exact size of branch i, so odd sizes
          // (a side that is not a multiple of 32) line up.
          t = at::upsample_nearest2d(t, {xs[i].size(2), xs[i].size(3)});
        }
      }
      // The first term may be an input (j == i): the sum starts as a new
      // tensor and accumulates in place from there.
      if (!y.defined()) {
        // In row 0 this is xs[0] itself, which later rows still read, so it must not be written
        // to. In other rows it is a new conv result that can take add_ at once.
        y = t;
      } else if (y.is_same(xs[i])) {
        y = y + t;
      } else {
        y.add_(t);
      }
    }
    out.push_back(y.is_same(xs[i]) ? at::relu(y) : y.relu_());
  }
  return out;
}

// --- the feature extractor --------------------------------------------------

namespace {

// New branches come from the last (coarsest) previous branch through chains
// of stride-2 convs; existing branches pass unchanged when widths agree.
torch::nn::ModuleList make_transition(const std::vector<int64_t>& pre,
                                      const std::vector<int64_t>& cur) {
  torch::nn::ModuleList list;
  for (size_t i = 0; i < cur.size(); ++i) {
    if (i < pre.size()) {
      if (cur[i] != pre[i]) {
        list->push_back(Seq(conv2d(pre[i], cur[i], 3), batch_norm(cur[i]),
                                              torch::nn::ReLU()));
      } else {
        list->push_back(torch::nn::Identity());
      }
    } else {
      Seq chain;
      // From widths {w, 2w} to {w, 2w, 4w}, i = 2 gives one conv, 2w to 4w. A longer gap would put
      // same-width convs first.
      for (size_t j = 0; j < i + 1 - pre.size(); ++j) {
        const int64_t in = pre.back();
        const int64_t out = (j == i - pre.size()) ? cur[i] : in;
        chain->push_back(
            Seq(conv2d(in, out, 3, 2), batch_norm(out), torch::nn::ReLU()));
      }
      list->push_back(chain);
    }
  }
  return list;
}

// Returns one map per entry of t. Entries beyond the inputs read the last, coarsest map, so xs
// must not be empty. The module type decides the action: a Seq runs, an Identity passes the same
// tensor on without a copy.
std::vector<at::Tensor> run_transition(const torch::nn::ModuleList& t,
                                       const std::vector<at::Tensor>& xs) {
  std::vector<at::Tensor> out;
  for (size_t i = 0; i < t->size(); ++i) {
    auto m = t->ptr(i);
    const at::Tensor& in = i < xs.size() ? xs[i] : xs.back();
    if (auto seq = std::dynamic_pointer_cast<SeqImpl>(m)) {
      out.push_back(seq->forward(in));
    } else {
      out.push_back(in);
    }
  }
  return out;
}

std::vector<at::Tensor> run_stage(const torch::nn::ModuleList& stage, std::vector<at::Tensor> xs) {
  for (size_t k = 0; k < stage->size(); ++k) xs = stage->ptr<HRModuleImpl>(k)->forward(std::move(xs));
  return xs;
}

// The caller must keep n within v.size(), as the end iterator is computed unchecked; the
// constructor asks for up to 4.
std::vector<int64_t> prefix(const std::vector<int64_t>& v, size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

HRNetFeaturesImpl::HRNetFeaturesImpl(const HRNetConfig& cfg) : config(cfg) {
  const int64_t stem = cfg.stem_width;
  conv1 = register_module("conv1", conv2d(3, stem, 3, 2));
  bn1 = register_module("bn1", batch_norm(stem));
  conv2 = register_module("conv2", conv2d(stem, stem, 3, 2));
  bn2 = register_module("bn2", batch_norm(stem));

  layer1 = register_module("layer1", Seq());
  int64_t in = stem;
  for (int64_t k = 0; k < cfg.stage1_blocks; ++k) {
    layer1->push_back(HRBottleneck(in, cfg.stage1_channels));
    in = cfg.stage1_channels * 4;
  }

  const auto& ch = cfg.branch_channels;
  std::vector<int64_t> pre = {in};
  torch::nn::ModuleList* transitions[] = {&transition1, &transition2, &transition3};
  torch::nn::ModuleList* stages[] = {&stage2, &stage3, &stage4};
  const char* tnames[] = {"transition1", "transition2", "transition3"};
  const char* snames[] = {"stage2", "stage3", "stage4"};
  // Round s builds s + 2 branches. The transition is registered before its stage, which fixes the
  // order of the parameters.
  for (size_t s = 0; s < 3; ++s) {
    const auto cur = prefix(ch, s + 2);
    *transitions[s] = register_module(tnames[s], make_transition(pre, cur));
    torch::nn::ModuleList stage;
    for (int64_t m = 0; m < cfg.stage_modules[s]; ++m) stage->push_back(HRModule(cur, cfg.blocks_per_branch));
    *stages[s] = register_module(snames[s], stage);
    pre = cur;
  }

  // Feature heads: one bottleneck per branch, 32/64/128/256 planes.
  incre_modules = register_module("incre_modules", torch::nn::ModuleList());
  const int64_t head_planes[] = {32, 64, 128, 256};
  for (size_t b = 0; b < 4; ++b) {
    incre_modules->push_back(Seq(HRBottleneck(ch[b], head_planes[b])));
  }

  // modules() walks registered children only, so this has to follow all registrations above.
  for (auto& m : modules(/*include_self=*/false)) {
    if (auto* c = m->as<torch::nn::Conv2d>()) {
      torch::nn::init::kaiming_normal_(c->weight, 0.0, torch::kFanOut, torch::kReLU);
    } else if (auto* bn = m->as<torch::nn::BatchNorm2d>()) {
      torch::nn::init::ones_(bn->weight);
      torch::nn::init::zeros_(bn->bias);
    }
  }
}

std::vector<at::Tensor> HRNetFeaturesImpl::forward(const at::Tensor& x) {
  std::vector<at::Tensor> out;
  auto y = conv_bn(*conv1, *bn1, x).relu_();
  out.push_back(y);
  // y is rebound to a new tensor here, so the in-place ReLU does not alter the stem map already
  // stored in out.
  y = conv_bn(*conv2, *bn2, y).relu_();
  y = layer1->forward(y);
  auto xs = run_transition(transition1, {y});
  xs = run_stage(stage2, std::move(xs));
  xs = run_transition(transition2, xs);
  xs = run_stage(stage3, std::move(xs));
  xs = run_transition(transition3, xs);
  xs = run_stage(stage4, std::move(xs));
  for (size_t b = 0; b < xs.size(); ++b) {
    out.push_back(incre_modules->ptr<SeqImpl>(b)->forward(xs[b]));
  }
  return out;
}

std::vector<int64_t> HRNetFeaturesImpl::channels() const {
  // The last four are head_planes times the bottleneck expansion of 4, 32 * 4 = 128 up to 256 * 4
  // = 1024, and must change together with them.
  return {config.stem_width, 128, 256, 512, 1024};
}

}  // namespace orvane::models
