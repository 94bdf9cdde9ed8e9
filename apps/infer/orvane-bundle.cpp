// orvane-bundle: inspect or unpack an orvane model bundle.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "orvane_infer/bundle/bundle.h"

int main(int argc, char** argv) {
  return orvane::argparse::run_program([&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string prog = argc > 0 ? argv[0] : "orvane-bundle";
    if (size_t slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
    orvane::bundle::_cli(args, prog);
    return 0;
  });
}
