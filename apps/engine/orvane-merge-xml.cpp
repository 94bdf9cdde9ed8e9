// orvane-merge-xml: merges two or more CVAT for images XML files covering
// disjoint image sets into one file.
#include <exception>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/output.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return orvane::data::merge::main(args).status;
  } catch (const orvane::Error& e) {
    orvane::print_err(std::string(e.kind()) + ": " + e.what());
  } catch (const std::exception& e) {
    orvane::print_err(std::string("Error: ") + e.what());
  }
  return 1;
}
