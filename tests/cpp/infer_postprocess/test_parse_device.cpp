// A device text names a device this machine can run on, or fails in one
// line that says what to use instead.
#include <gtest/gtest.h>
#include <torch/cuda.h>

#include <string>

#include "common/errors.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace {

using namespace orvane;

std::string refusal_of(const std::string& text) {
  try {
    postprocess::parse_device(text);
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ParseDevice, UnusableDevicesFailInOneLine) {
  EXPECT_TRUE(postprocess::parse_device("cpu").is_cpu());
  EXPECT_EQ(refusal_of("meta"), "device 'meta' cannot be used: use 'cpu', 'cuda' or 'cuda:<index>'");
  // Text that names no device keeps the tensor library's one line.
  const std::string bad = refusal_of("gpu");
  EXPECT_NE(bad, "<no error>");
  EXPECT_EQ(bad.find('\n'), std::string::npos) << bad;
  if (torch::cuda::is_available()) GTEST_SKIP() << "a usable CUDA device";
  for (const char* cuda : {"cuda", "cuda:0", "cuda:1"}) {
    EXPECT_EQ(refusal_of(cuda), std::string("device '") + cuda +
                                    "' cannot be used: CUDA is not available on this machine; use 'cpu'");
  }
}

}  // namespace
