// The command line `orvane-infer`: `predict` runs a bundle (or an unpacked
// model folder) on an image or a folder and saves annotated images, CVAT XML
// and COCO JSON; `verify` checks that a bundle is signed by a given public
// key. The engine's command line builds the same two subcommands with
// _add_predict/_add_verify and runs them with run_predict/run_verify.
#pragma once

#include <string>
#include <vector>

#include "common/argparse.h"

namespace orvane::cli {

// A refusal the user must fix: the message goes to standard error and the
// program ends with status 1. Not a std::exception, like the host's
// SystemExit, so library catch-alls let it through.
struct SystemExit {
  std::string message;
};

// The four-line refusal of `predict` without a verification choice.
extern const char* const REFUSAL;
// The warning line of `predict --allow-unsigned` alone.
extern const char* const UNSIGNED_WARNING;

argparse::Parser& _add_predict(argparse::Subparsers& sub);
argparse::Parser& _add_verify(argparse::Subparsers& sub);

// The two subcommands on parsed values; both return 0 when done.
int run_predict(const argparse::Namespace& ns);
int run_verify(const argparse::Namespace& ns);

// Parses `argv` (without the program name) and runs the subcommand. Option
// errors end through the parser (ArgparseExit, status 2); a refusal throws
// SystemExit; any other failure propagates.
int main(const std::vector<std::string>& argv, const std::string& prog = "orvane-infer");

}  // namespace orvane::cli
