// The command-line parser of the native programs. It behaves as the host's
// argparse does for what the system's command lines use: positional
// arguments (nargs '?', '*', '+'), options with values, flags, repeatable
// options, choices, defaults, int/float values, sub-commands, unique prefixes
// of long options, "--opt=value", "--" and -h/--help, with argparse's usage,
// help and error texts. Option errors print the usage line and
// "<prog>: error: <message>" on standard error and end the program with
// status 2; help prints on standard output and ends it with status 0.
//
// Ending the program is an ArgparseExit thrown to `main`, which returns its
// status (run_main does that), so that parsing stays testable.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/value.h"

namespace orvane {

// Not a std::exception on purpose: library catch-alls must let it through.
struct ArgparseExit {
  int status = 0;
};

namespace argparse {

enum class Nargs { One, Optional, ZeroOrMore, OneOrMore, Parser };
// BooleanOptional: "--x" stores true and the "--no-x" it adds stores false
// (the host's BooleanOptionalAction); no default of its own.
enum class Action { Store, StoreTrue, StoreFalse, Append, Help, BooleanOptional };
enum class Type { Str, Int, Float };

class Parser;
struct Subparsers;

// One argument: positional when it has no option strings.
struct Argument {
  std::vector<std::string> option_strings;
  std::string dest_name;
  Nargs nargs_kind = Nargs::One;
  Action action_kind = Action::Store;
  Type type_kind = Type::Str;
  std::vector<std::string> choice_list;
  Value default_val;  // None unless set
  bool is_required = false;
  std::string help_text;
  std::string metavar_text;
  std::shared_ptr<Subparsers> subparsers;  // the sub-command argument

  // nargs: '?', '*' or '+'.
  Argument& nargs(char n);
  Argument& action(Action a);
  Argument& type(Type t);
  Argument& choices(std::vector<std::string> c);
  Argument& default_value(Value v);
  Argument& required(bool r = true);
  Argument& help(std::string h);
  Argument& metavar(std::string m);
  Argument& dest(std::string d);

  bool positional() const { return option_strings.empty(); }
};

// The parsed values by destination name: text, bool, int, float, a list of
// these (nargs, append) or None.
struct Namespace {
  std::map<std::string, Value> values;

  // The value; KeyError when `dest` is no destination.
  const Value& get(const std::string& dest) const;
  bool is_none(const std::string& dest) const { return get(dest).is_none(); }
  // Text value, or nullopt for None.
  std::optional<std::string> text(const std::string& dest) const;
  bool flag(const std::string& dest) const { return get(dest).truthy(); }
  int64_t integer(const std::string& dest) const;
  double number(const std::string& dest) const;
  // A list of texts (None gives an empty list, a single text a list of one).
  std::vector<std::string> texts(const std::string& dest) const;
};

struct Subparsers {
  std::string dest;
  bool required = false;
  std::string help;
  std::string parent_prog;
  std::vector<std::string> names;
  std::vector<std::string> helps;
  std::vector<std::unique_ptr<Parser>> parsers;

  Parser& add_parser(const std::string& name, const std::string& help = "",
                     const std::string& description = "");
  Parser* find(const std::string& name) const;
};

class Parser {
 public:
  explicit Parser(std::string prog, std::string description = "", std::string epilog = "",
                  bool add_help = true);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // add_argument("xml") for a positional; add_argument("-o", "--out") for an option.
  Argument& add_argument(const std::string& name, const std::string& name2 = "");
  // The sub-commands; their name goes to `dest`.
  Subparsers& add_subparsers(const std::string& dest, bool required = false,
                             const std::string& help = "");

  // Parses `args` (without the program name). Throws ArgparseExit on an
  // option error (status 2, message on standard error) or after help (0).
  Namespace parse_args(const std::vector<std::string>& args) const;
  Namespace parse_args(int argc, char** argv) const;
  // As parse_args, leaving unrecognised arguments to the caller.
  std::pair<Namespace, std::vector<std::string>> parse_known_args(
      const std::vector<std::string>& args) const;

  std::string format_usage() const;  // "usage: ...\n"
  std::string format_help() const;
  void print_usage() const;  // on standard output
  void print_help() const;
  // Usage and "<prog>: error: <message>" on standard error, then exit 2.
  [[noreturn]] void error(const std::string& message) const;

  const std::string& prog() const { return prog_; }

 private:
  friend struct ParseState;
  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::deque<Argument> arguments_;  // in the order added; stable addresses

  void parse_into(const std::vector<std::string>& args, Namespace& ns,
                  std::vector<std::string>& extras) const;
  std::string usage_body(size_t text_width) const;
};

// Runs `body` and turns an ArgparseExit into its status: `main` returns
// run_main([&] { ...; return 0; }).
template <typename Body>
int run_main(Body&& body) {
  try {
    return body();
  } catch (const ArgparseExit& e) {
    return e.status;
  }
}

// Prints the last line the host prints for an uncaught exception on standard
// error: "KeyError: 'key'", "<Kind>: <message>" for the system's errors,
// "Error: <message>" for any other.
void print_uncaught(const std::exception& e);

// A native program's `main`: run_main, and an exception that escapes `body`
// printed by print_uncaught and ending the program with status 1. An
// interrupt (install_signal_interrupts) that reaches here has been cleaned up
// after on its way out; it ends the program with interrupt_exit_status().
// So does a signal recorded after the body's last check: the program was
// stopped, whatever it finished, and its status must say so.
template <typename Body>
int run_program(Body&& body) {
  return run_main([&]() -> int {
    try {
      const int status = body();
      return received_signal() != 0 ? interrupt_exit_status() : status;
    } catch (const std::exception& e) {
      print_uncaught(e);
      return 1;
    } catch (const HostInterrupt&) {
      return interrupt_exit_status();
    }
  });
}

}  // namespace argparse
}  // namespace orvane
