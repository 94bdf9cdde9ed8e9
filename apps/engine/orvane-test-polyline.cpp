// orvane-test-polyline: the polyline head of the current run folder alone
// over the IMG_DIR images, drawn into SAVE_DIR/polyline_seg_test. Takes no
// options (settings come from the environment); -h / --help prints what it
// reads and writes and touches nothing. Exit status 0 when done, 1 when an
// error ended the run, 2 for an argument it does not take, 130 or 143 when
// SIGINT or SIGTERM stopped it (at the next image).
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/interrupt.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "program.h"

int orvane_program_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  orvane::install_signal_interrupts();
  return orvane::argparse::run_program([&] {
    orvane::test_polyline_seg::program(args, "orvane-test-polyline");
    return 0;
  });
}
