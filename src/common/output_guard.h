// An output of a command is never one of its inputs. The two are compared as
// the files they are, device and inode once the kernel has followed every
// link, so a symbolic link, a hard link or a linked folder at an output's name
// that reaches an input is refused before anything is written, whatever the
// spelling. An output that does not exist yet, or whose name the kernel does
// not follow (a dangling link), is no input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "common/paths.h"
#include "common/value.h"

namespace orvane::output_guard {

// The refusal: the host's ValueError, kept apart so that a step which goes
// on after its own failures (one head of a training run) still ends the run.
class OutputIsInput : public ValueError {
 public:
  using ValueError::ValueError;
};

// One file a command reads: its name as the user gave it and its part, as
// the refusal names them ("the model of this prediction").
struct Input {
  std::string path;
  std::string role;
};

using FileKey = paths::FileId;

struct FileKeyHash {
  size_t operator()(const FileKey& k) const noexcept {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) * 1000003ULL ^
                                           static_cast<unsigned long long>(k.dev));
  }
};

// The inputs of one command by file, and what its refusal tells the user to
// do instead.
struct Inputs {
  std::unordered_map<FileKey, Input, FileKeyHash> files;
  std::string advice = "choose another output folder";
};

// Adds the file `path` names; one stat, links followed. A name that leads to
// no file (missing, a dangling link, a folder one may not search) adds
// nothing; a folder adds nothing either (see add_tree). The first part given
// for a file is the one named.
void add_input(Inputs& inputs, const std::string& path, const std::string& role);
// Adds every file below the folder `path` (a file: that file): links to
// files are followed, links to folders are not entered, unreadable folders
// are passed over, and so are the command's own outputs: the folders `skip`
// names are not entered (its output folder inside its input folder holds its
// outputs, not inputs), and the entries at the names `skip_files` are not
// added (an earlier run's log in an input folder that is also the output
// folder). Such an entry is passed over by its name in its folder, not by
// what it leads to, so another name of that file in the tree still adds it.
void add_tree(Inputs& inputs, const std::string& path, const std::string& role,
              const std::vector<std::string>& skip = {}, const std::vector<std::string>& skip_files = {});

// The input the file at `output` is (one stat, links followed), or null.
const Input* input_at(const Inputs& inputs, const std::string& output);

// Whether `output` and `input` lead to one file or folder, as the kernel
// resolves them (two stats, as paths::samefile); false when either leads
// nowhere.
bool same_file(const std::string& output, const std::string& input);

// "refusing to write 'out': it would replace 'in', <role>; <advice>".
std::string refusal(const Inputs& inputs, const std::string& output, const Input& input);

// OutputIsInput naming both, when `output` is one of the inputs.
void refuse_output(const Inputs& inputs, const std::string& output);
// The same for each output in turn, before any is written; first, an output
// that is neither a regular file nor a folder (a FIFO, a device: no output
// can be one) is the host's OSError "Not a regular file (a FIFO): 'path'",
// as the write door (common/files.h) would refuse it.
void refuse_outputs(const Inputs& inputs, const std::vector<std::string>& outputs);

// A folder a command empties (or replaces whole) is judged as an output is,
// before anything is removed: it may neither hold an input (under any name:
// the file itself, a hard link to it, a link in it that leads to it) nor lie
// on an input's path (a link in it through which the command reads a file
// elsewhere). Nothing in the folder is followed but a link to a file, and
// only to look at what it leads to. A folder that does not exist holds
// nothing. OutputIsInput: "refusing to empty 'folder': it holds 'in',
// <role>; <advice>".
void refuse_removal(const Inputs& inputs, const std::string& folder);
// The same for each folder in turn, before any is emptied.
void refuse_removals(const Inputs& inputs, const std::vector<std::string>& folders);

// The set as one value (the files by device and inode, their names and parts,
// the advice), and back: a process that writes for the command (its per-task
// child) checks against exactly these. from_value throws ValueError on a
// value to_value did not make.
Value to_value(const Inputs& inputs);
Inputs from_value(const Value& value);

// The inputs of the command in progress on this thread, which the file
// writers' door (common/files.h) checks every output against: set for a
// scope by the command, read by check(). Per thread, so that two commands at
// once in one process (two trainings on two threads) each check only their
// own inputs, and the one that ends first leaves the other's in place. Every
// write of a command runs on the thread that set the scope (its loaders'
// threads only read); a thread that writes for a command sets the scope
// there too. The set must outlive the scope.
class ActiveInputs {
 public:
  explicit ActiveInputs(const Inputs& inputs);
  ~ActiveInputs();
  ActiveInputs(const ActiveInputs&) = delete;
  ActiveInputs& operator=(const ActiveInputs&) = delete;

 private:
  const Inputs* previous_;
};

// The inputs of this thread's command in progress, or null.
const Inputs* active();

// refuse_output() against the inputs of this thread's command in progress,
// if any: nothing but a pointer read when there is none.
void check(const std::string& output);

}  // namespace orvane::output_guard
