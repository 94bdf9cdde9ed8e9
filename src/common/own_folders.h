// The folders a run makes for itself inside the folder it writes into (its
// run folder) and empties before it fills them again (the YOLO dataset's
// images and labels). Each is reached from the run folder one name at a
// time, never through a link, so that emptying one never removes anything
// outside the run folder: a link at any step below the run folder is
// refused before anything is removed, and what the folder holds is removed
// as it is (a link in it as a link, never what it leads to).
#pragma once

#include <string>
#include <vector>

namespace orvane::own_folders {

// Empties the folders `root`/<rel> for each of `rels` ("train/images"),
// making those missing (and the folders on their way, `root` too). `root`
// is taken as given (a link the user named there is followed); every step
// below it is checked, for every folder, before any is emptied. A link at a
// step is
// output_guard::OutputIsInput ("refusing to empty ..."); anything else that
// fails is the host's OSError naming the folder.
void empty(const std::string& root, const std::vector<std::string>& rels);

}  // namespace orvane::own_folders
