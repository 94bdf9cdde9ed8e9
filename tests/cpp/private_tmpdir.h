// TMPDIR pointed at a fresh folder for one test, put back afterwards: the
// test sees what a process leaves in its temporary folder, and nothing
// another test process leaves there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

class PrivateTmpdirTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = ::getenv("TMPDIR")) old_ = t;
    tmp_ = dir_.str("tmp");
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_.c_str(), 1);
  }

  // The names in the temporary folder (or in `folder`), sorted.
  std::vector<std::string> left(const std::string& folder = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder.empty() ? tmp_ : folder)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;  // holds tmp_, and whatever else a test makes beside it
  std::string tmp_, old_;
};
