// orvane-task-runner: the per-task child of a training run. Started by the
// run with the task name and the path of its config snapshot; trains that
// one head and prints the result line last.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "orvane_engine/_task_runner/task_runner.h"

int main(int argc, char** argv) {
  return orvane::argparse::run_program([&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    return orvane::task_runner::main(args);
  });
}
