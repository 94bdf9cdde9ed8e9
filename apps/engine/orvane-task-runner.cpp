// orvane-task-runner: the per-task child of a training run. Started by the
// run with the task name and the path of its config snapshot; trains that
// one head and prints the result line last. It never outlives the run that
// started it, and SIGINT/SIGTERM stop it at its next interrupt check.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/interrupt.h"
#include "orvane_engine/_task_runner/task_runner.h"
#include "orvane_engine/_task_runner/trainers.h"
#include "program.h"

int orvane_program_main(int argc, char** argv) {
  orvane::end_with_parent();
  orvane::install_signal_interrupts();
  orvane::task_runner::install_trainers();
  return orvane::argparse::run_program([&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    return orvane::task_runner::main(args);
  });
}
