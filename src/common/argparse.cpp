/*
 * Turns command-line words into named values and prints usage and help, following the rules of
 * Python's argparse. A parser is first built up with arguments and, if wanted, subcommands. A
 * parse then marks each word as option or argument in a pattern string with one character per
 * word, and matches that pattern against what the arguments accept. A subcommand takes the words
 * after its name and parses them with its own parser, whose values and leftovers are merged back
 * into the caller's. Bad input travels as an ArgumentError to the parser that was parsing, which
 * prints its usage and throws ArgparseExit, so nothing here ends the process itself.
 */
#include "common/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/output.h"
#include "common/pytext.h"
#include "common/utf8.h"

namespace orvane::argparse {
namespace {

// Stands for "no upper limit" in the matcher's repeat counts.
constexpr int kMany = 1 << 30;

// The formatter's width: COLUMNS, else the terminal's, else 80; minus 2.
size_t format_width() {
  if (const char* c = std::getenv("COLUMNS")) {
    if (auto v = pytext::parse_int(c); v && *v > 0) return static_cast<size_t>(*v) - 2;
  }
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col - 2u;
  return 78;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string upper_dest(const std::string& dest) { return pytext::upper(dest); }

// The metavar an argument shows: its own, its choices in braces, or the default.
std::string metavar_of(const Argument& a, const std::string& fallback) {
  // The order matters: an explicit metavar hides the subcommand names and the choices, and the
  // fallback is used only when there are none of these.
  if (!a.metavar_text.empty()) return a.metavar_text;
  if (a.subparsers) return "{" + join(a.subparsers->names, ",") + "}";
  if (!a.choice_list.empty()) return "{" + join(a.choice_list, ",") + "}";
  return fallback;
}

std::string default_metavar(const Argument& a) {
  // A positional shows its name as given, an option shows it in capitals: out_dir becomes OUT_DIR.
  return a.positional() ? a.dest_name : upper_dest(a.dest_name);
}

bool takes_no_value(const Argument& a) {
  // BooleanOptional counts as valueless even though its action is handed one string: that string
  // is the option as matched, not a word taken from the command line.
  return a.action_kind == Action::StoreTrue || a.action_kind == Action::StoreFalse ||
         a.action_kind == Action::Help || a.action_kind == Action::BooleanOptional;
}

std::string format_args(const Argument& a) {
  const std::string m = metavar_of(a, default_metavar(a));
  switch (a.nargs_kind) {
    case Nargs::One: return m;
    case Nargs::Optional: return "[" + m + "]";
    case Nargs::ZeroOrMore: return "[" + m + " ...]";
    case Nargs::OneOrMore: return m + " [" + m + " ...]";
    case Nargs::Parser: return m + " ...";
  }
  return m;
}

// The name an error message gives an argument.
std::string argument_name(const Argument& a) {
  // Gives "argument -o/--out: ..." for an option with two spellings; a positional goes by its
  // metavar if it has one, else by its dest.
  if (!a.option_strings.empty()) return join(a.option_strings, "/");
  if (!a.metavar_text.empty()) return a.metavar_text;
  return a.dest_name;
}

// Widths are counted in characters, as the host's str has them.
size_t cols(std::string_view s) { return utf8::count_code_points(s); }

// textwrap.wrap: white space collapsed, greedy lines of at most `width`.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  std::string word, line;
  while (in >> word) {
    // The 1 is the joining space. At width 10, "alpha beta" fits exactly (5 + 1 + 4) and "gamma"
    // starts the next line. A word wider than the width is not broken: it gets a line of its own.
    if (!line.empty() && cols(line) + 1 + cols(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // Blank text yields no lines at all, which format_help relies on to tell a row without help.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Expands %(default)s, %(prog)s and %% in a help text.
std::string expand_help(const std::string& help, const Argument& a, const std::string& prog) {
  std::string out;
  for (size_t i = 0; i < help.size(); ++i) {
    // Each branch advances by one less than the marker's length, since the loop adds the last
    // step. "%%" is taken as a pair, so "%%(prog)s" comes out as the literal text "%(prog)s".
    if (help.compare(i, 11, "%(default)s") == 0) {
      out += pytext::str(a.default_val);
      i += 10;
    } else if (help.compare(i, 8, "%(prog)s") == 0) {
      out += prog;
      i += 7;
    } else if (help.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 1;
    } else {
      out += help[i];
    }
  }
  return out;
}

// An error tied to one argument ("argument --x: ..."), reported by the parser
// whose parse it interrupts.
struct ArgumentError {
  std::string message;
};

[[noreturn]] void fail(const Argument* a, const std::string& msg) {
  // ArgumentError is caught in Parser::parse_into. A null argument gives a message with no
  // "argument ..." prefix, as the list of missing arguments needs.
  if (a) throw ArgumentError{"argument " + argument_name(*a) + ": " + msg};
  throw ArgumentError{msg};
}

// ---- the argument-pattern matcher (argparse's regular expressions over the
// string of 'A' (argument), 'O' (option) and '-' ("--") marks)

struct Item {
  // One step of the pattern: between min and max characters, each out of chars. The number matched
  // is added to the length of the argument with index group; one argument may own several items.
  std::string chars;
  int min, max;
  size_t group;
};

void nargs_items(Nargs n, bool optional, size_t group, std::vector<Item>& out) {
  auto add = [&](std::string chars, int min, int max) {
    if (optional) {
      // Options take no "--": their patterns lose every '-'.
      chars.erase(std::remove(chars.begin(), chars.end(), '-'), chars.end());
      // An item made of '-' alone disappears for an option. Kept with an empty character set it
      // would only ever match nothing.
      if (chars.empty()) return;
    }
    out.push_back({chars, min, max, group});
  };
  // A positional may have "--" marks before and after its words, and they count towards its
  // length; values_of removes the first "--" afterwards.
  add("-", 0, kMany);
  switch (n) {
    case Nargs::One: add("A", 1, 1); add("-", 0, kMany); break;
    case Nargs::Optional: add("A", 0, 1); add("-", 0, kMany); break;
    case Nargs::ZeroOrMore: add("A-", 0, kMany); break;
    case Nargs::OneOrMore: add("A", 1, 1); add("A-", 0, kMany); break;
    // After the subcommand's name this takes every mark, 'O' included, so that options after the
    // name go to the subparser and not to this parser.
    case Nargs::Parser: add("A", 1, 1); add("-AO", 0, kMany); break;
  }
}

// Greedy backtracking match anchored at the start, like re.match.
bool match_items(const std::vector<Item>& items, size_t k, const std::string& s, size_t pos,
                 std::vector<size_t>& group_len) {
  if (k == items.size()) return true;
  const Item& it = items[k];
  int avail = 0;
  // Find the longest run first, then give back one character at a time until the remaining items
  // match too.
  while (pos + avail < s.size() && avail < it.max &&
         it.chars.find(s[pos + avail]) != std::string::npos) {
    ++avail;
  }
  // For a '+' argument followed by a single one on "AAA", the first group initially takes all
  // three, the second finds nothing, and after one step back the lengths are 2 and 1. The count is
  // subtracted again on failure, so a failed match leaves group_len as it was.
  for (int n = avail; n >= it.min; --n) {
    group_len[it.group] += n;
    if (match_items(items, k + 1, s, pos + n, group_len)) return true;
    group_len[it.group] -= n;
  }
  return false;
}

bool match_groups(const std::vector<const Argument*>& actions, const std::string& pattern,
                  std::vector<size_t>& lengths) {
  std::vector<Item> items;
  for (size_t g = 0; g < actions.size(); ++g) {
    nargs_items(takes_no_value(*actions[g]) ? Nargs::One : actions[g]->nargs_kind,
                !actions[g]->positional(), g, items);
  }
  // match_items only adds to the lengths, so they must have one zeroed slot per argument before it
  // starts. Marks left over after the last item are no failure: the match is tied to the start of
  // the pattern only.
  lengths.assign(actions.size(), 0);
  return match_items(items, 0, pattern, 0, lengths);
}

bool is_negative_number(const std::string& s) {
  // Accepts "-5", "-1.5" and "-.5", but neither "-5." nor "-1e3". The expression is static so that
  // it is built once, not for each word.
  static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_match(s, re);
}

}  // namespace

// ---------------------------------------------------------------- Argument

Argument& Argument::nargs(char n) {
  switch (n) {
    case '?': nargs_kind = Nargs::Optional; break;
    case '*': nargs_kind = Nargs::ZeroOrMore; break;
    case '+': nargs_kind = Nargs::OneOrMore; break;
    default: throw ValueError(std::string("invalid nargs value: ") + n);
  }
  // For a positional this replaces what an earlier required() call set: '?' and '*' may be absent,
  // '+' may not. An option's required flag is left alone.
  if (positional()) is_required = nargs_kind == Nargs::OneOrMore;
  return *this;
}

Argument& Argument::action(Action a) {
  action_kind = a;
  // A flag defaults to its opposite unless a default was given already.
  if (a == Action::StoreTrue && default_val.is_none()) default_val = false;
  if (a == Action::StoreFalse && default_val.is_none()) default_val = true;
  if (a == Action::BooleanOptional) {
    // Loop over a copy, because the body appends to option_strings, which could invalidate the
    // iterators. "--color" gains "--no-color"; a short option gains no negative form.
    const std::vector<std::string> given = option_strings;
    for (const std::string& o : given) {
      if (o.size() > 2 && o[1] == '-') option_strings.push_back("--no-" + o.substr(2));
    }
  }
  return *this;
}

Argument& Argument::type(Type t) {
  type_kind = t;
  return *this;
}
Argument& Argument::choices(std::vector<std::string> c) {
  choice_list = std::move(c);
  return *this;
}
Argument& Argument::default_value(Value v) {
  default_val = std::move(v);
  return *this;
}
Argument& Argument::required(bool r) {
  is_required = r;
  return *this;
}
Argument& Argument::help(std::string h) {
  help_text = std::move(h);
  return *this;
}
Argument& Argument::metavar(std::string m) {
  metavar_text = std::move(m);
  return *this;
}
Argument& Argument::dest(std::string d) {
  dest_name = std::move(d);
  return *this;
}

// ---------------------------------------------------------------- Namespace

const Value& Namespace::get(const std::string& dest) const {
  auto it = values.find(dest);
  // A parse stores a value for every argument but help, given or not, so a missing key means that
  // no parsed parser declares this dest, rather than that the user left it out.
  if (it == values.end()) throw KeyError(dest);
  return it->second;
}

std::optional<std::string> Namespace::text(const std::string& dest) const {
  const Value& v = get(dest);
  // None is kept apart from text, so a caller can tell an option without a value from one given as
  // an empty string.
  if (v.is_none()) return std::nullopt;
  if (auto s = v.get_if<std::string>()) return *s;
  return pytext::str(v);
}

int64_t Namespace::integer(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto i = v.get_if<int64_t>()) return *i;
  // A flag reads as 0 or 1. Other types, a float included, are a TypeError and are not rounded.
  if (auto b = v.get_if<bool>()) return *b;
  throw TypeError("argument " + dest + " is " + v.type_name() + ", not int");
}

double Namespace::number(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto d = v.get_if<double>()) return *d;
  // An integer, for instance an integer default of a float option, is widened to double, which is
  // exact up to 2^53.
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  throw TypeError("argument " + dest + " is " + v.type_name() + ", not float");
}

std::vector<std::string> Namespace::texts(const std::string& dest) const {
  const Value& v = get(dest);
  std::vector<std::string> out;
  // None gives an empty list and a single value a list of one, so callers can loop without asking
  // how the argument was declared.
  if (v.is_none()) return out;
  if (auto l = v.get_if<List>()) {
    for (const Value& e : l->items) out.push_back(pytext::str(e));
    return out;
  }
  out.push_back(pytext::str(v));
  return out;
}

// ---------------------------------------------------------------- Subparsers

Parser& Subparsers::add_parser(const std::string& name, const std::string& help,
                               const std::string& description) {
  // names, helps and parsers are parallel: index i means the same subcommand in all three, as find
  // and format_help assume. Add to them together.
  names.push_back(name);
  helps.push_back(help);
  parsers.push_back(std::make_unique<Parser>(parent_prog + " " + name, description));
  // The parser lives on the heap behind a unique_ptr, so this reference stays valid when later
  // subcommands make the vector grow.
  return *parsers.back();
}

Parser* Subparsers::find(const std::string& name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    // If a name was added twice, the first one added wins.
    if (names[i] == name) return parsers[i].get();
  }
  return nullptr;
}

// ---------------------------------------------------------------- Parser

Parser::Parser(std::string prog, std::string description, std::string epilog, bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
  // Help is added before any other argument, so it leads the options in the usage line and in the
  // help text.
  if (add_help) {
    add_argument("-h", "--help").action(Action::Help).help("show this help message and exit");
  }
}

Argument& Parser::add_argument(const std::string& name, const std::string& name2) {
  Argument a;
  if (!name.empty() && name[0] == '-') {
    a.option_strings.push_back(name);
    if (!name2.empty()) a.option_strings.push_back(name2);
    // dest: the first long option, else the first short one, without dashes.
    std::string pick = a.option_strings[0];
    for (const std::string& o : a.option_strings) {
      if (o.size() > 2 && o[1] == '-') {
        pick = o;
        break;
      }
    }
    // The leading dashes must go before the others are replaced: "--out-dir" becomes "out_dir",
    // while the other order would leave underscores in front.
    pick.erase(0, pick.find_first_not_of('-'));
    std::replace(pick.begin(), pick.end(), '-', '_');
    a.dest_name = pick;
  } else {
    a.dest_name = name;
    // A positional starts out required; nargs('?') or nargs('*') lifts that.
    a.is_required = true;
  }
  arguments_.push_back(std::move(a));
  return arguments_.back();
}

Subparsers& Parser::add_subparsers(const std::string& dest, bool required, const std::string& help) {
  Argument a;
  a.dest_name = dest;
  a.nargs_kind = Nargs::Parser;
  a.is_required = required;
  a.help_text = help;
  // The subcommands hang on an ordinary argument without option strings, so they take their turn
  // among the positionals. They sit behind a shared_ptr, so the returned reference holds even if
  // the argument itself is moved.
  a.subparsers = std::make_shared<Subparsers>();
  a.subparsers->dest = dest;
  a.subparsers->required = required;
  a.subparsers->help = help;
  a.subparsers->parent_prog = prog_;
  arguments_.push_back(std::move(a));
  return *arguments_.back().subparsers;
}

// One parse of one parser: argparse's _parse_known_args.
struct ParseState {
  // The parser, the words and both outputs belong to the caller and must outlive this state. The
  // maps below also point at the parser's own arguments, so it must not gain arguments during a
  // parse.
  const Parser& parser;
  const std::vector<std::string>& args;
  Namespace& ns;
  std::vector<std::string>& extras;

  struct OptionTuple {
    const Argument* action = nullptr;  // null: an unknown option
    std::string option_string;
    std::optional<std::string> explicit_arg;
  };

  std::map<std::string, const Argument*> options;  // option string -> argument
  // Kept beside the map, which sorts its keys, so that an "ambiguous option" message lists its
  // candidates in the order they were declared.
  std::vector<std::string> option_order;           // in the order added
  // Keyed by index into args; the keys are exactly the places where pattern has an 'O'.
  std::map<size_t, OptionTuple> option_at;
  // One mark per word, so an index into pattern is also an index into args. For "a.txt --out b --
  // -c" it is "AOA-A".
  std::string pattern;
  // Arguments whose action has run, including positionals matched with no words. The rest are
  // checked for being required and have text defaults converted at the end of run.
  std::set<const Argument*> seen;
  // Those still waiting for words, in the order declared; consume_positionals removes them from
  // the front.
  std::vector<const Argument*> positionals;
  // With an option such as "-1" declared, a word like "-5" can no longer be assumed to be a
  // number.
  bool has_negative_number_options = false;

  ParseState(const Parser& p, const std::vector<std::string>& a, Namespace& n,
             std::vector<std::string>& e)
      : parser(p), args(a), ns(n), extras(e) {
    for (const Argument& arg : parser.arguments_) {
      if (arg.positional()) {
        positionals.push_back(&arg);
        continue;
      }
      for (const std::string& o : arg.option_strings) {
        options[o] = &arg;
        option_order.push_back(o);
        if (is_negative_number(o)) has_negative_number_options = true;
      }
    }
  }

  std::optional<OptionTuple> parse_optional(const std::string& arg) {
    // No result means the word is an argument ('A'); a tuple with a null action means it looks
    // like an option that this parser does not know ('O').
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    // An exact match comes before abbreviations, so "--out" is not ambiguous beside "--out-dir".
    if (auto it = options.find(arg); it != options.end()) return OptionTuple{it->second, arg, {}};
    // A lone "-", by convention standard input or output, is an argument.
    if (arg.size() == 1) return std::nullopt;
    // Only the first '=' separates: "--set=a=b" gives the option "--set" the value "a=b".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      std::string opt = arg.substr(0, eq);
      if (auto it = options.find(opt); it != options.end()) {
        return OptionTuple{it->second, opt, arg.substr(eq + 1)};
      }
    }
    std::vector<OptionTuple> tuples = option_tuples(arg);
    if (tuples.size() > 1) {
      std::vector<std::string> names;
      for (const auto& t : tuples) names.push_back(t.option_string);
      // error throws, so an ambiguous word ends the parse here, before any action has run.
      parser.error("ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (tuples.size() == 1) return tuples[0];
    // These two tests come after the option lookups, so a declared option still wins. A negative
    // number, or a word with a space such as "-a b", is then taken as an argument.
    if (is_negative_number(arg) && !has_negative_number_options) return std::nullopt;
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    return OptionTuple{nullptr, arg, {}};
  }

  // Options that `arg` abbreviates.
  std::vector<OptionTuple> option_tuples(const std::string& arg) {
    std::vector<OptionTuple> out;
    if (arg.size() > 1 && arg[1] == '-') {
      std::string prefix = arg;
      std::optional<std::string> explicit_arg;
      if (auto eq = arg.find('='); eq != std::string::npos) {
        prefix = arg.substr(0, eq);
        explicit_arg = arg.substr(eq + 1);
      }
      for (const std::string& o : option_order) {
        // A long option may be shortened to any prefix: with "--verbose" and "--version" declared,
        // "--verb" finds one and "--ver" finds both.
        if (o.rfind(prefix, 0) == 0) out.push_back({options[o], o, explicit_arg});
      }
    } else {
      // A single dash can be read two ways: "-o5" is "-o" with the value "5", or the start of a
      // longer single-dash option. Both readings are collected, so a clash is reported as
      // ambiguous.
      const std::string short_prefix = arg.substr(0, 2);
      const std::string short_explicit = arg.substr(2);
      for (const std::string& o : option_order) {
        if (o == short_prefix) {
          out.push_back({options[o], o, short_explicit});
        } else if (o.rfind(arg, 0) == 0) {
          out.push_back({options[o], o, {}});
        }
      }
    }
    return out;
  }

  Value convert(const Argument& a, const std::string& text) {
    switch (a.type_kind) {
      case Type::Str: return Value(text);
      case Type::Int:
        if (auto v = pytext::parse_int(text)) return Value(*v);
        // fail throws, so a bad integer does not run on into the Float case.
        fail(&a, "invalid int value: " + pytext::repr_str(text));
      case Type::Float:
        if (auto v = pytext::parse_float(text)) return Value(*v);
        fail(&a, "invalid float value: " + pytext::repr_str(text));
    }
    return Value(text);
  }

  void check_choice(const Argument& a, const Value& v) {
    if (a.choice_list.empty()) return;
    // Choices are compared with the converted value's text, so they must be written as the value
    // prints: "1" and "2" for an int argument.
    const std::string s = pytext::str(v);
    if (std::find(a.choice_list.begin(), a.choice_list.end(), s) != a.choice_list.end()) return;
    std::vector<std::string> reprs;
    for (const auto& c : a.choice_list) reprs.push_back(pytext::repr_str(c));
    fail(&a, "invalid choice: " + pytext::repr(v) + " (choose from " + join(reprs, ", ") + ")");
  }

  Value values_of(const Argument& a, std::vector<std::string> strings) {
    if (a.nargs_kind != Nargs::Parser) {
      // For a positional, "-- -x" has the pattern "-A" and arrives as two strings; dropping the
      // "--" leaves "-x". Only the first is dropped, so a second one stays as an ordinary value.
      auto dd = std::find(strings.begin(), strings.end(), "--");
      if (dd != strings.end()) strings.erase(dd);
    }
    if (strings.empty() && a.nargs_kind == Nargs::Optional && !takes_no_value(a)) {
      // An option given without its optional value has no const: None.
      Value v = a.positional() ? a.default_val : Value();
      // A text default goes through the same conversion and choice check as typed input; a default
      // of another type is used as it is.
      if (auto s = v.get_if<std::string>()) {
        v = convert(a, *s);
        check_choice(a, v);
      }
      return v;
    }
    if (strings.empty() && a.nargs_kind == Nargs::ZeroOrMore && a.positional()) {
      // A '*' positional without words gives an empty list rather than None, unless it has a
      // default.
      return a.default_val.is_none() ? Value(List{}) : a.default_val;
    }
    // Only these kinds give a bare value. One word for '*' or '+' still gives a list of one, so
    // the type does not depend on how many words came.
    if (strings.size() == 1 && (a.nargs_kind == Nargs::One || a.nargs_kind == Nargs::Optional)) {
      Value v = convert(a, strings[0]);
      check_choice(a, v);
      return v;
    }
    List list;
    for (const auto& s : strings) list.items.push_back(convert(a, s));
    if (a.nargs_kind != Nargs::Parser) {
      for (const auto& v : list.items) check_choice(a, v);
    }
    return Value(list);
  }

  void take_action(const Argument& a, const std::vector<std::string>& strings) {
    // Recorded before the action runs, so an argument that matched no words is not converted a
    // second time or reported as missing at the end of run.
    seen.insert(&a);
    switch (a.action_kind) {
      case Action::Help:
        parser.print_help();
        // Help acts as soon as its turn comes, before the check for missing arguments, so "--help"
        // works without the required ones.
        throw ArgparseExit{0};
      case Action::StoreTrue: ns.values[a.dest_name] = true; return;
      case Action::StoreFalse: ns.values[a.dest_name] = false; return;
      case Action::BooleanOptional:  // the option string used decides
        // consume_optional passes the full option string even if the user shortened it, so an
        // abbreviated "--no-col" also gives false. Inside combined short flags no string is
        // passed, and the result is true.
        ns.values[a.dest_name] = !(strings.size() == 1 && strings[0].rfind("--no-", 0) == 0);
        return;
      case Action::Append: {
        Value v = values_of(a, strings);
        Value& slot = ns.values[a.dest_name];
        List list;
        // run has already put the default into the slot, so given values follow the default's
        // items; any slot that is not a list starts empty. With '+' or '*' each use of the option
        // appends a list of its own.
        if (auto l = slot.get_if<List>()) list = *l;  // a copy: the default stays untouched
        list.items.push_back(std::move(v));
        slot = Value(std::move(list));
        return;
      }
      case Action::Store:
        break;
    }
    if (a.subparsers) {
      const std::string name = strings.empty() ? "" : strings[0];
      ns.values[a.dest_name] = name;
      const Parser* sub = a.subparsers->find(name);
      if (!sub) {
        std::vector<std::string> reprs;
        for (const auto& n : a.subparsers->names) reprs.push_back(pytext::repr_str(n));
        fail(&a, "invalid choice: " + pytext::repr_str(name) + " (choose from " + join(reprs, ", ") + ")");
      }
      // The first word is the subcommand's name; all others, options included, are left for its
      // parser.
      std::vector<std::string> rest(strings.begin() + 1, strings.end());
      // An error in these words is reported by the subparser with its own usage, and the
      // ArgparseExit it throws passes through this parse untouched.
      auto [sub_ns, sub_extras] = sub->parse_known_args(rest);
      // The subparser's defaults are among these values, so they replace the parent's where a dest
      // is shared: "--n 3 train" ends with n = 1 if train has its own n with default 1.
      for (auto& [k, v] : sub_ns.values) ns.values[k] = v;
      // Words the subparser did not know join this parse's leftovers, so the outermost parse_args
      // reports them.
      extras.insert(extras.end(), sub_extras.begin(), sub_extras.end());
      return;
    }
    ns.values[a.dest_name] = values_of(a, strings);
  }

  size_t match_option(const Argument& a, const std::string& pat) {
    std::vector<size_t> len;
    // pat starts just after the option, and the length is the number of words it takes. For '+' on
    // "AAOA" that is 2: neither another option nor "--" can be part of an option's values.
    if (match_groups({&a}, pat, len)) return len[0];
    switch (a.nargs_kind) {
      case Nargs::Optional: fail(&a, "expected at most one argument");
      case Nargs::OneOrMore: fail(&a, "expected at least one argument");
      default: fail(&a, "expected one argument");
    }
  }

  size_t consume_optional(size_t start) {
    OptionTuple t = option_at.at(start);
    // Actions are collected and run only once the whole word is understood, so an unknown letter
    // in "-vZ" fails before -v has any effect.
    std::vector<std::pair<const Argument*, std::vector<std::string>>> todo;
    size_t stop = start + 1;
    while (true) {
      if (!t.action) {
        // Only the unknown option itself is set aside. The words after it are read as positionals
        // or end up in extras too.
        extras.push_back(args[start]);
        return start + 1;
      }
      if (t.explicit_arg) {
        const bool flag = takes_no_value(*t.action);
        if (flag && t.option_string.size() > 1 && t.option_string[1] != '-' && !t.explicit_arg->empty()) {
          // Combined short flags: "-vq" is "-v -q".
          todo.push_back({t.action, {}});
          // Peel off one letter and go round again. "-vofile" queues -v, then becomes "-o" with
          // the value "file", which the branch below accepts.
          std::string next = std::string(1, t.option_string[0]) + (*t.explicit_arg)[0];
          std::string rest = t.explicit_arg->substr(1);
          auto it = options.find(next);
          if (it == options.end()) fail(t.action, "ignored explicit argument " + pytext::repr_str(*t.explicit_arg));
          t.action = it->second;
          t.option_string = next;
          t.explicit_arg = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
          continue;
        }
        if (!flag) {
          // An attached value is the only one, whatever the nargs: "--x=1 2" with '+' takes just
          // the 1 and leaves the 2 for the positionals.
          todo.push_back({t.action, {*t.explicit_arg}});
          stop = start + 1;
          break;
        }
        // Reached by a long flag with a value, such as "--verbose=1", and also by "--verbose="
        // with nothing after the sign.
        fail(t.action, "ignored explicit argument " + pytext::repr_str(*t.explicit_arg));
      }
      const size_t first = start + 1;
      if (t.action->action_kind == Action::BooleanOptional) {
        todo.push_back({t.action, {t.option_string}});
        stop = first;
        break;
      }
      // Valueless flags must not go through match_option, which would demand one word of them.
      const size_t count = takes_no_value(*t.action) ? 0 : match_option(*t.action, pattern.substr(first));
      todo.push_back({t.action, std::vector<std::string>(args.begin() + static_cast<long>(first),
                                                         args.begin() + static_cast<long>(first + count))});
      stop = first + count;
      break;
    }
    for (auto& [a, strings] : todo) take_action(*a, strings);
    return stop;
  }

  size_t consume_positionals(size_t start) {
    const std::string rest = pattern.substr(start);
    std::vector<size_t> counts;
    size_t matched = positionals.size();
    // Try all waiting positionals, then fewer from the end, until the words up to the next option
    // suffice. With two single positionals and the rest "AOA", both fail at the 'O', so the first
    // takes one word and the second waits until after the option.
    for (; matched > 0; --matched) {
      std::vector<const Argument*> head(positionals.begin(), positionals.begin() + static_cast<long>(matched));
      if (match_groups(head, rest, counts)) break;
    }
    for (size_t i = 0; i < matched; ++i) {
      std::vector<std::string> strings(args.begin() + static_cast<long>(start),
                                       args.begin() + static_cast<long>(start + counts[i]));
      start += counts[i];
      take_action(*positionals[i], strings);
    }
    // A '?' or '*' matched with no words is used up here as well and takes none of the words after
    // a later option.
    positionals.erase(positionals.begin(), positionals.begin() + static_cast<long>(matched));
    return start;
  }

  void run() {
    for (const Argument& a : parser.arguments_) {
      if (a.action_kind == Action::Help) continue;
      // Seeding comes first so that actions can overwrite it and Append can build on it. Where two
      // arguments share a dest, the first one's default stays.
      if (!ns.values.count(a.dest_name)) ns.values[a.dest_name] = a.default_val;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") {
        pattern += '-';
        // Words after "--" are not looked up as options, so they are arguments whatever they begin
        // with, a second "--" included.
        for (++i; i < args.size(); ++i) pattern += 'A';
        break;
      }
      auto t = parse_optional(args[i]);
      if (!t) {
        pattern += 'A';
      } else {
        option_at[i] = *t;
        pattern += 'O';
      }
    }

    size_t start = 0;
    // Signed, so that -1 makes the loop below do nothing when there are no options.
    const long max_option = option_at.empty() ? -1 : static_cast<long>(option_at.rbegin()->first);
    while (static_cast<long>(start) <= max_option) {
      // The loop condition guarantees an option at or after start, so lower_bound does not return
      // end here.
      size_t next_option = option_at.lower_bound(start)->first;
      if (start != next_option) {
        size_t end = consume_positionals(start);
        if (end > start) {
          start = end;
          // Check the loop condition again, because a subcommand may have taken words past the
          // last option. For "train --lr 0.1" the pattern is "AOA"; all three go to train and
          // start becomes 3, beyond max_option 1.
          continue;
        }
        start = end;
      }
      if (!option_at.count(start)) {
        // No waiting positional wanted the words before the next option: set them aside and go on
        // with that option.
        extras.insert(extras.end(), args.begin() + static_cast<long>(start),
                      args.begin() + static_cast<long>(next_option));
        start = next_option;
      }
      start = consume_optional(start);
    }
    // This runs even when no words are left, which lets '?' and '*' positionals match nothing and
    // store their defaults.
    const size_t stop = consume_positionals(start);
    extras.insert(extras.end(), args.begin() + static_cast<long>(stop), args.end());

    std::vector<std::string> missing;
    for (const Argument& a : parser.arguments_) {
      if (seen.count(&a)) continue;
      if (a.is_required) {
        missing.push_back(argument_name(a));
        continue;
      }
      // A text default is converted as if it had been given.
      if (auto s = a.default_val.get_if<std::string>(); s && a.type_kind != Type::Str) {
        ns.values[a.dest_name] = convert(a, *s);
      }
    }
    // All missing arguments are gathered first, so the user sees them in one message.
    if (!missing.empty()) fail(nullptr, "the following arguments are required: " + join(missing, ", "));
  }
};

void Parser::parse_into(const std::vector<std::string>& args, Namespace& ns,
                        std::vector<std::string>& extras) const {
  ParseState state(*this, args, ns, extras);
  try {
    state.run();
  } catch (const ArgumentError& e) {
    // Only ArgumentError is turned into a usage error; ArgparseExit from help or from a subparser
    // goes on to the caller.
    error(e.message);
  }
}

std::pair<Namespace, std::vector<std::string>> Parser::parse_known_args(
    const std::vector<std::string>& args) const {
  Namespace ns;
  std::vector<std::string> extras;
  parse_into(args, ns, extras);
  return {std::move(ns), std::move(extras)};
}

Namespace Parser::parse_args(const std::vector<std::string>& args) const {
  auto [ns, extras] = parse_known_args(args);
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
  // ns is a structured binding, which a return does not move by itself; without std::move the
  // whole map would be copied.
  return std::move(ns);
}

Namespace Parser::parse_args(int argc, char** argv) const {
  std::vector<std::string> args;
  // argv[0] is skipped; messages use the name given to the constructor.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_args(args);
}

// ---------------------------------------------------------------- usage/help

std::string Parser::usage_body(size_t text_width) const {
  std::vector<std::string> opt_parts, pos_parts;
  for (const Argument& a : arguments_) {
    if (a.positional()) {
      pos_parts.push_back(format_args(a));
      continue;
    }
    std::string part = a.action_kind == Action::BooleanOptional ? join(a.option_strings, " | ") : a.option_strings[0];
    if (!takes_no_value(a)) part += " " + format_args(a);
    opt_parts.push_back(a.is_required ? part : "[" + part + "]");
  }
  std::string opt_usage = join(opt_parts, " ");
  std::string pos_usage = join(pos_parts, " ");
  std::string usage = prog_;
  if (!opt_usage.empty()) usage += " " + opt_usage;
  if (!pos_usage.empty()) usage += " " + pos_usage;
  const std::string prefix = "usage: ";
  // The caller prints "usage: " before this text, so its 7 characters count towards the width
  // although they are not returned.
  if (prefix.size() + cols(usage) <= text_width) return usage;

  // Too long: wrap at part boundaries, as argparse splits its usage text.
  auto split = [](const std::string& text) {
    // A bracketed group such as "[--out OUT]" stays in one piece, while a required "--out OUT"
    // becomes two parts and may be broken between them.
    static const std::regex part_re(R"(\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+)");
    std::vector<std::string> parts;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), part_re); it != std::sregex_iterator(); ++it) {
      parts.push_back(it->str());
    }
    return parts;
  };
  const std::vector<std::string> opts = split(opt_usage), poss = split(pos_usage);
  auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent,
                       const std::string* pre) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Starts one short because every part is counted with a space before it, which the first does
    // not have. With an indent of 7, a first part of 5 gives 6 + 1 + 5 = 12 columns.
    size_t line_len = pre ? pre->size() - 1 : indent.size() - 1;
    for (const std::string& part : parts) {
      // The test for a non-empty line lets an overlong part stand alone instead of producing an
      // empty line before it.
      if (line_len + 1 + cols(part) > text_width && !line.empty()) {
        lines.push_back(indent + join(line, " "));
        line.clear();
        line_len = indent.size() - 1;
      }
      line.push_back(part);
      line_len += cols(part) + 1;
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    // The first line follows "usage: " and starts with the program's name, so the indent meant for
    // continuation lines is cut off again.
    if (pre && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
  };
  std::vector<std::string> lines;
  // A short program name shares its line with the parts, and later lines align after it. At width
  // 78 the limit is 58.5 columns, so a name of up to 51 characters qualifies.
  if (prefix.size() + cols(prog_) <= 0.75 * static_cast<double>(text_width)) {
    const std::string indent(prefix.size() + cols(prog_) + 1, ' ');
    std::vector<std::string> first{prog_};
    if (!opts.empty()) {
      first.insert(first.end(), opts.begin(), opts.end());
      lines = get_lines(first, indent, &prefix);
      // When there are options, wrapped positionals start on a line of their own.
      auto more = get_lines(poss, indent, nullptr);
      lines.insert(lines.end(), more.begin(), more.end());
    } else if (!poss.empty()) {
      first.insert(first.end(), poss.begin(), poss.end());
      lines = get_lines(first, indent, &prefix);
    } else {
      lines = {prog_};
    }
  } else {
    const std::string indent(prefix.size(), ' ');
    std::vector<std::string> all = opts;
    all.insert(all.end(), poss.begin(), poss.end());
    lines = get_lines(all, indent, nullptr);
    // Below a long program name, options and positionals share one line if they fit; otherwise
    // each group is wrapped separately.
    if (lines.size() > 1) {
      lines = get_lines(opts, indent, nullptr);
      auto more = get_lines(poss, indent, nullptr);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    lines.insert(lines.begin(), prog_);
  }
  return join(lines, "\n");
}

std::string Parser::format_usage() const {
  return "usage: " + usage_body(format_width()) + "\n";
}

std::string Parser::format_help() const {
  const size_t width = format_width();
  // The help column starts at 24 at most, and further left on narrow terminals: width 78 gives 24,
  // width 30 gives 10. The test before the subtraction keeps the unsigned value from wrapping
  // round.
  const size_t max_help_position = std::min<size_t>(24, std::max<size_t>(width > 20 ? width - 20 : 0, 4));

  struct Row {
    size_t indent;
    std::string invocation;
    std::string help;
  };
  auto invocation = [](const Argument& a) {
    if (a.positional()) return metavar_of(a, default_metavar(a));
    if (takes_no_value(a)) return join(a.option_strings, ", ");
    std::vector<std::string> parts;
    const std::string args = format_args(a);
    for (const auto& o : a.option_strings) parts.push_back(o + " " + args);
    return join(parts, ", ");
  };
  std::vector<Row> positional_rows, option_rows;
  for (const Argument& a : arguments_) {
    auto& rows = a.positional() ? positional_rows : option_rows;
    rows.push_back({2, invocation(a), expand_help(a.help_text, a, prog_)});
    if (a.subparsers) {
      for (size_t i = 0; i < a.subparsers->names.size(); ++i) {
        // A subcommand without help gets no row, but its name still shows in the braces of the
        // argument's metavar.
        if (a.subparsers->helps[i].empty()) continue;
        rows.push_back({4, a.subparsers->names[i], a.subparsers->helps[i]});
      }
    }
  }
  size_t max_len = 0;
  for (const auto* rows : {&positional_rows, &option_rows}) {
    for (const Row& r : *rows) max_len = std::max(max_len, cols(r.invocation) + r.indent);
  }
  // The column follows the longest row up to that maximum: if the longest is "-h, --help", it is 2
  // + 10 + 2 = 14.
  const size_t help_position = std::min(max_len + 2, max_help_position);
  const size_t help_width = std::max<size_t>(width > help_position ? width - help_position : 0, 11);

  auto format_rows = [&](const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows) {
      const size_t action_width = help_position - r.indent - 2;
      std::string header = std::string(r.indent, ' ') + r.invocation;
      std::vector<std::string> lines = wrap(r.help, help_width);
      if (lines.empty()) {
        out += header + "\n";
        continue;
      }
      // With the column at 24 and an indent of 2, action_width is 20: a 10-character invocation
      // gets 12 spaces, and 2 + 10 + 12 = 24. A longer one has its line to itself and the help
      // starts on the next.
      if (cols(r.invocation) <= action_width) {
        header += std::string(action_width - cols(r.invocation) + 2, ' ');
        out += header + lines[0] + "\n";
      } else {
        out += header + "\n" + std::string(help_position, ' ') + lines[0] + "\n";
      }
      for (size_t i = 1; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
    }
    return out;
  };

  std::string out = "usage: " + usage_body(width) + "\n";
  if (!description_.empty()) out += "\n" + join(wrap(description_, width), "\n") + "\n";
  if (!positional_rows.empty()) out += "\npositional arguments:\n" + format_rows(positional_rows);
  if (!option_rows.empty()) out += "\noptions:\n" + format_rows(option_rows);
  if (!epilog_.empty()) out += "\n" + join(wrap(epilog_, width), "\n") + "\n";
  return out;
}

void Parser::print_usage() const { write_out(format_usage()); }
void Parser::print_help() const { write_out(format_help()); }

void Parser::error(const std::string& message) const {
  write_err(format_usage());
  write_err(prog_ + ": error: " + message + "\n");
  // Status 2 marks a usage error, as against 0 after help. Because this throws, code after a call
  // to error does not run.
  throw ArgparseExit{2};
}

void print_uncaught(const std::exception& e) {
  // KeyError is tested before the general Error so that its key is printed in quotes, as Python
  // does, which makes an empty key visible.
  if (const auto* key = dynamic_cast<const KeyError*>(&e)) {
    print_err(std::string("KeyError: ") + pytext::repr_str(key->what()));
  } else if (const auto* err = dynamic_cast<const Error*>(&e)) {
    print_err(std::string(err->kind()) + ": " + err->what());
  } else {
    print_err(std::string("Error: ") + e.what());
  }
}

}  // namespace orvane::argparse
