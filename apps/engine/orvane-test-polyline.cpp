// orvane-test-polyline: the polyline head of the current run folder alone
// over the IMG_DIR images, drawn into SAVE_DIR/polyline_seg_test. Takes no
// arguments (settings come from the environment). Exit status 0 when done,
// 1 when an error ended the run.
#include "common/argparse.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"

int main() {
  return orvane::argparse::run_program([] {
    orvane::test_polyline_seg::main();
    return 0;
  });
}
