// Shared set-up of the warm-start tests: a fresh configuration store, a
// temporary base-bundle folder set as _BASE_BUNDLE_DIR, a captured log, and
// readers of the record a head leaves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/value.h"
#include "orvane_engine/config/config.h"
#include "temp_dir.h"
#include "test_files.h"
#include "weights/weights_file.h"

namespace warm_test {

using test_files::read_file;
using test_files::write_file;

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
    return read_file(head_dir(name) + "/warm_start.json");
  }
  // The "reason" of the head's record (a start from scratch), or the whole
  // record when it gives none.
  std::string record_reason(const std::string& name = "head") const {
    const std::string text = record_text(name);
    const orvane::Value record = orvane::json::loads(text);
    const orvane::Dict* d = record.get_if<orvane::Dict>();
    const orvane::Value* reason = d ? d->find("reason") : nullptr;
    return reason && reason->is<std::string>() ? reason->as<std::string>() : text;
  }
  // Saves `checkpoint` as the base bundle's file `rel`, making its folder.
  void save_base(const std::string& rel, const orvane::Value& checkpoint) const {
    orvane::files::make_dirs(orvane::paths::dirname(base(rel)));
    orvane::weights::save(checkpoint, base(rel));
  }
  void strict(bool on) { orvane::config::set("BASE_BUNDLE_STRICT", orvane::Value(on)); }
  void no_base() { orvane::config::set("_BASE_BUNDLE_DIR", orvane::Value("")); }

  TempDir tmp;
  std::vector<std::string> lines;
  orvane::LogFn log = [this](const std::string& s) { lines.push_back(s); };
};

}  // namespace warm_test
