// Shared by the API and command-line tests: captured output, a recording
// stand-in for the training run, and the store reset to its defaults.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_output.h"
#include "common/output.h"
#include "common/pytext.h"
#include "orvane_engine/api/api.h"
#include "orvane_engine/config/config.h"

namespace api_test {

using test_output::Captured;
using test_output::capture;

// The overrides as "KEY=repr" texts, in order.
inline std::vector<std::string> show(const orvane::config::Overrides& ov) {
  std::vector<std::string> out;
  for (const auto& [k, v] : ov) out.push_back(k + "=" + orvane::pytext::repr(v));
  return out;
}

// Replaces the training run for the test's lifetime; records each call.
struct FakeRun {
  std::vector<orvane::master_train::RunArgs> calls;
  std::function<std::optional<std::string>(const orvane::master_train::RunArgs&)> result =
      [](const orvane::master_train::RunArgs&) { return std::optional<std::string>(); };
  orvane::api::detail::RunFn previous;

  FakeRun() {
    previous = orvane::api::detail::set_run([this](const orvane::master_train::RunArgs& a) {
      calls.push_back(a);
      return result(a);
    });
  }
  ~FakeRun() { orvane::api::detail::set_run(previous); }
};

// A fresh store at its built-in defaults for every test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"YOLO_EPOCHS", "YOLO_BATCH_SIZE", "TAG_BATCH_SIZE", "POLY_SEG_BATCH_SIZE",
                          "KP_SEG_BATCH_SIZE", "POLYGON_SEG_BATCH_SIZE", "INPUT_SIZE", "YOLO_AMP", "DEVICE",
                          "DATASET_FORMAT", "TRAIN_BBOX", "TRAIN_TAG"}) {
      ::unsetenv(v);
    }
    orvane::config::reset_for_testing();
  }
  void TearDown() override { orvane::config::reset_for_testing(); }
};

}  // namespace api_test
