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
#include "common/output.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "program.h"

namespace {

const char* const kUsage = "usage: orvane-test-polyline [-h]";

const char* const kHelp =
    "\n"
    "Runs the trained polyline head of a run folder alone over one folder of\n"
    "images and writes each image with its traced polylines drawn on it, then\n"
    "prints per-image and total polyline counts. It takes no options: the\n"
    "environment steers it.\n"
    "\n"
    "reads:\n"
    "  SAVE_DIR/orvane_polyline/best_seg.pt    the polyline checkpoint\n"
    "  IMG_DIR/*.jpg .jpeg .png .bmp .tiff     the images (extensions as written,\n"
    "                                          no subfolders)\n"
    "writes:\n"
    "  SAVE_DIR/polyline_seg_test/<name>       one drawn image per readable input\n"
    "\n"
    "environment:\n"
    "  SAVE_DIR   the run folder (default: ./mp_output)\n"
    "  IMG_DIR    the image folder (default: empty, the working directory)\n"
    "  DEVICE     exactly \"cuda\" runs on the GPU when one is usable; anything\n"
    "             else on the CPU (default: cuda)\n"
    "\n"
    "settings: a pixel counts as line when its probability is above the\n"
    "configuration's POLY_SEG_THRESH (0.5); a checkpoint without a stored mask\n"
    "thickness reports POLY_SEG_MASK_THICKNESS (5).\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit";

}  // namespace

int orvane_program_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      orvane::print_out(std::string(kUsage) + "\n" + kHelp);
      return 0;
    }
  }
  if (!args.empty()) {
    std::string extra;
    for (const std::string& a : args) extra += (extra.empty() ? "" : " ") + a;
    orvane::print_err(std::string(kUsage) + "\norvane-test-polyline: error: unrecognized arguments: " + extra);
    return 2;
  }
  orvane::install_signal_interrupts();
  return orvane::argparse::run_program([] {
    orvane::test_polyline_seg::main();
    return 0;
  });
}
