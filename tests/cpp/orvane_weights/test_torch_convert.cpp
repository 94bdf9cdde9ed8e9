// Plain tensors to torch tensors and back.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "weights_test_util.h"

using namespace orvane;
using namespace wt;

// Checks weights::to_torch and weights::from_torch against tensors ATen builds itself. Strided
// views must come out as contiguous copies with memory of their own, and dtype, values and
// requires_grad must survive both directions.
TEST(TorchConvert, ViewsBecomeOwnedTensors) {
  auto s = storage_of<float>(DType::Float32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  at::Tensor base = at::arange(12, at::kFloat).reshape({3, 4});
  struct Case {
    TensorValue t;
    at::Tensor want;
  };
  // Element [i][j] of the second view is i + 4 * j, the transpose; the third reads 2, 6, 10, which
  // is column 2. The last starts one past the storage, allowed because it has no elements.
  std::vector<Case> cases = {
      {contiguous(s, {3, 4}), base},
      {view(s, 0, {4, 3}, {1, 4}), base.t()},
      {view(s, 2, {3}, {4}), base.select(1, 2)},
      {view(s, 5, {}, {}), base[1][1]},
      {view(s, 12, {0, 4}, {4, 1}), at::empty({0, 4})},
  };
  for (auto& c : cases) {
    at::Tensor t = weights::to_torch(c.t);
    EXPECT_TRUE(at::equal(t, c.want));
    EXPECT_TRUE(t.is_contiguous());
    if (t.numel() > 0) {
      EXPECT_FALSE(t.data_ptr() >= static_cast<const void*>(s->bytes.data()) &&
                   t.data_ptr() < static_cast<const void*>(s->bytes.data() + s->bytes.size()))
          << "shares memory with the storage";
    }
  }
  // The last element would be 4 + 2 * 4 + 3 = 15, past index 11.
  EXPECT_THROW(weights::to_torch(view(s, 4, {3, 4}, {4, 1})), ValueError);
}

TEST(TorchConvert, EveryDtypeRoundTrips) {
  for (auto st : {at::kFloat, at::kDouble, at::kHalf, at::kBFloat16, at::kLong, at::kInt, at::kShort, at::kChar,
                  at::kByte, at::kBool}) {
    // The values stay within 0 to 2, which every dtype but bool holds exactly.
    at::Tensor t = (at::arange(6) % 3).to(st).reshape({2, 3}).t();  // non-contiguous source
    TensorValue v = weights::from_torch(t);
    EXPECT_EQ(v.shape, (std::vector<int64_t>{3, 2}));
    at::Tensor back = weights::to_torch(v);
    EXPECT_EQ(back.scalar_type(), st);
    EXPECT_TRUE(at::equal(back, t)) << c10::toString(st);
  }
  at::Tensor g = at::ones({2}).set_requires_grad(true);
  EXPECT_TRUE(weights::from_torch(g).requires_grad);
  EXPECT_TRUE(weights::to_torch(weights::from_torch(g)).requires_grad());
  EXPECT_THROW(weights::from_torch(at::ones({2}, at::kComplexFloat)), ValueError);
}
