// What a test of a whole training run stands in: TMPDIR pointed at <tmp>/tmp
// (so the test sees that the run leaves no temporary file behind), the
// bundle-name variables unset and the configuration store at its defaults.
// TMPDIR and the defaults are put back when it goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "orvane_engine/config/config.h"
#include "temp_dir.h"

class RunTestEnv {
 public:
  explicit RunTestEnv(const TempDir& tmp) : tmp_dir_(tmp.str("tmp")) {
    if (const char* t = getenv("TMPDIR")) old_tmpdir_ = t;
    std::filesystem::create_directories(tmp_dir_);
    setenv("TMPDIR", tmp_dir_.c_str(), 1);
    unsetenv("ORVANE_MODEL_NAME");
    unsetenv("ORVANE_MODEL_ID");
    orvane::config::reset_for_testing();
  }
  ~RunTestEnv() {
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
    orvane::config::reset_for_testing();
  }
  RunTestEnv(const RunTestEnv&) = delete;
  RunTestEnv& operator=(const RunTestEnv&) = delete;

  // How many entries the run left in its temporary folder.
  size_t tmp_entries() const {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(tmp_dir_), std::filesystem::directory_iterator()));
  }

 private:
  std::string tmp_dir_;
  std::optional<std::string> old_tmpdir_;
};

// The progress events (ORVANE_...) among a run's log lines, in order.
inline std::vector<std::string> progress_events(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind("ORVANE_", 0) == 0) out.push_back(l);
  }
  return out;
}

// The training_summary.json a run wrote into `save_dir`, keys in file order.
inline nlohmann::ordered_json training_summary(const std::string& save_dir) {
  return nlohmann::ordered_json::parse(orvane::files::read_file(save_dir + "/training_summary.json"));
}
