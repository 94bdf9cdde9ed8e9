// The command line `orvane`: train (through api::Orvane), predict and verify
// (the same subcommands as `orvane-infer`), keys generate, sign. Refusals
// throw orvane::cli::SystemExit (message on standard error, status 1);
// option errors end through the argument parser (status 2).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/argparse.h"
#include "orvane_engine/config/config.h"

namespace orvane::engine_cli {

extern const char* const kDescription;
extern const char* const kBaseFlagsAlone;
extern const char* const kBaseRefusal;
extern const char* const kBaseUnsignedWarning;
extern const char* const kSignWarning;

argparse::Parser& _add_train(argparse::Subparsers& sub);
argparse::Parser& _add_keys(argparse::Subparsers& sub);
argparse::Parser& _add_sign(argparse::Subparsers& sub);
// The whole parser, program name "orvane".
std::unique_ptr<argparse::Parser> build_parser();

// The --set items, in command-line order, as an override mapping: name
// stripped, a later name replacing the earlier value in place, each value
// converted for its knob by config::set_value (ValueError "--set KEY: ..."
// for one no head can train with; a value that a later spelling of the same
// knob replaces is only typed, by config::parse_set_value). SystemExit for
// an item without "=".
config::Overrides _parse_set(const std::vector<std::string>& pairs);

int run_train(const argparse::Namespace& ns);
int run_keys(const argparse::Namespace& ns);
int run_sign(const argparse::Namespace& ns);

// Parses `argv` (without the program name) and runs the command; returns 0.
int main(const std::vector<std::string>& argv);

}  // namespace orvane::engine_cli
