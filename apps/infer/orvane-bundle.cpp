// orvane-bundle: inspect or unpack an orvane model bundle. Unpacking stopped
// by SIGINT or SIGTERM ends between two files (those written stay, whole)
// with 130 or 143.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/interrupt.h"
#include "orvane_infer/bundle/bundle.h"
#include "program.h"

int orvane_program_main(int argc, char** argv) {
  orvane::install_signal_interrupts();
  return orvane::argparse::run_program([&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string prog = argc > 0 ? argv[0] : "orvane-bundle";
    if (size_t slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
    orvane::bundle::_cli(args, prog);
    return 0;
  });
}
