// Class-aware weight transfer: a network built for this run's class list
// takes the weights of a base model trained for another list. Which tensors
// carry classes is found by building the architecture at two probe counts.
#include <ATen/ATen.h>
#include <c10/core/GradMode.h>

#include <unordered_map>

#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_engine/warm_start/warm_start_detail.h"
#include "weights/weights_file.h"

namespace orvane::warm_start {

namespace {

// Above 100, so a hidden layer sized min(nc, 100) is the same in both probes.
constexpr int64_t kProbeA = 200;
// One apart from kProbeA, so an axis that reads 200 and then 201 is taken as the class count
// itself. An axis of nc + 4 reads 204 and 205 and is not.
constexpr int64_t kProbeB = 201;

std::vector<int64_t> sizes(const at::Tensor& t) { return t.sizes().vec(); }

// old_state_of leaves an undefined tensor where an entry was no tensor. The error is raised here,
// and so only for keys the new network has.
const at::Tensor& checked(const std::string& key, const at::Tensor& t) {
  if (!t.defined()) throw TypeError("base weight " + pytext::repr_str(key) + " is not a tensor");
  return t;
}

}  // namespace

Shapes _shapes(const torch::nn::Module& module) {
  Shapes out;
  for (const auto& [k, t] : models::state_dict(module)) out.emplace_back(k, sizes(t));
  return out;
}

// Sorts the tensors whose shape follows the class count: `axes` holds those where exactly one axis
// equals the count, `other` those that change in a different way. Keys with equal shapes in both
// probes appear in neither.
ClassAxes _class_axes(const Builder& build) {
  const Shapes a = _shapes(*build(kProbeA));
  const Shapes b_list = _shapes(*build(kProbeB));
  std::unordered_map<std::string, const std::vector<int64_t>*> b;
  for (const auto& [k, s] : b_list) b.emplace(k, &s);
  ClassAxes out;
  for (const auto& [k, s] : a) {
    auto it = b.find(k);
    if (it == b.end() || *it->second == s) continue;
    const std::vector<int64_t>& t = *it->second;
    std::vector<size_t> diff;
    // Shapes of different rank leave `diff` empty, which sends the tensor to `other`.
    if (s.size() == t.size())
      for (size_t d = 0; d < s.size(); ++d)
        if (s[d] != t[d]) diff.push_back(d);
    if (diff.size() == 1 && s[diff[0]] == kProbeA && t[diff[0]] == kProbeB)
      out.axes.emplace_back(k, static_cast<int64_t>(diff[0]));
    else
      out.other.insert(k);
  }
  return out;
}

OldState old_state_of(const Value& mapping) {
  const Dict* d = mapping.get_if<Dict>();
  if (!d) throw TypeError(std::string("a weight mapping must be a dict, not ") + mapping.type_name());
  OldState out;
  for (const auto& [k, v] : d->items) {
    if (!k.is<std::string>()) continue;  // no network key is anything but text
    if (const auto* t = v.get_if<TensorValue>())
      out.emplace_back(k.as<std::string>(), weights::to_torch(*t));
    else
      out.emplace_back(k.as<std::string>(), at::Tensor());
  }
  return out;
}

// Fills `new_model` from the old weights, class rows matched by name. `build` must give the same
// architecture as `new_model`, since the probes decide how its tensors are treated. The model is
// not written to before the final load, so an error thrown earlier leaves it as it was.
TensorCounts transfer(torch::nn::Module& new_model, const OldState& old_state,
                      const std::vector<std::string>& old_classes, const std::vector<std::string>& new_classes,
                      const Builder& build) {
  const models::StateDict new_sd = models::state_dict(new_model);
  const ClassAxes ca = _class_axes(build);
  std::unordered_map<std::string, int64_t> axes(ca.axes.begin(), ca.axes.end());
  // Order counts too: the same names in another order are not the same classes.
  const bool same_classes = old_classes == new_classes;

  std::set<std::string> nc_dependent = ca.other;
  for (const auto& [k, ax] : ca.axes) nc_dependent.insert(k);
  std::unordered_map<std::string, const at::Tensor*> fresh;
  for (const auto& [k, t] : new_sd) fresh.emplace(k, &t);
  // A layer sized min(nc, 100) has 100 units in both probes, yet 3 against 5 when the class count
  // goes from 3 to 5. Without this pass it would be reported as a different architecture; with it,
  // the layer is merely reset.
  if (old_classes.size() != new_classes.size()) {
    // Tensors that follow the class count only below the probe range.
    for (const auto& [k, s] : _shapes(*build(static_cast<int64_t>(old_classes.size())))) {
      auto it = fresh.find(k);
      if (it != fresh.end() && sizes(*it->second) != s) nc_dependent.insert(k);
    }
  }

  std::unordered_map<std::string, const at::Tensor*> old;
  for (const auto& [k, t] : old_state) old[k] = &t;  // a repeated key keeps its last value

  std::vector<std::string> mismatched;
  for (const auto& [k, f] : new_sd) {
    if (nc_dependent.count(k)) continue;
    auto it = old.find(k);
    if (it == old.end() || sizes(checked(k, *it->second)) != sizes(f)) mismatched.push_back(k);
  }
  if (!mismatched.empty())
    throw Incompatible("its architecture differs from this run's (" + std::to_string(mismatched.size()) + " of " +
                       std::to_string(new_sd.size()) + " weight tensors don't match, e.g. " +
                       pytext::repr_str(mismatched.front()) + ")");

  std::unordered_map<std::string, int64_t> old_idx;
  for (size_t i = 0; i < old_classes.size(); ++i) old_idx[old_classes[i]] = static_cast<int64_t>(i);
  // Pairs of (new index, old index). Old cat, dog and new dog, bird, cat give (0, 1) and (2, 0);
  // bird gets no pair. For a repeated old name the last index counts.
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (size_t j = 0; j < new_classes.size(); ++j) {
    auto it = old_idx.find(new_classes[j]);
    if (it != old_idx.end()) pairs.emplace_back(static_cast<int64_t>(j), it->second);
  }

  at::NoGradGuard no_grad;
  models::StateDict merged;
  merged.reserve(new_sd.size());
  TensorCounts counts;
  int64_t class_reset = 0;
  for (const auto& [k, f] : new_sd) {
    auto oit = old.find(k);
    const at::Tensor* o = oit == old.end() ? nullptr : &checked(k, *oit->second);
    auto ait = axes.find(k);
    const bool has_ax = ait != axes.end();
    const int64_t ax = has_ax ? ait->second : -1;
    bool remap = has_ax && o && o->dim() == f.dim() &&
                 o->size(ax) == static_cast<int64_t>(old_classes.size());
    if (remap)
      for (int64_t d = 0; d < f.dim(); ++d)
        if (d != ax && o->size(d) != f.size(d)) remap = false;
    if (remap) {
      // Starting from a copy of the fresh tensor leaves classes without a pair at their new
      // initial values.
      at::Tensor t = f.detach().clone();
      at::Tensor src = o->detach().to(t.scalar_type());
      for (const auto& [j, i] : pairs) t.select(ax, j).copy_(src.select(ax, i));
      merged.emplace_back(k, t);
      ++counts.class_remapped;
    } else if (!has_ax && o && sizes(*o) == sizes(f) && (!ca.other.count(k) || same_classes)) {
      merged.emplace_back(k, o->detach().to(f.scalar_type()));
      ++counts.transferred;
    } else {
      merged.emplace_back(k, f.detach());
      ++counts.reset;
      if (has_ax) ++class_reset;
    }
  }
  counts.class_reset = class_reset;
  // `merged` has one entry for each key of the new network, as strict loading requires.
  models::load_state_dict(new_model, merged, /*strict=*/true);
  return counts;
}

}  // namespace orvane::warm_start
