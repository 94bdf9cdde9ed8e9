// files::hold_file reads a file once and holds exactly those bytes, also for
// a reader that opens its path: whatever happens to the file afterwards, and
// whoever writes to the held copy, the bytes stay as read. Its errors are
// read_file's, and it leaves no descriptor behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "in_child.h"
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

TEST(HoldFile, UnderAFileSizeLimitHoldsInAFileWhatTheLimitLetsItWrite) {
  // Past the limit a write ends the process (SIGXFSZ, left at its default
  // here): a file the limit lets it write whole is held in an anonymous
  // file, a larger one (or one that grows past the limit) in memory.
  TempDir t;
  constexpr size_t kLimit = 8192;
  struct Case {
    size_t size;
    bool in_a_file;
  };
  const Case cases[] = {{0, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}, {5 * kLimit, false}};
  for (const Case& c : cases) write_file(t.str(std::to_string(c.size)), some_bytes(c.size));
  const test_child::ChildResult r = test_child::run_forked(
      [&] {
        std::string out;
        for (const Case& c : cases) {
          const HeldFile held = hold_file(t.str(std::to_string(c.size)));
          const bool in_a_file = !held.path().empty();
          const std::string seen = in_a_file ? read_through_path(held.path()) : std::string(held.bytes());
          if (in_a_file != c.in_a_file || seen != some_bytes(c.size) || held.bytes() != seen) {
            out += std::to_string(c.size) + (in_a_file ? ": in a file" : ": in memory") + "\n";
          }
        }
        return out;
      },
      60, [] {
        const rlimit r{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &r);
      });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
}
