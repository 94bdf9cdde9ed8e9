// Files for the targets whose readers take a path: one scratch folder per
// process under the temporary directory (TMPDIR), emptied after every input
// and removed at exit. The harness writes with the standard library only, so
// a fault of the project's own file helpers cannot hide behind it.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::fuzz {

namespace fs = std::filesystem;

// Stops the run on a harness failure: a target that cannot set up its files
// tests nothing, and a run that carries on would report nothing.
[[noreturn]] inline void harness_failure(const std::string& what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The process's scratch folder, made on first use. Its name is never
// destroyed, so the removal at exit can still read it.
inline const std::string& scratch_dir() {
  static const std::string* dir = [] {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    auto* made = new std::string((base / "orvane_fuzz_XXXXXX").string());
    if (::mkdtemp(made->data()) == nullptr) harness_failure("cannot make a scratch folder under " + base.string());
    std::atexit([] {
      std::error_code e;
      fs::remove_all(scratch_dir(), e);
    });
    return made;
  }();
  return *dir;
}

// `rel` inside the scratch folder.
inline std::string scratch_path(std::string_view rel) { return (fs::path(scratch_dir()) / rel).string(); }

// Writes `data` to `path`, making its parent folders.
inline void put_file(const std::string& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) harness_failure("cannot write " + path);
  bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) harness_failure("cannot write " + path);
}

// Empties the scratch folder (after each input, so inputs never see each
// other's files).
inline void clear_scratch() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scratch_dir(), ec)) {
    std::error_code e;
    fs::remove_all(entry.path(), e);
    if (e) harness_failure("cannot remove " + entry.path().string() + ": " + e.message());
  }
}

// The input as text.
inline std::string_view bytes_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace orvane::fuzz
