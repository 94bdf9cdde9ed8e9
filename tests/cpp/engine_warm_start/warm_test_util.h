// Shared set-up of the warm-start tests: a fresh configuration store, a
// temporary base-bundle folder set as _BASE_BUNDLE_DIR and a captured log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/value.h"
#include "orvane_engine/config/config.h"
#include "temp_dir.h"

namespace warm_test {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

class WarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ORVANE_BASE_BUNDLE_STRICT");
    orvane::config::reset_for_testing();
    orvane::config::set("_BASE_BUNDLE_DIR", orvane::Value(base()));
  }
  void TearDown() override { orvane::config::reset_for_testing(); }

  std::string base(const std::string& rel = "") const { return tmp.str(rel.empty() ? "base" : "base/" + rel); }
  std::string head_dir(const std::string& name = "head") const { return tmp.str(name); }
  std::string record_text(const std::string& name = "head") const {
    return read_text(head_dir(name) + "/warm_start.json");
  }
  void strict(bool on) { orvane::config::set("BASE_BUNDLE_STRICT", orvane::Value(on)); }
  void no_base() { orvane::config::set("_BASE_BUNDLE_DIR", orvane::Value("")); }

  TempDir tmp;
  std::vector<std::string> lines;
  orvane::LogFn log = [this](const std::string& s) { lines.push_back(s); };
};

}  // namespace warm_test
