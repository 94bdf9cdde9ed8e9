// orvane: train models on a dataset, predict with a bundle, make signing
// keys, sign and verify bundles. Exit status 0 when done, 1 for a refusal or
// a failure, 2 for an option error; a training run, a prediction or a
// signing stopped by SIGINT or SIGTERM cleans up (the unpacked bundle, the
// half-written signed copy) and ends with 130 or 143.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "orvane_engine/_task_runner/trainers.h"
#include "orvane_engine/cli/cli.h"
#include "orvane_infer/cli/cli.h"
#include "program.h"

int orvane_program_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Training, prediction and signing stop at their next interrupt check and
  // remove what they made; the other commands write nothing of their own
  // beside an output and keep the default (the signal ends them at once).
  if (!args.empty() && (args[0] == "train" || args[0] == "predict" || args[0] == "sign")) {
    orvane::install_signal_interrupts();
  }
  orvane::task_runner::install_trainers();
  return orvane::argparse::run_program([&] {
    try {
      return orvane::engine_cli::main(args);
    } catch (const orvane::cli::SystemExit& e) {
      orvane::print_err(e.message);
      return 1;
    }
  });
}
