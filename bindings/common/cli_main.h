// A native command line run from Python as main(argv=None): the arguments
// as the host gives them, the program's exits as the host's SystemExit.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace orvane::py {

namespace pyb = pybind11;

using CliMain = std::function<int(const std::vector<std::string>& argv)>;

// The arguments of argv (None: sys.argv after the program name), byte for
// byte: a file name that is not UTF-8 arrives with lone surrogates and goes
// on as its original bytes. TypeError for an item that is not a str.
std::vector<std::string> cli_arguments(const pyb::handle& argv);

// Runs `main` with the GIL released on argv (None: sys.argv after the program
// name), standard output switched to UTF-8 first where the stream allows.
// Returns main's status; an option error raises SystemExit(status), a refusal
// (cli::SystemExit) SystemExit(message).
int run_cli(const pyb::handle& argv, const CliMain& main);

}  // namespace orvane::py
