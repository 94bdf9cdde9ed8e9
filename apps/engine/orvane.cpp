// orvane: train models on a dataset, predict with a bundle, make signing
// keys, sign and verify bundles. Exit status 0 when done, 1 for a refusal or
// a failure, 2 for an option error.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/output.h"
#include "orvane_engine/cli/cli.h"
#include "orvane_infer/cli/cli.h"

int main(int argc, char** argv) {
  return orvane::argparse::run_program([&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
      return orvane::engine_cli::main(args);
    } catch (const orvane::cli::SystemExit& e) {
      orvane::print_err(e.message);
      return 1;
    }
  });
}
