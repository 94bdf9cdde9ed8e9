/*
 * Records a command's input files by device and inode, and throws when an output, or a folder
 * about to be emptied, would reach one of them. add_input and add_tree fill an Inputs; the refuse
 * functions look paths up in it, and check does so for the set that ActiveInputs has made current
 * on the thread. A lookup knows just the files recorded so far, so the set must be filled before
 * outputs are judged. to_value and from_value carry a set across as plain data.
 */
#include "common/output_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "common/files.h"
#include "common/pytext.h"

namespace orvane::output_guard {

namespace {

thread_local const Inputs* t_active = nullptr;

}  // namespace

void add_input(Inputs& inputs, const std::string& path, const std::string& role) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  // emplace leaves an existing entry alone, so a file reached again by a hard link or another
  // spelling keeps its first path and role.
  inputs.files.emplace(FileKey{st.st_dev, st.st_ino}, Input{path, role});
}

void add_tree(Inputs& inputs, const std::string& path, const std::string& role,
              const std::vector<std::string>& skip, const std::vector<std::string>& skip_files) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    inputs.files.emplace(FileKey{st.st_dev, st.st_ino}, Input{path, role});
    return;
  }
  // Folders by what they are; files by their folder and their name there.
  std::unordered_set<FileKey, FileKeyHash> skipped_folders;
  // Maps a base name to the folders in which that name is skipped. For "out/run.log" the key is
  // "run.log" and the list holds the id of "out", so "in/run.log" is still added unless "in" is
  // the same folder.
  std::unordered_map<std::string, std::vector<FileKey>> skipped_files;
  for (const std::string& folder : skip) {
    if (std::optional<FileKey> key = paths::file_id(folder)) skipped_folders.insert(*key);
  }
  for (const std::string& file : skip_files) {
    if (std::optional<FileKey> folder = paths::file_id(paths::dirname(paths::abspath(file)))) {
      skipped_files[paths::basename(file)].push_back(*folder);
    }
  }
  // The name is looked up first, so the parent folder's id is fetched just for entries whose name
  // is on the list.
  auto skipped_file = [&](const std::filesystem::path& entry) {
    auto it = skipped_files.find(entry.filename().string());
    if (it == skipped_files.end()) return false;
    const std::optional<FileKey> folder = paths::file_id(entry.parent_path().string());
    return folder && std::find(it->second.begin(), it->second.end(), *folder) != it->second.end();
  };
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A link to a folder is not entered (no loops), and a folder is no file.
    std::error_code kind;
    // The link test has to come first: is_directory follows links, so a link to a folder would
    // otherwise count as a folder. Such a link goes to add_input, which drops it because its stat
    // shows a folder.
    if (it->is_symlink(kind) || !it->is_directory(kind)) {
      if (!skipped_file(it->path())) add_input(inputs, it->path().string(), role);
    } else if (!skipped_folders.empty()) {
      const std::optional<FileKey> key = paths::file_id(it->path().string());
      // This must happen before the loop's increment, which is the step that would enter the
      // folder.
      if (key && skipped_folders.count(*key)) it.disable_recursion_pending();
    }
  }
}

// The result points into the map of `inputs`, so it is valid only while that set lives and keeps
// the entry.
const Input* input_at(const Inputs& inputs, const std::string& output) {
  if (inputs.files.empty()) return nullptr;
  const std::optional<FileKey> key = paths::file_id(output);
  if (!key) return nullptr;
  auto it = inputs.files.find(*key);
  return it == inputs.files.end() ? nullptr : &it->second;
}

bool same_file(const std::string& output, const std::string& input) {
  const std::optional<FileKey> a = paths::file_id(output);
  // Two empty optionals compare equal, so without testing `a` two missing paths would pass as one
  // file.
  return a && a == paths::file_id(input);
}

std::string refusal(const Inputs& inputs, const std::string& output, const Input& input) {
  return "refusing to write " + pytext::repr_str(output) + ": it would replace " + pytext::repr_str(input.path) +
         ", " + input.role + "; " + inputs.advice;
}

void refuse_output(const Inputs& inputs, const std::string& output) {
  if (const Input* input = input_at(inputs, output)) throw OutputIsInput(refusal(inputs, output, *input));
}

void refuse_outputs(const Inputs& inputs, const std::vector<std::string>& outputs) {
  // What no output can be (a FIFO, a device) is refused now, as the write
  // door would refuse it once the work is done.
  for (const std::string& output : outputs) {
    // Nothing is opened here; the struct just carries the kind to files::refuse, which words the
    // error.
    files::OpenedFile other;
    other.other_kind = files::other_kind(output);
    if (other.other_kind) files::refuse(other, output);
  }
  // This exit comes after the loop above so that a FIFO or a device is refused even when the
  // command has no inputs.
  if (inputs.files.empty()) return;
  for (const std::string& output : outputs) refuse_output(inputs, output);
}

namespace {

[[noreturn]] void refuse_emptying(const Inputs& inputs, const std::string& folder, const Input& input) {
  throw OutputIsInput("refusing to empty " + pytext::repr_str(folder) + ": it holds " + pytext::repr_str(input.path) +
                      ", " + input.role + "; " + inputs.advice);
}

// The input whose file `entry` (a file, or a link to one) in a folder to be
// emptied is, or null.
const Input* input_in(const Inputs& inputs, const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  const std::filesystem::file_status kind = entry.symlink_status(ec);
  if (ec || std::filesystem::is_directory(kind)) return nullptr;
  // The first round looks at the entry itself by lstat, which finds an input or a hard link to it.
  // The second runs for symbolic links alone and looks at the target by stat; a dangling link
  // fails there and matches nothing.
  for (const int follow : {0, 1}) {
    if (follow && !std::filesystem::is_symlink(kind)) break;
    struct stat st {};
    const std::string path = entry.path().string();
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) continue;
    auto it = inputs.files.find(FileKey{st.st_dev, st.st_ino});
    if (it != inputs.files.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

void refuse_removal(const Inputs& inputs, const std::string& folder) { refuse_removals(inputs, {folder}); }

void refuse_removals(const Inputs& inputs, const std::vector<std::string>& folders) {
  if (inputs.files.empty()) return;
  // The folders by what they are; those that do not exist hold nothing.
  std::unordered_map<FileKey, std::string, FileKeyHash> emptied;
  for (const std::string& folder : folders) {
    const std::optional<FileKey> key = paths::file_id(folder);
    if (key) emptied.emplace(*key, folder);
  }
  if (emptied.empty()) return;
  // An input's path through one of them, while it still names the input:
  // each folder on the inputs' paths is looked at once, however many
  // inputs it holds.
  std::unordered_map<std::string, std::optional<FileKey>> seen;  // each folder's key, once
  // Climbs from each input's folder to the root. For an input "/data/run/link/a.pt" it tests
  // "/data/run/link", "/data/run", "/data" and "/", so emptying "/data/run" is refused even if
  // "link" leads elsewhere and the file itself lies outside.
  for (const auto& [key, input] : inputs.files) {
    std::string folder = paths::dirname(paths::abspath(input.path));
    for (;;) {
      // A folder that could not be identified is remembered too, as an empty optional, so it is
      // not looked up again for the next input.
      auto [it, fresh] = seen.try_emplace(folder);
      if (fresh) it->second = paths::file_id(folder);
      if (it->second) {
        auto hit = emptied.find(*it->second);
        // The path is resolved again because it may have come to name another file since it was
        // recorded; then emptying the folder does not cut off this input by that path.
        if (hit != emptied.end() && paths::file_id(input.path) == key) refuse_emptying(inputs, hit->second, input);
      }
      const std::string up = paths::dirname(folder);
      // The root is its own parent, which ends the climb.
      if (up == folder) break;
      folder = up;
    }
  }
  // An input's file in one of them, under any name.
  namespace fs = std::filesystem;
  // The climb above knows an input by its recorded path alone. This walk finds what that misses,
  // such as a hard link in the folder to an input recorded elsewhere.
  for (const std::string& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (const Input* input = input_in(inputs, *it)) refuse_emptying(inputs, folder, *input);
    }
  }
}

Value to_value(const Inputs& inputs) {
  List files;
  for (const auto& [key, input] : inputs.files) {
    List entry;
    // The ids travel as signed 64-bit integers, and from_value casts them back. An inode number
    // above the signed range shows as negative on the way but returns as the same key.
    entry.items = {Value(static_cast<int64_t>(key.dev)), Value(static_cast<int64_t>(key.ino)), Value(input.path),
                   Value(input.role)};
    files.items.emplace_back(std::move(entry));
  }
  Dict out;
  out.set("advice", inputs.advice);
  out.set("files", Value(std::move(files)));
  return Value(std::move(out));
}

Inputs from_value(const Value& value) {
  const auto bad = [] { return ValueError("not a set of a command's inputs"); };
  const Dict* d = value.get_if<Dict>();
  const Value* advice = d ? d->find("advice") : nullptr;
  const Value* files = d ? d->find("files") : nullptr;
  if (!advice || !advice->is<std::string>() || !files || !files->is<List>()) throw bad();
  Inputs out;
  out.advice = advice->as<std::string>();
  for (const Value& e : files->as<List>().items) {
    const List* entry = e.get_if<List>();
    // The order matters: the entry must be a list of exactly four items before any of them is
    // indexed, and each type is tested before as<> reads it below.
    if (!entry || entry->items.size() != 4 || !entry->items[0].is<int64_t>() || !entry->items[1].is<int64_t>() ||
        !entry->items[2].is<std::string>() || !entry->items[3].is<std::string>()) {
      throw bad();
    }
    const FileKey key{static_cast<dev_t>(entry->items[0].as<int64_t>()), static_cast<ino_t>(entry->items[1].as<int64_t>())};
    out.files.emplace(key, Input{entry->items[2].as<std::string>(), entry->items[3].as<std::string>()});
  }
  return out;
}

const Inputs* active() { return t_active; }

// Saving the earlier pointer lets scopes nest: an inner set replaces the outer one until its
// destructor puts the outer back. Scopes must therefore end in reverse order, on the thread that
// opened them.
ActiveInputs::ActiveInputs(const Inputs& inputs) : previous_(t_active) { t_active = &inputs; }

ActiveInputs::~ActiveInputs() { t_active = previous_; }

void check(const std::string& output) {
  if (const Inputs* inputs = t_active) refuse_output(*inputs, output);
}

}  // namespace orvane::output_guard
