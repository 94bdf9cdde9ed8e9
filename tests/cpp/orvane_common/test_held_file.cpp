// files::hold_file reads a file once and holds exactly those bytes, also for
// a reader that opens its path: whatever happens to the file afterwards, and
// whoever writes to the held copy, the bytes stay as read. Its errors are
// read_file's, and it leaves no descriptor behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::files::HeldFile;
using orvane::files::hold_file;
using orvane::files::read_file;
using orvane::files::write_file;

// What a reader that takes only a path reads there.
std::string read_through_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string some_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

}  // namespace

TEST(HoldFile, HoldsTheBytesReadWhateverTheFileBecomes) {
  TempDir t;
  const size_t descriptors = open_descriptors();
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{100003}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string p = t.str("f");
    const std::string bytes = some_bytes(size);
    write_file(p, bytes);
    HeldFile held = hold_file(p);
    EXPECT_EQ(held.bytes(), bytes);
    ASSERT_NE(held.path(), "");
    EXPECT_NE(held.path(), p);
    EXPECT_EQ(read_through_path(held.path()), bytes);
    // Rewritten in place and replaced: the held bytes stay as read.
    write_file(p, "changed");
    fs::remove(p);
    EXPECT_EQ(held.bytes(), bytes);
    EXPECT_EQ(read_through_path(held.path()), bytes);
    // Moved, it still holds them.
    const HeldFile moved = std::move(held);
    EXPECT_EQ(moved.bytes(), bytes);
    EXPECT_EQ(read_through_path(moved.path()), bytes);
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(HoldFile, NothingWritesToTheHeldBytes) {
  TempDir t;
  write_file(t.str("f"), "original");
  const HeldFile held = hold_file(t.str("f"));
  const int fd = ::open(held.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_LT(::write(fd, "x", 1), 0);
  EXPECT_NE(::ftruncate(fd, 0), 0);
  EXPECT_NE(::ftruncate(fd, 100), 0);
  ::close(fd);
  EXPECT_EQ(held.bytes(), "original");
  EXPECT_EQ(read_through_path(held.path()), "original");
}

TEST(HoldFile, RefusesWhatReadFileRefusesWithItsError) {
  TempDir t;
  fs::create_directory(t.str("folder"));
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
  const size_t descriptors = open_descriptors();
  for (const char* name : {"missing", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    const std::string p = t.str(name);
    std::string want;
    try {
      read_file(p);
      ADD_FAILURE() << "read_file read it";
    } catch (const orvane::Error& e) {
      want = std::string(e.kind()) + ": " + e.what();
    }
    try {
      hold_file(p);
      ADD_FAILURE() << "hold_file held it";
    } catch (const orvane::Error& e) {
      EXPECT_EQ(std::string(e.kind()) + ": " + e.what(), want);
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}
