// orvane-task-runner: the per-task child of a training run. Started by the
// run with the task name and the path of its config snapshot; trains that
// one head and prints the result line last. It never outlives the run that
// started it, and SIGINT/SIGTERM stop it at its next interrupt check. -h /
// --help prints its usage and touches nothing; a missing argument is an
// option error (status 2).
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/interrupt.h"
#include "orvane_engine/_task_runner/task_runner.h"
#include "orvane_engine/_task_runner/trainers.h"
#include "program.h"

int orvane_program_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  orvane::end_with_parent();
  return orvane::argparse::run_program([&] {
    orvane::argparse::Parser parser(
        "orvane-task-runner",
        "The per-task child of a training run (started by the run when ORVANE_TASK_SUBPROCESS is on): trains one "
        "head with the settings of the run's config snapshot and prints its best checkpoint last.");
    parser.add_argument("task").help("the head to train: bbox, polygon, keypoint, polyline or tag");
    parser.add_argument("snapshot").help("the run's config snapshot (JSON)");
    const orvane::argparse::Namespace ns = parser.parse_args(args);
    orvane::install_signal_interrupts();
    orvane::task_runner::install_trainers();
    return orvane::task_runner::main({*ns.text("task"), *ns.text("snapshot")});
  });
}
