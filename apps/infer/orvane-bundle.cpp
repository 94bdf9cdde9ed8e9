// orvane-bundle: inspect or unpack an orvane model bundle.
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/errors.h"
#include "common/output.h"
#include "common/pytext.h"
#include "orvane_infer/bundle/bundle.h"

int main(int argc, char** argv) {
  return orvane::argparse::run_main([&] {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string prog = argc > 0 ? argv[0] : "orvane-bundle";
    if (size_t slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
    try {
      orvane::bundle::_cli(args, prog);
    } catch (const orvane::KeyError& e) {
      orvane::print_err(std::string("KeyError: ") + orvane::pytext::repr_str(e.what()));
      return 1;
    } catch (const orvane::Error& e) {
      orvane::print_err(std::string(e.kind()) + ": " + e.what());
      return 1;
    } catch (const std::exception& e) {
      orvane::print_err(std::string("Error: ") + e.what());
      return 1;
    }
    return 0;
  });
}
