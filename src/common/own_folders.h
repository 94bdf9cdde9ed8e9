// The folders a run makes for itself inside the folder it writes into (its
// run folder) and empties before it fills them again (the YOLO dataset's
// images and labels). Each is reached from the run folder one name at a
// time, never through a link, so that emptying one never removes anything
// outside the run folder: a link at any step below the run folder is
// refused before anything is removed, and what the folder holds is removed
// as it is (a link in it as a link, never what it leads to).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/output_guard.h"

namespace orvane::own_folders {

// Empties the folders `root`/<rel> for each of `rels` ("train/images"),
// making those missing (and the folders on their way, `root` too). `root`
// is taken as given (a link the user named there is followed); every step
// below it is checked, for every folder, before any is emptied. A link at a
// step is
// output_guard::OutputIsInput ("refusing to empty ..."), and so is a folder
// that holds or reaches an input of the command in progress
// (output_guard::refuse_removals), both before anything is removed; anything
// else that fails is the host's OSError naming the folder.
void empty(const std::string& root, const std::vector<std::string>& rels);

// Judges what empty(root, rels) would do, changing nothing (a missing
// folder is not made; it holds nothing): a link at a step below `root` is
// refused as empty() refuses it, and so is a folder that holds or reaches
// one of `inputs` (output_guard::refuse_removals). For a command's plan,
// before its first write.
void refuse_emptying(const std::string& root, const std::vector<std::string>& rels,
                     const output_guard::Inputs& inputs);

// Where empty() starts for the folders `folder`/<rel> of a run whose run
// folder is `root`: from `root` with the folders named below it where
// `folder` lies in it, else (`root` empty, or `folder` elsewhere) from
// `folder` itself. {the folder to start from, the folders below it}.
std::pair<std::string, std::vector<std::string>> reached_from(const std::string& root, const std::string& folder,
                                                              const std::vector<std::string>& rels);

// Holds the folder `dir` (it exists) for one run alone, for as long as the
// returned descriptor stays open: an exclusive lock on the folder itself,
// taken without waiting, which the kernel lets go however the process ends,
// leaving nothing behind. nullopt when another run holds it (a second run
// into one output folder would empty and replace what the first is writing);
// a descriptor without the lock where the file system gives none. The
// host's OSError naming `dir` when it cannot be opened.
std::optional<Fd> hold_alone(const std::string& dir);

// What holds the folder `dir` when hold_alone() found it held, for the
// refusal to name: "another run (process 4242, orvane-test)" where the
// system tells which process holds its lock (/proc/locks) and what that
// process runs, "another run in this process" for a run on another thread
// of this one, else "another run" (a holder in another PID namespace, or a
// system that does not tell).
std::string holder(const std::string& dir);

}  // namespace orvane::own_folders
