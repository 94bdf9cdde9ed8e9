// orvane-test: run every trained head of a run folder (or of the bundle
// named by ORVANE_BUNDLE) over a folder of images and write annotated
// images, CVAT XML, COCO JSON, statistics and a summary report. Exit status
// 0 when done, 1 for a refusal (no model found among them) or a failure, 2
// for an option error.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/output.h"
#include "orvane_engine/master_test/master_test.h"
#include "orvane_infer/cli/cli.h"

int main(int argc, char** argv) {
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
