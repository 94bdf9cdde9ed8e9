#include "common/output_guard.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "common/pytext.h"

namespace orvane::output_guard {

namespace {

thread_local const Inputs* t_active = nullptr;

}  // namespace

void add_input(Inputs& inputs, const std::string& path, const std::string& role) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  inputs.files.emplace(FileKey{st.st_dev, st.st_ino}, Input{path, role});
}

void add_tree(Inputs& inputs, const std::string& path, const std::string& role,
              const std::vector<std::string>& skip) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    inputs.files.emplace(FileKey{st.st_dev, st.st_ino}, Input{path, role});
    return;
  }
  std::unordered_set<FileKey, FileKeyHash> skipped;
  for (const std::string& folder : skip) {
    if (std::optional<FileKey> key = paths::file_id(folder)) skipped.insert(*key);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A link to a folder is not entered (no loops), and a folder is no file.
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_directory(kind)) {
      add_input(inputs, it->path().string(), role);
    } else if (!skipped.empty()) {
      const std::optional<FileKey> key = paths::file_id(it->path().string());
      if (key && skipped.count(*key)) it.disable_recursion_pending();
    }
  }
}

const Input* input_at(const Inputs& inputs, const std::string& output) {
  if (inputs.files.empty()) return nullptr;
  const std::optional<FileKey> key = paths::file_id(output);
  if (!key) return nullptr;
  auto it = inputs.files.find(*key);
  return it == inputs.files.end() ? nullptr : &it->second;
}

bool same_file(const std::string& output, const std::string& input) {
  const std::optional<FileKey> a = paths::file_id(output);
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
  if (inputs.files.empty()) return;
  for (const std::string& output : outputs) refuse_output(inputs, output);
}

ActiveInputs::ActiveInputs(const Inputs& inputs) : previous_(t_active) { t_active = &inputs; }

ActiveInputs::~ActiveInputs() { t_active = previous_; }

void check(const std::string& output) {
  if (const Inputs* inputs = t_active) refuse_output(*inputs, output);
}

}  // namespace orvane::output_guard
