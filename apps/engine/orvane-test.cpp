// orvane-test: run every trained head of a run folder (or of the bundle
// named by ORVANE_BUNDLE) over a folder of images and write annotated
// images, CVAT XML, COCO JSON, statistics and a summary report. Exit status
// 0 when done, 1 for a refusal (no model found among them) or a failure, 2
// for an option error; stopped by SIGINT or SIGTERM, it ends at its next
// interrupt check with 130 or 143 (a bundle stopped halfway through
// unpacking leaves "_model" as it was).
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "orvane_engine/master_test/master_test.h"
#include "orvane_infer/cli/cli.h"
#include "program.h"

int orvane_program_main(int argc, char** argv) {
  orvane::install_signal_interrupts();
  return orvane::argparse::run_program([&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
      return orvane::master_test::main(args);
    } catch (const orvane::cli::SystemExit& e) {
      orvane::print_err(e.message);
      return 1;
    }
  });
}
