// Tensors equal within a tolerance relative to the reference's largest
// magnitude: inference forms against the plain library forms.
#pragma once

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

inline void expect_close(const at::Tensor& got, const at::Tensor& want, const std::string& what, double rel = 1e-4) {
  ASSERT_EQ(got.sizes(), want.sizes()) << what;
  const double scale = std::max(1e-12, want.abs().max().item<double>());
  const double err = (got - want).abs().max().item<double>();
  EXPECT_LE(err / scale, rel) << what << ": max error " << err << " against magnitude " << scale;
}
