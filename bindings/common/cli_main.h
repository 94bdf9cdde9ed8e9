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

// What a failure of `main` (an error other than a refusal or an option
// error) becomes: the error itself (`raise`), or (`exit`) the ending of the
// native program, one line and status 1: SystemExit whose message is the
// line the host prints last for that error ("ValueError: ..."), the error
// itself its __cause__. An interruption (KeyboardInterrupt) stays as it is.
enum class Failures { raise, exit };

// Runs `main` with the GIL released on argv (None: sys.argv after the program
// name), standard output switched to UTF-8 first where the stream allows.
// Returns main's status; an option error raises SystemExit(status), a refusal
// (cli::SystemExit) SystemExit(message), a failure as `failures` says.
int run_cli(const pyb::handle& argv, const CliMain& main, Failures failures = Failures::raise);

}  // namespace orvane::py
