// Class-aware weight transfer over small networks of known layout, and over
// the detector's own class branch.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/linear.h>

#include <algorithm>

#include "common/errors.h"
#include "detector/description.h"
#include "detector/model.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_engine/warm_start/warm_start_detail.h"

namespace {

namespace ws = orvane::warm_start;

// body -> bn -> [hidden sized min(nc, 100)] -> cls: 9 tensors (11 with hidden),
// a 0-dim counter among them.
struct TinyImpl : torch::nn::Module {
  // Seven tensors have shapes that do not depend on nc: two in body and five in bn. The cls pair
  // does depend on it, and so does the hid pair while nc is below 100, which is what the expected
  // counts below rest on.
  TinyImpl(int64_t nc, bool hidden) {
    body = register_module("body", torch::nn::Linear(3, 4));
    bn = register_module("bn", torch::nn::BatchNorm1d(4));
    int64_t width = 4;
    if (hidden) {
      // The width follows the class count only up to the cap: 5 classes give 5, 8 give 8 and 150
      // give 100. It looks like a class axis for small counts but is not one, since its units
      // belong to no class.
      width = std::min<int64_t>(nc, 100);
      hid = register_module("hid", torch::nn::Linear(4, width));
    }
    cls = register_module("cls", torch::nn::Linear(width, nc));
  }
  // The holders start empty, so `hid` stays null and unregistered, and absent from the state_dict,
  // unless it is asked for.
  torch::nn::Linear body{nullptr}, hid{nullptr}, cls{nullptr};
  torch::nn::BatchNorm1d bn{nullptr};
};
TORCH_MODULE(Tiny);

// `hidden` is captured by value because the returned builder outlives this call. ptr() hands out
// the shared pointer, which converts to one of the base class.
ws::Builder tiny_builder(bool hidden) {
  return [hidden](int64_t n) -> std::shared_ptr<torch::nn::Module> { return Tiny(n, hidden).ptr(); };
}

// The clones are independent of the network, so a snapshot keeps its values when transfer later
// writes into the same module.
ws::OldState state_of(torch::nn::Module& m) {
  ws::OldState out;
  for (const auto& [k, t] : orvane::models::state_dict(m)) out.emplace_back(k, t.detach().clone());
  return out;
}

// A missing key gives an undefined tensor, and comparing with it throws, so a wrong key cannot
// pass as a match.
at::Tensor find(const ws::OldState& s, const std::string& key) {
  for (const auto& [k, t] : s)
    if (k == key) return t;
  return {};
}

std::vector<std::string> names(std::initializer_list<const char*> xs) { return {xs.begin(), xs.end()}; }

// The hidden layer must not be reported. That requires both probe networks to have the same hidden
// width, so both class counts must be at or above the cap of 100.
TEST(Transfer, ClassAxesFromTheTwoProbes) {
  const ws::ClassAxes ca = ws::_class_axes(tiny_builder(true));
  EXPECT_EQ(ca.axes, (std::vector<std::pair<std::string, int64_t>>{{"cls.weight", 0}, {"cls.bias", 0}}));
  EXPECT_TRUE(ca.other.empty());
}

TEST(Transfer, CountsAndRowsPerClassListCase) {
  struct Case {
    const char* what;
    std::vector<std::string> old_classes, new_classes;
    bool hidden;
    int64_t base_rows;  // rows the base network was built with
    // An absent class_reset is read as -1, which none of the cases expects, so the optional must
    // be filled.
    std::vector<int64_t> counts;  // transferred, class_remapped, reset, class_reset
  };
  // The counts add up to all the tensors. From 5 to 8 classes hid.weight, hid.bias and cls.weight
  // change shape beyond their class rows and are reset, while cls.bias is still matched by name: 7
  // + 1 + 3 = 11. In the last case the base has 4 rows for 3 names, so no row can be tied to a
  // name and both cls tensors are reset: 7 + 0 + 2 = 9.
  const std::vector<Case> cases = {
      {"identical", names({"a", "b", "c"}), names({"a", "b", "c"}), false, 3, {7, 2, 0, 0}},
      {"reordered", names({"a", "b", "c"}), names({"c", "a", "b"}), false, 3, {7, 2, 0, 0}},
      {"added and removed", names({"a", "b", "c"}), names({"b", "c", "d", "e"}), false, 3, {7, 2, 0, 0}},
      {"no common class", names({"a", "b"}), names({"x", "y"}), false, 2, {7, 2, 0, 0}},
      {"hidden width 5 -> 8", names({"a", "b", "c", "d", "e"}), names({"a", "b", "c", "d", "e", "f", "g", "h"}),
       true, 5, {7, 1, 3, 1}},
      {"rows differ from the list", names({"a", "b", "c"}), names({"a", "b", "c"}), false, 4, {7, 0, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One seed makes the run repeatable. Both networks draw from the same stream one after the
    // other, so their random weights differ and an equal row means it was copied.
    torch::manual_seed(1);
    Tiny base(c.base_rows, c.hidden);
    const ws::OldState old = state_of(*base);
    Tiny fresh(static_cast<int64_t>(c.new_classes.size()), c.hidden);
    // Taken before transfer, because it is the only way to recognise afterwards the rows that were
    // to keep their fresh values.
    const ws::OldState before = state_of(*fresh);
    const ws::TensorCounts n = ws::transfer(*fresh, old, c.old_classes, c.new_classes, tiny_builder(c.hidden));
    EXPECT_EQ((std::vector<int64_t>{n.transferred, n.class_remapped, n.reset, n.class_reset.value_or(-1)}), c.counts);

    // Shared layers carry the base values.
    EXPECT_TRUE(fresh->body->weight.equal(find(old, "body.weight")));
    EXPECT_TRUE(fresh->bn->running_var.equal(find(old, "bn.running_var")));
    // Class rows follow the names; new names keep their fresh rows.
    if (c.counts[1] > 0) {
      // The bias is checked and not the weight, because in the hidden-width case the bias is the
      // only class tensor that is remapped.
      const at::Tensor bias = fresh->cls->bias;
      for (size_t j = 0; j < c.new_classes.size(); ++j) {
        // For {"a","b","c"} to {"b","c","d","e"}, new rows 0 and 1 must equal base rows 1 and 2,
        // while rows 2 and 3 must equal the snapshot.
        auto it = std::find(c.old_classes.begin(), c.old_classes.end(), c.new_classes[j]);
        const at::Tensor want = it != c.old_classes.end()
                                    ? find(old, "cls.bias")[it - c.old_classes.begin()]
                                    : find(before, "cls.bias")[static_cast<int64_t>(j)];
        EXPECT_TRUE(bias[static_cast<int64_t>(j)].equal(want)) << c.new_classes[j];
      }
    } else {
      // When nothing was remapped the whole bias must still be the fresh one.
      EXPECT_TRUE(fresh->cls->bias.equal(find(before, "cls.bias")));
    }
  }
}

TEST(Transfer, HalfPrecisionBaseArrivesInTheNetworksType) {
  Tiny base(3, false);
  ws::OldState old;
  // Only floating tensors are halved; the integer batch counter keeps its type, as in a real
  // half-precision checkpoint.
  for (auto& [k, t] : state_of(*base)) old.emplace_back(k, t.is_floating_point() ? t.to(at::kHalf) : t);
  Tiny fresh(3, false);
  ws::transfer(*fresh, old, names({"a", "b", "c"}), names({"a", "b", "c"}), tiny_builder(false));
  EXPECT_EQ(fresh->body->weight.scalar_type(), at::kFloat);
  // Widening half to float is exact, so the values can be compared for equality without a
  // tolerance.
  EXPECT_TRUE(fresh->body->weight.equal(find(old, "body.weight").to(at::kFloat)));
  EXPECT_TRUE(fresh->cls->weight.equal(find(old, "cls.weight").to(at::kFloat)));
}

// Two of the nine tensors are unusable: bn.weight is missing and body.weight is 4 by 5 where the
// network has 4 by 3. The extra key is not counted, and the example in the message is body.weight,
// which comes first in the network.
TEST(Transfer, SharedLayerMismatchIsIncompatibleAndChangesNothing) {
  Tiny base(3, false);
  ws::OldState old = state_of(*base);
  ws::OldState wider;
  for (auto& [k, t] : old) {
    if (k == "bn.weight") continue;                              // missing
    wider.emplace_back(k, k == "body.weight" ? at::zeros({4, 5}) : t);  // other shape
  }
  wider.emplace_back("extra.weight", at::zeros({1}));  // keys only the base has are ignored
  Tiny fresh(3, false);
  const ws::OldState before = state_of(*fresh);
  try {
    ws::transfer(*fresh, wider, names({"a", "b", "c"}), names({"a", "b", "c"}), tiny_builder(false));
    FAIL() << "no error";
  } catch (const ws::Incompatible& e) {
    EXPECT_STREQ(e.what(), "its architecture differs from this run's (2 of 9 weight tensors don't match, e.g. 'body.weight')");
  }
  EXPECT_TRUE(fresh->body->weight.equal(find(before, "body.weight")));

  // A stored value that is no tensor is an error of its own kind.
  ws::OldState broken = old;
  // The loop binds by reference and swaps the handle inside `broken` only; `old` keeps its tensor.
  for (auto& [k, t] : broken)
    if (k == "bn.bias") t = at::Tensor();
  // A value that is no tensor is reported as TypeError, so it is not counted as one more
  // architecture mismatch.
  EXPECT_THROW(ws::transfer(*fresh, broken, names({"a"}), names({"a"}), tiny_builder(false)), orvane::TypeError);
}

// The base has "a" in rows 0 and 2, and the later one wins. Both new positions ask for "a", so
// both must equal base row 2.
TEST(Transfer, RepeatedNamesUseTheLastBaseRowForEveryNewPosition) {
  Tiny base(3, false);
  const ws::OldState old = state_of(*base);
  Tiny fresh(2, false);
  ws::transfer(*fresh, old, names({"a", "b", "a"}), names({"a", "a"}), tiny_builder(false));
  EXPECT_TRUE(fresh->cls->weight[0].equal(find(old, "cls.weight")[2]));
  EXPECT_TRUE(fresh->cls->weight[1].equal(find(old, "cls.weight")[2]));
}

// The detector's class branch is max(ch0, min(nc, 100)) wide: at 5 and 8
// classes both are ch0, so only the class outputs move.
TEST(Transfer, DetectorClassOutputsMoveByName) {
  const orvane::Value desc = orvane::detector::load_description("yolov8n.yaml");
  // The builder refers to `desc` by reference, so it must not be used after this test returns.
  ws::Builder build = [&](int64_t n) -> std::shared_ptr<torch::nn::Module> {
    return orvane::detector::build_model(desc, n);
  };
  auto base = orvane::detector::build_model(desc, 5);
  const ws::OldState old = state_of(*base);
  auto fresh = orvane::detector::build_model(desc, 8);
  const auto old_names = names({"a", "b", "c", "d", "e"});
  // The five base names are shuffled among three new ones, so copying rows by position would give
  // wrong values.
  const auto new_names = names({"e", "a", "x", "b", "c", "d", "y", "z"});
  const ws::TensorCounts n = ws::transfer(*fresh, old, old_names, new_names, build);
  const int64_t total = static_cast<int64_t>(orvane::models::state_dict(*fresh).size());
  EXPECT_EQ(n.class_remapped, 6);  // three levels, weight and bias
  EXPECT_EQ(n.reset, 0);
  // Apart from the six class outputs every tensor has the same shape at 5 and 8 classes, so all
  // the others are copied whole.
  EXPECT_EQ(n.transferred, total - 6);
  const at::Tensor w = find(state_of(*fresh), "model.22.cv3.0.2.bias");
  EXPECT_TRUE(w[0].equal(find(old, "model.22.cv3.0.2.bias")[4]));  // "e"
  EXPECT_TRUE(w[3].equal(find(old, "model.22.cv3.0.2.bias")[1]));  // "b"
}

}  // namespace
