// orvane-infer: run a trained orvane model on images, or check a bundle's
// signature. Exit status 0 when done, 1 for a refusal or a failure, 2 for an
// option error; a prediction stopped by SIGINT or SIGTERM removes the bundle
// it unpacked and ends with 130 or 143.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "orvane_infer/cli/cli.h"
#include "program.h"

int orvane_program_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // verify keeps the default (the signal ends it at once).
  if (!args.empty() && args[0] == "predict") orvane::install_signal_interrupts();
  return orvane::argparse::run_program([&] {
    try {
      return orvane::cli::main(args);
    } catch (const orvane::cli::SystemExit& e) {
      orvane::print_err(e.message);
      return 1;
    }
  });
}
