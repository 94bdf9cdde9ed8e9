// The polyline test tool's arguments, the same for the native program and
// for the Python module run with -m: it takes none but -h / --help.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/output.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"

namespace orvane::test_polyline_seg {
namespace {

// The text starts with a newline, so that a blank line separates it from the usage line that
// program() puts before it. The extensions, defaults and knob values in it are plain text: a
// change to IMAGE_EXTS or to a default in the configuration has to be repeated here by hand.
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

void program(const std::vector<std::string>& args, const std::string& prog) {
  const std::string usage = "usage: " + prog + " [-h]";
  // The whole list is searched for a help flag before anything is refused, so the arguments "x -h"
  // print the help and end with 0, not with the error for "x".
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      print_out(usage + "\n" + kHelp);
      throw ArgparseExit{0};
    }
  }
  if (!args.empty()) {
    std::string extra;
    // The refused arguments are joined with blanks into one message: "a" and "b" are reported as
    // "a b".
    for (const std::string& a : args) extra += (extra.empty() ? "" : " ") + a;
    print_err(usage + "\n" + prog + ": error: unrecognized arguments: " + extra);
    throw ArgparseExit{2};
  }
  // Inside this namespace the name means the tool's own main(), which runs the images with
  // settings(), not the entry point of a program.
  main();
}

}  // namespace orvane::test_polyline_seg
