// orvane-merge-xml: merges two or more CVAT for images XML files covering
// disjoint image sets into one file.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"
#include "program.h"

int orvane_program_main(int argc, char** argv) {
  return orvane::argparse::run_program([&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    return orvane::data::merge::main(args).status;
  });
}
