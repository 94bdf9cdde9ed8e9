// The per-task child: rebuilds the parent's configuration from a snapshot
// file, reloads the dataset, trains one head and names its best checkpoint on
// the result line "__ORVANE_RESULT__ <path>" (or "None").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/master_train/master_train.h"

namespace orvane::task_runner {

inline constexpr const char* RESULT_SENTINEL = master_train::RESULT_SENTINEL;

// The task's trainer, called once with the flushing log; ValueError
// "unknown task: '<task>'" for a name outside the five heads.
std::optional<std::string> _dispatch(const std::string& task, const master_train::Images& images);

// The child's entry: argv = [task, snapshot path, ...]. Returns 0; every
// failure prints its cause on the failure line (kFailureLine) for the
// parent, then throws (the program turns it into status 1).
int main(const std::vector<std::string>& argv);

}  // namespace orvane::task_runner
