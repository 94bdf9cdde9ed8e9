/*
 * Computes the training losses of the detection and segmentation heads. Both entry points start
 * with prepare, which flattens the head's levels into one anchor list, decodes boxes and has
 * task_aligned_assign choose a target for each anchor; the loss terms then read that shared
 * Prepared state. Assignment works in pixels while the box losses work in grid units, so targets
 * are divided by the stride in between. Segmentation adds a mask term that finds each anchor's
 * object through the assigned box index.
 */
#include "detector/loss.h"

#include <ATen/ATen.h>

#include <cmath>

#include "detector/masks.h"

namespace orvane::detector {

namespace {

using at::indexing::Slice;

at::Tensor xywh_to_xyxy(const at::Tensor& b) {
  auto p = b.chunk(4, -1);
  at::Tensor hw = p[2] / 2, hh = p[3] / 2;
  return at::cat({p[0] - hw, p[1] - hh, p[0] + hw, p[1] + hh}, -1);
}

// Rows of `targets` grouped by image: (b, max_n, 5) of class, x1, y1, x2, y2
// in pixels; images with fewer objects are padded with zero rows.
at::Tensor preprocess_targets(const BatchTargets& t, int64_t batch, const at::Tensor& scale_whwh) {
  auto opts = scale_whwh.options();
  const int64_t n = t.batch_idx.defined() ? t.batch_idx.size(0) : 0;
  if (n == 0) return at::zeros({batch, 0, 5}, opts);
  at::Tensor bi = t.batch_idx.to(at::kLong).cpu();
  // Passing the batch size gives images without objects a count too: indices {0, 0, 2} in a batch
  // of 3 give {2, 0, 1}, so max_n is 2.
  at::Tensor counts = at::bincount(bi, {}, batch);
  const int64_t max_n = counts.max().item<int64_t>();
  at::Tensor out = at::zeros({batch, max_n, 5}, opts);
  at::Tensor rows = at::cat({t.cls.view({-1, 1}).to(opts), t.bboxes.to(opts)}, 1);
  for (int64_t i = 0; i < batch; ++i) {
    // Rows keep their order within the image, so slot k is the image's k-th object.
    // segmentation_loss relies on this when it uses the assigned index to pick a mask.
    at::Tensor sel = (bi == i).nonzero().view({-1}).to(opts.device());
    const int64_t k = sel.size(0);
    if (k) out.index_put_({i, Slice(0, k)}, rows.index_select(0, sel));
  }
  // Scales normalised centre/size boxes to pixels and converts them to corners. Padding rows stay
  // all zero, which prepare uses to recognise them.
  at::Tensor boxes = xywh_to_xyxy(out.index({Slice(), Slice(), Slice(1, 5)}) * scale_whwh);
  out.index_put_({Slice(), Slice(), Slice(1, 5)}, boxes);
  return out;
}

// What both losses need from one forward pass. Units differ: pred_bboxes is in grid units, while
// gt_bboxes and the assignment's target_bboxes are in pixels.
struct Prepared {
  at::Tensor pred_distri, pred_scores, anchor_points, stride_tensor, pred_bboxes, imgsz_hw;
  at::Tensor gt_labels, gt_bboxes, mask_gt;
  Assignment a;
  at::Tensor target_scores_sum;
};

Prepared prepare(const HeadOutput& out, const BatchTargets& targets, const std::vector<double>& strides, int64_t nc,
                 int64_t topk) {
  Prepared p;
  const auto& feats = out.feats;
  const int64_t b = feats[0].size(0);
  const int64_t no = nc + 4 * kRegMax;
  std::vector<at::Tensor> flat;
  // Each level becomes (b, no, cells), so levels of different size can be joined along the last
  // dimension. A 640 x 640 input with strides 8, 16 and 32 gives 6400 + 1600 + 400 = 8400 anchors.
  for (const auto& f : feats) flat.push_back(f.view({b, no, -1}));
  auto parts = at::cat(flat, 2).split({4 * kRegMax, nc}, 1);
  p.pred_distri = parts[0].permute({0, 2, 1}).contiguous();
  p.pred_scores = parts[1].permute({0, 2, 1}).contiguous();
  auto ap = make_anchors(feats, strides, 0.5);
  p.anchor_points = ap.first;
  p.stride_tensor = ap.second;
  // The input size is recovered from the first level, so strides[0] must belong to feats[0].
  const double h = static_cast<double>(feats[0].size(2)) * strides[0];
  const double w = static_cast<double>(feats[0].size(3)) * strides[0];
  p.imgsz_hw = at::tensor({h, w}, p.pred_scores.options());
  at::Tensor scale = at::tensor({w, h, w, h}, p.pred_scores.options());
  at::Tensor tg = preprocess_targets(targets, b, scale);
  p.gt_labels = tg.index({Slice(), Slice(), Slice(0, 1)});
  p.gt_bboxes = tg.index({Slice(), Slice(), Slice(1, 5)});
  // A real box has a positive coordinate sum and a padding row sums to zero, which gives a (b,
  // max_n, 1) mask.
  p.mask_gt = p.gt_bboxes.sum(2, true).gt(0);

  // Expected distance per side from the bin distribution, then corners in
  // grid units.
  at::Tensor proj = at::arange(kRegMax, p.pred_distri.options());
  // The softmax turns 16 bins into probabilities and the product takes their mean: equal mass on
  // bins 3 and 4 gives 3.5 grid cells.
  at::Tensor dist = p.pred_distri.view({b, -1, 4, kRegMax}).softmax(3).matmul(proj);
  p.pred_bboxes = dist2bbox(dist, p.anchor_points, false);

  AssignerOptions ao;
  ao.topk = topk;
  ao.num_classes = nc;
  // Predictions are detached because the assignment only selects targets and must not pass
  // gradients. Boxes and anchor points are multiplied by the stride to match the pixel units of
  // gt_bboxes.
  p.a = task_aligned_assign(ao, p.pred_scores.detach().sigmoid(), (p.pred_bboxes.detach() * p.stride_tensor),
                            p.anchor_points * p.stride_tensor, p.gt_labels, p.gt_bboxes, p.mask_gt);
  // Divisor shared by the box, DFL and class losses. The floor of 1 avoids dividing by zero when
  // no anchor is assigned.
  p.target_scores_sum = p.a.target_scores.sum().clamp_min(1.0);
  return p;
}

// Box (CIoU) and DFL losses over the foreground anchors; target boxes in
// grid units.
std::pair<at::Tensor, at::Tensor> bbox_loss(const Prepared& p, const at::Tensor& target_bboxes_grid) {
  const at::Tensor& fg = p.a.fg_mask;
  // Anchors that match their box better weigh more. The trailing dimension of 1 lines up with the
  // per-anchor results of bbox_iou and df_loss.
  at::Tensor weight = p.a.target_scores.sum(-1).index({fg}).unsqueeze(-1);
  at::Tensor iou = bbox_iou(p.pred_bboxes.index({fg}), target_bboxes_grid.index({fg}), false, true);
  at::Tensor loss_iou = ((1.0 - iou) * weight).sum() / p.target_scores_sum;
  at::Tensor target_ltrb = bbox2dist(p.anchor_points, target_bboxes_grid, kRegMax);
  // Each foreground anchor supplies four rows of bins, one per side, and df_loss averages them
  // back to one value per anchor.
  at::Tensor ld = df_loss(p.pred_distri.index({fg}).view({-1, kRegMax}), target_ltrb.index({fg})) * weight;
  return {loss_iou, ld.sum() / p.target_scores_sum};
}

// Runs over every anchor, not just the foreground: background anchors have all-zero targets and so
// learn low scores.
at::Tensor class_loss(const Prepared& p) {
  return at::binary_cross_entropy_with_logits(p.pred_scores, p.a.target_scores.to(p.pred_scores.dtype()), {}, {},
                                              at::Reduction::None)
             .sum() /
         p.target_scores_sum;
}

}  // namespace

// Boxes lie along the last dimension, which shrinks to 1 in the result; the other dimensions
// broadcast. For (0, 0, 2, 2) and (1, 1, 3, 3) the intersection is 1 and the union 7, so IoU is
// about 0.143. CIoU subtracts the centre term 2 / 18 and no shape term, leaving about 0.032. CIoU
// can be negative for boxes that are far apart.
at::Tensor bbox_iou(const at::Tensor& box1, const at::Tensor& box2, bool xywh, bool ciou, double eps) {
  at::Tensor b1x1, b1y1, b1x2, b1y2, b2x1, b2y1, b2x2, b2y2, w1, h1, w2, h2;
  if (xywh) {
    auto a = box1.chunk(4, -1), b = box2.chunk(4, -1);
    b1x1 = a[0] - a[2] / 2, b1x2 = a[0] + a[2] / 2, b1y1 = a[1] - a[3] / 2, b1y2 = a[1] + a[3] / 2;
    b2x1 = b[0] - b[2] / 2, b2x2 = b[0] + b[2] / 2, b2y1 = b[1] - b[3] / 2, b2y2 = b[1] + b[3] / 2;
  } else {
    auto a = box1.chunk(4, -1), b = box2.chunk(4, -1);
    b1x1 = a[0], b1y1 = a[1], b1x2 = a[2], b1y2 = a[3];
    b2x1 = b[0], b2y1 = b[1], b2x2 = b[2], b2y2 = b[3];
  }
  // The heights get eps because they are divisors in the aspect-ratio term below.
  w1 = b1x2 - b1x1, h1 = b1y2 - b1y1 + eps;
  w2 = b2x2 - b2x1, h2 = b2y2 - b2y1 + eps;
  // Each side is clamped before multiplying; otherwise two boxes apart on both axes would give two
  // negative lengths and a positive area.
  at::Tensor inter = (at::minimum(b1x2, b2x2) - at::maximum(b1x1, b2x1)).clamp_min(0) *
                     (at::minimum(b1y2, b2y2) - at::maximum(b1y1, b2y1)).clamp_min(0);
  at::Tensor uni = w1 * h1 + w2 * h2 - inter + eps;
  at::Tensor iou = inter / uni;
  if (!ciou) return iou;
  at::Tensor cw = at::maximum(b1x2, b2x2) - at::minimum(b1x1, b2x1);
  at::Tensor ch = at::maximum(b1y2, b2y2) - at::minimum(b1y1, b2y1);
  at::Tensor c2 = cw.pow(2) + ch.pow(2) + eps;
  // The corner sums are twice the centres, so the squared distance is divided by 4.
  at::Tensor rho2 = ((b2x1 + b2x2 - b1x1 - b1x2).pow(2) + (b2y1 + b2y2 - b1y1 - b1y2).pow(2)) / 4;
  at::Tensor v = (4.0 / (M_PI * M_PI)) * (at::atan(w2 / h2) - at::atan(w1 / h1)).pow(2);
  at::Tensor alpha;
  {
    at::NoGradGuard no_grad;
    // alpha acts as a constant weight, so gradients reach the shape term through v only. The eps
    // keeps the divisor above zero when the boxes coincide.
    alpha = v / (v - iou + (1 + eps));
  }
  return iou - (rho2 / c2 + v * alpha);
}

// Splits a fractional distance between its two neighbouring bins: a target of 3.3 gives bin 3 the
// weight 0.7 and bin 4 the weight 0.3. Targets must be non-negative and their integer part plus
// one must still be a valid bin, since both are used as class indices.
at::Tensor df_loss(const at::Tensor& pred_dist, const at::Tensor& target) {
  at::Tensor tl = target.to(at::kLong);
  at::Tensor tr = tl + 1;
  at::Tensor wl = tr.to(target.dtype()) - target;
  at::Tensor wr = 1 - wl;
  at::Tensor ce_l = at::cross_entropy_loss(pred_dist, tl.view({-1}), {}, at::Reduction::None).view(tl.sizes());
  at::Tensor ce_r = at::cross_entropy_loss(pred_dist, tr.view({-1}), {}, at::Reduction::None).view(tl.sizes());
  return (ce_l * wl + ce_r * wr).mean(-1, true);
}

// An anchor is inside when its smallest signed distance to the four sides exceeds eps, so points
// on an edge are out. Returns a (bs, nb, na) mask.
at::Tensor select_candidates_in_gts(const at::Tensor& xy_centers, const at::Tensor& gt_bboxes, double eps) {
  const int64_t na = xy_centers.size(0), bs = gt_bboxes.size(0), nb = gt_bboxes.size(1);
  auto lt_rb = gt_bboxes.view({-1, 1, 4}).chunk(2, 2);
  at::Tensor deltas =
      at::cat({xy_centers.unsqueeze(0) - lt_rb[0], lt_rb[1] - xy_centers.unsqueeze(0)}, 2).view({bs, nb, na, -1});
  return std::get<0>(deltas.min(3)).gt(eps);
}

Assignment task_aligned_assign(const AssignerOptions& o, const at::Tensor& pd_scores, const at::Tensor& pd_bboxes,
                               const at::Tensor& anc_points, const at::Tensor& gt_labels, const at::Tensor& gt_bboxes,
                               const at::Tensor& mask_gt_in) {
  at::NoGradGuard no_grad;
  const int64_t bs = pd_scores.size(0), na = pd_scores.size(1), n = gt_bboxes.size(1);
  Assignment r;
  auto dev = pd_scores.device();
  // Without boxes there is nothing to rank, and the reductions over the box dimension below cannot
  // run on size zero. Every anchor becomes background, labelled num_classes, with zero scores.
  if (n == 0) {
    r.target_labels = at::full({bs, na}, o.num_classes, at::TensorOptions().dtype(at::kLong).device(dev));
    r.target_bboxes = at::zeros_like(pd_bboxes);
    r.target_scores = at::zeros_like(pd_scores);
    r.fg_mask = at::zeros({bs, na}, at::TensorOptions().dtype(at::kBool).device(dev));
    r.target_gt_idx = at::zeros({bs, na}, at::TensorOptions().dtype(at::kLong).device(dev));
    return r;
  }
  // Candidates: anchors inside a real box.
  at::Tensor mask_in_gts = select_candidates_in_gts(anc_points, gt_bboxes).to(pd_scores.dtype());
  at::Tensor mask_gt = mask_gt_in.to(pd_scores.dtype());
  at::Tensor cand = (mask_in_gts * mask_gt).to(at::kBool);  // (b, n, A)

  // Alignment metric s^alpha * IoU^beta of each (box, anchor) candidate.
  at::Tensor overlaps = at::zeros({bs, n, na}, pd_bboxes.options());
  at::Tensor bbox_scores = at::zeros({bs, n, na}, pd_scores.options());
  // The clamp keeps the class a valid index for gather.
  at::Tensor lab = gt_labels.to(at::kLong).squeeze(-1).clamp(0, o.num_classes - 1);  // (b, n)
  // pd_scores (b, A, nc) -> score of each box's class at every anchor (b, n, A)
  at::Tensor cls_scores = pd_scores.permute({0, 2, 1}).gather(1, lab.unsqueeze(-1).expand({bs, n, na}));
  bbox_scores.index_put_({cand}, cls_scores.index({cand}));
  at::Tensor pd = pd_bboxes.unsqueeze(1).expand({bs, n, na, 4}).index({cand});
  at::Tensor gt = gt_bboxes.unsqueeze(2).expand({bs, n, na, 4}).index({cand});
  // Negative CIoU is cut to zero before it is raised to a power; pairs that are not candidates
  // keep the initial zero.
  overlaps.index_put_({cand}, bbox_iou(gt, pd, false, true).squeeze(-1).clamp_min(0).to(overlaps.dtype()));
  at::Tensor align_metric = bbox_scores.pow(o.alpha) * overlaps.pow(o.beta);

  // Top-k anchors per box by the metric (padding boxes take none).
  const int64_t k = std::min(o.topk, na);
  at::Tensor topk_idxs = std::get<1>(align_metric.topk(k, -1, true));
  at::Tensor topk_mask = mask_gt.expand({bs, n, k}).to(at::kBool);
  // Points all k picks of a padding box at anchor 0, so they can be recognised by their repeated
  // count. A real box's picks are distinct and count once each.
  topk_idxs = topk_idxs.masked_fill(~topk_mask, 0);
  at::Tensor count = at::zeros({bs, n, na}, align_metric.options().dtype(at::kChar));
  at::Tensor ones = at::ones({bs, n, 1}, count.options());
  for (int64_t j = 0; j < k; ++j) count.scatter_add_(-1, topk_idxs.narrow(2, j, 1), ones);
  count.masked_fill_(count > 1, 0);  // the padding rows' repeated index 0
  // A box with fewer than k anchors inside it also picks anchors with a zero metric; multiplying
  // by mask_in_gts drops those outside the box. mask_gt removes padding rows even when k is 1 and
  // their count was not cleared.
  at::Tensor mask_pos = count.to(align_metric.dtype()) * mask_in_gts * mask_gt;

  // An anchor claimed by several boxes keeps the box it overlaps most.
  at::Tensor fg = mask_pos.sum(-2);
  if (fg.max().item<double>() > 1) {
    at::Tensor multi = (fg.unsqueeze(1) > 1).expand({bs, n, na});
    // The maximum is taken over all of the image's boxes, so a contested anchor can go to a box
    // that did not have it in its top k.
    at::Tensor max_idx = overlaps.argmax(1);
    at::Tensor is_max = at::zeros_like(mask_pos).scatter_(1, max_idx.unsqueeze(1), 1.0);
    mask_pos = at::where(multi, is_max, mask_pos);
    fg = mask_pos.sum(-2);
  }
  // Background anchors get an index as well, so readers must check fg_mask before using it.
  at::Tensor target_gt_idx = mask_pos.argmax(-2);  // (b, A)

  // Targets of each anchor from its box.
  at::Tensor batch_ind = at::arange(bs, target_gt_idx.options()).unsqueeze(-1);
  // Offsets each image's indices into the flattened list of boxes: with n = 5, box 3 of image 2
  // becomes 13.
  at::Tensor flat_idx = target_gt_idx + batch_ind * n;
  at::Tensor target_labels = gt_labels.to(at::kLong).flatten().index({flat_idx}).clamp_min(0);
  at::Tensor target_bboxes = gt_bboxes.view({-1, 4}).index({flat_idx});
  at::Tensor target_scores = at::one_hot(target_labels.clamp_max(o.num_classes - 1), o.num_classes);
  at::Tensor fg_scores_mask = fg.unsqueeze(-1).expand({bs, na, o.num_classes}) > 0;
  target_scores = at::where(fg_scores_mask, target_scores, at::zeros_like(target_scores)).to(pd_scores.dtype());

  // Scores normalised so each box's best anchor gets the box's best IoU.
  align_metric = align_metric * mask_pos;
  at::Tensor pos_align = std::get<0>(align_metric.max(-1, true));
  at::Tensor pos_overlaps = std::get<0>((overlaps * mask_pos).max(-1, true));
  // With metrics 0.2 and 0.1 for a box whose best IoU is 0.8, the anchors get about 0.8 and 0.4.
  // The eps avoids 0 / 0 for boxes without a positive anchor.
  at::Tensor norm = std::get<0>((align_metric * pos_overlaps / (pos_align + o.eps)).max(-2)).unsqueeze(-1);
  r.target_labels = target_labels;
  r.target_bboxes = target_bboxes;
  r.target_scores = target_scores * norm;
  r.fg_mask = fg > 0;
  r.target_gt_idx = target_gt_idx;
  return r;
}

// With no foreground anchor the box and DFL terms stay zero and only the class loss trains the
// network.
LossResult detection_loss(const HeadOutput& out, const BatchTargets& targets, const std::vector<double>& strides,
                          int64_t nc, const LossGains& gains, int64_t topk) {
  Prepared p = prepare(out, targets, strides, nc, topk);
  const int64_t b = out.feats[0].size(0);
  at::Tensor zero = at::zeros({}, p.pred_scores.options());
  at::Tensor lbox = zero, ldfl = zero;
  at::Tensor lcls = class_loss(p);
  if (p.a.fg_mask.any().item<bool>()) {
    // Target boxes go from pixels to grid units, the units of pred_bboxes and the anchor points.
    auto bl = bbox_loss(p, p.a.target_bboxes / p.stride_tensor);
    lbox = bl.first;
    ldfl = bl.second;
  }
  lbox = lbox * gains.box;
  lcls = lcls * gains.cls;
  ldfl = ldfl * gains.dfl;
  LossResult r;
  // The total is scaled by the batch size; parts are not, and are detached, in the order box,
  // class, DFL.
  r.total = (lbox + lcls + ldfl) * static_cast<double>(b);
  r.parts = at::stack({lbox, lcls, ldfl}).detach();
  return r;
}

// Takes (k, h, w) masks to (k, mh, mw). Shrinking averages, so values become coverage fractions: a
// cell over 4 x 4 pixels with 8 set gets 0.5. If either side has to grow, bilinear interpolation
// is used instead.
at::Tensor masks_to_proto_grid(const at::Tensor& masks, int64_t mh, int64_t mw) {
  at::Tensor m = masks.to(at::kFloat);
  const int64_t h = m.size(-2), w = m.size(-1);
  if (h == mh && w == mw) return m;
  if (m.size(0) == 0) return at::zeros({0, mh, mw}, m.options());
  m = m.unsqueeze(1);  // (k, 1, h, w)
  if (h >= mh && w >= mw) m = at::adaptive_avg_pool2d(m, {mh, mw});
  else m = at::upsample_bilinear2d(m, {mh, mw}, false);
  return m.squeeze(1);
}

// Adds a mask term to the detection losses. With overlap, each image has one map in which object j
// is stored as value j + 1; otherwise masks holds one mask per object, in the same row order as
// batch_idx.
LossResult segmentation_loss(const HeadOutput& out, const BatchTargets& targets, const std::vector<double>& strides,
                             int64_t nc, bool overlap, const LossGains& gains, int64_t topk) {
  Prepared p = prepare(out, targets, strides, nc, topk);
  const int64_t b = out.feats[0].size(0);
  const at::Tensor& proto = out.proto;  // (b, nm, mh, mw)
  const int64_t nm = proto.size(1), mh = proto.size(2), mw = proto.size(3);
  at::Tensor pred_masks = out.mask_coef.permute({0, 2, 1}).contiguous();  // (b, A, nm)
  at::Tensor zero = at::zeros({}, p.pred_scores.options());
  at::Tensor lbox = zero, ldfl = zero, lseg = zero;
  at::Tensor lcls = class_loss(p);
  const bool any_fg = p.a.fg_mask.any().item<bool>();
  if (any_fg) {
    auto bl = bbox_loss(p, p.a.target_bboxes / p.stride_tensor);
    lbox = bl.first;
    ldfl = bl.second;

    at::Tensor masks = targets.masks.to(proto.device(), at::kFloat);
    const double ih = p.imgsz_hw[0].item<double>(), iw = p.imgsz_hw[1].item<double>();
    at::Tensor norm = at::tensor({iw, ih, iw, ih}, proto.options());
    at::Tensor to_mask = at::tensor({static_cast<double>(mw), static_cast<double>(mh), static_cast<double>(mw),
                                     static_cast<double>(mh)},
                                    proto.options());
    at::Tensor bidx = targets.batch_idx.to(proto.device()).view({-1});
    // One mask per object: all on the prototype grid at once.
    if (!overlap) masks = masks_to_proto_grid(masks, mh, mw);
    for (int64_t i = 0; i < b; ++i) {
      at::Tensor fg_i = p.a.fg_mask[i];
      if (!fg_i.any().item<bool>()) continue;
      at::Tensor mask_idx = p.a.target_gt_idx[i].index({fg_i});
      // The image's objects on the prototype grid, once each, then one per
      // foreground anchor.
      at::Tensor own;
      if (overlap) {
        // Only objects up to the highest assigned index are expanded.
        const int64_t k = mask_idx.max().item<int64_t>() + 1;
        // The map is split by object before it is resized, since averaging the stored numbers
        // would blend objects 1 and 3 into a false 2.
        own = masks_to_proto_grid(masks[i].unsqueeze(0) == at::arange(1, k + 1, masks.options()).view({-1, 1, 1}),
                                  mh, mw);
      } else {
        own = masks.index({bidx == static_cast<double>(i)});
      }
      at::Tensor gt_mask = own.index({mask_idx}).to(proto.dtype());
      at::Tensor xyxyn = p.a.target_bboxes[i].index({fg_i}) / norm;
      at::Tensor area = (xyxyn.select(1, 2) - xyxyn.select(1, 0)) * (xyxyn.select(1, 3) - xyxyn.select(1, 1));
      at::Tensor mxyxy = xyxyn * to_mask;
      // Each foreground anchor's nm coefficients weight the image's prototypes, giving one map of
      // mask logits per anchor.
      at::Tensor pm = at::matmul(pred_masks[i].index({fg_i}), proto[i].view({nm, -1})).view({-1, mh, mw});
      at::Tensor l = at::binary_cross_entropy_with_logits(pm, gt_mask, {}, {}, at::Reduction::None);
      // The mean runs over the whole grid, so it is divided by the box's share of the image; a box
      // covering a quarter is divided by 0.25. This keeps small objects from counting less, and
      // 1e-9 guards an empty box.
      lseg = lseg + (crop_mask(l, mxyxy).mean({1, 2}) / (area + 1e-9)).sum();
    }
    // Averages over the foreground anchors of the whole batch, not per image.
    lseg = lseg / p.a.fg_mask.sum().clamp_min(1).to(lseg.dtype());
  }
  // Keep the mask branches in the graph when no anchor is foreground.
  lseg = lseg + (proto * 0).sum() + (pred_masks * 0).sum();
  lbox = lbox * gains.box;
  // The mask term shares the box gain.
  lseg = lseg * gains.box;
  lcls = lcls * gains.cls;
  ldfl = ldfl * gains.dfl;
  LossResult r;
  r.total = (lbox + lseg + lcls + ldfl) * static_cast<double>(b);
  // The mask loss sits second here, so class and DFL are one place later than in detection_loss.
  r.parts = at::stack({lbox, lseg, lcls, ldfl}).detach();
  return r;
}

}  // namespace orvane::detector
