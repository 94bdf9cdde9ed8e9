// The host's os.path on POSIX; expected values captured from Python 3.11.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "temp_dir.h"

namespace {

namespace paths = orvane::paths;

TEST(Paths, Join) {
  EXPECT_EQ(paths::join("a", "b"), "a/b");
  EXPECT_EQ(paths::join("a/", "b"), "a/b");
  EXPECT_EQ(paths::join("", "b"), "b");
  EXPECT_EQ(paths::join("a", "/b"), "/b");
  EXPECT_EQ(paths::join("a", ""), "a/");
  EXPECT_EQ(paths::join("/", "x"), "/x");
  EXPECT_EQ(paths::join("a", "b", "/c", "d"), "/c/d");
}

TEST(Paths, DirnameBasenameNormpath) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
    const char* norm;
  };
  const Case cases[] = {
      {"", "", "", "."},
      {"/", "/", "", "/"},
      {"//", "//", "", "//"},
      {"///", "///", "", "/"},
      {"a/b/", "a/b", "", "a/b"},
      {"a", "", "a", "a"},
      {"/a", "/", "a", "/a"},
      {"//a/b", "//a", "b", "//a/b"},
      {"a//b///", "a//b", "", "a/b"},
      {"./a", ".", "a", "a"},
      {"../a", "..", "a", "../a"},
      {"a/..//b/./c", "a/..//b/.", "c", "b/c"},
      {"/../x", "/..", "x", "/x"},
      {"//..", "//", "..", "//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths::dirname(c.path), c.dir);
    EXPECT_EQ(paths::basename(c.path), c.base);
    EXPECT_EQ(paths::normpath(c.path), c.norm);
  }
}

TEST(Paths, Components) {
  struct Case {
    const char* path;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {".", {}},
      {"a", {"a"}},
      {"/a//./b/", {"a", "b"}},
      {"../a/..", {"..", "a", ".."}},
      {"./.a/..b", {".a", "..b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::components(c.path), c.parts) << c.path;
}

TEST(Paths, Splitext) {
  struct Case {
    const char* path;
    const char* root;
    const char* ext;
  };
  const Case cases[] = {
      {"a.txt", "a", ".txt"},   {"a.b.c", "a.b", ".c"},     {".bashrc", ".bashrc", ""},
      {"..a", "..a", ""},       {"a/.b", "a/.b", ""},       {"a.d/b", "a.d/b", ""},
      {"x.", "x", "."},         {"...", "...", ""},         {"/a/b.tar.gz", "/a/b.tar", ".gz"},
      {".a.b", ".a", ".b"},     {"a/..b", "a/..b", ""},     {"\xFF.png", "\xFF", ".png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [root, ext] = paths::splitext(c.path);
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(ext, c.ext);
  }
}

TEST(Paths, RelpathAndAbspath) {
  struct Case {
    const char* path;
    const char* start;
    const char* rel;
  };
  const Case cases[] = {
      {"/a/b/c", "/a", "b/c"}, {"/a", "/a/b/c", "../.."}, {"/a/x", "/a/y/z", "../../x"},
      {"/a", "/a", "."},       {"/", "/a", ".."},         {"/a/b", "/", "a/b"},
      {"a/b", "a/c", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::relpath(c.path, c.start), c.rel) << c.path << " " << c.start;
  const std::string cwd = paths::getcwd();
  EXPECT_EQ(paths::abspath("x/../y"), cwd + "/y");
  EXPECT_EQ(paths::abspath(""), cwd);
  EXPECT_EQ(paths::abspath("//a/./b"), "//a/b");
  EXPECT_EQ(paths::relpath(cwd + "/q/r"), "q/r");
  try {
    paths::relpath("");
    ADD_FAILURE();
  } catch (const orvane::ValueError& e) {
    EXPECT_STREQ(e.what(), "no path specified");
  }
}

// Runs `body` with the current folder set to `dir`, restoring it after.
template <typename F>
void in_dir(const std::string& dir, F body) {
  const std::string old = paths::getcwd();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST(Paths, FileSystemQueries) {
  TempDir t;
  const std::string real = paths::realpath(t.str());
  orvane::files::make_dirs(t.str("d/e"));
  orvane::files::write_file(t.str("d/f.txt"), "x");
  std::filesystem::create_symlink("d", t.str("link"));
  std::filesystem::create_symlink("loop2", t.str("loop1"));
  std::filesystem::create_symlink("loop1", t.str("loop2"));
  std::filesystem::create_symlink("d/../d/e", t.str("rel"));

  EXPECT_TRUE(paths::exists(t.str("d")));
  EXPECT_TRUE(paths::isdir(t.str("link")));
  EXPECT_FALSE(paths::isfile(t.str("d")));
  EXPECT_TRUE(paths::isfile(t.str("link/f.txt")));
  EXPECT_FALSE(paths::exists(t.str("nope")));
  EXPECT_FALSE(paths::exists(std::string("a\0b", 3)));
  EXPECT_FALSE(paths::exists(t.str("loop1")));

  EXPECT_EQ(paths::realpath(t.str("link/f.txt")), real + "/d/f.txt");
  EXPECT_EQ(paths::realpath(t.str("rel/../x")), real + "/d/x");
  EXPECT_EQ(paths::realpath(t.str("missing/../d")), real + "/d");
  // A loop stops resolution; the rest is kept as written.
  EXPECT_EQ(paths::realpath(t.str("loop1/x")), real + "/loop1/x");
  in_dir(t.str("d/e"), [&] {
    EXPECT_EQ(paths::realpath("../../link/e/.."), real + "/d");
    EXPECT_EQ(paths::relpath(real + "/d/f.txt"), "../f.txt");
  });
  try {
    paths::realpath(std::string("a\0b", 3));
    ADD_FAILURE();
  } catch (const orvane::ValueError& e) {
    EXPECT_STREQ(e.what(), "embedded null byte");
  }

  EXPECT_TRUE(paths::samefile(t.str("link/f.txt"), t.str("d/../d/f.txt")));
  EXPECT_FALSE(paths::samefile(t.str("d"), t.str("d/e")));
  try {
    paths::samefile(t.str("d"), t.str("gone"));
    ADD_FAILURE();
  } catch (const orvane::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + t.str("gone") + "'");
  }

  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.str("d/f.txt").c_str(), times, 0), 0);
  EXPECT_DOUBLE_EQ(paths::getmtime(t.str("d/f.txt")), 1700000000.25);
  EXPECT_THROW(paths::getmtime(t.str("gone")), orvane::FileNotFoundError);
}

TEST(Paths, MissingCurrentFolderIsFileNotFound) {
  TempDir t;
  const std::string old = paths::getcwd();
  const std::string gone = t.str("gone");
  orvane::files::make_dirs(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ::rmdir(gone.c_str());
  try {
    paths::abspath("x");
    ADD_FAILURE();
  } catch (const orvane::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory");
  }
  EXPECT_EQ(paths::abspath("/abs/./x"), "/abs/x");  // an absolute path never asks
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST(Files, ReadWriteAndMakeDirs) {
  TempDir t;
  orvane::files::make_dirs(t.str("a/b/"));
  orvane::files::make_dirs(t.str("a/b"));  // existing is fine
  orvane::files::write_file(t.str("a/b/x"), std::string("\0\xFF", 2));
  EXPECT_EQ(orvane::files::read_file(t.str("a/b/x")), std::string("\0\xFF", 2));
  EXPECT_THROW(orvane::files::read_file(t.str("a")), orvane::IsADirectoryError);
  EXPECT_THROW(orvane::files::make_dirs(t.str("a/b/x")), orvane::FileExistsError);
  EXPECT_THROW(orvane::files::make_dirs(t.str("a/b/x/y/z")), orvane::NotADirectoryError);
  EXPECT_THROW(orvane::files::read_file(t.str("none")), orvane::FileNotFoundError);
}

// More than a pipe holds at once, so the writes come back short and the loop
// must carry on where each one stopped.
TEST(Files, WriteAllCarriesOnAfterShortWrites) {
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 251);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  orvane::files::write_all(fds[1], data, "pipe");
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

// A failed write names the caller's path, and the descriptor stays the
// caller's to close.
TEST(Files, WriteAllFailureNamesThePathAndLeavesTheFdOpen) {
  TempDir t;
  orvane::files::write_file(t.str("r"), "x");
  int fd = ::open(t.str("r").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    orvane::files::write_all(fd, "data", "cfg.json");
    ADD_FAILURE() << "no error";
  } catch (const orvane::OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 9] Bad file descriptor: 'cfg.json'");
  }
  EXPECT_EQ(::close(fd), 0);
  orvane::files::write_all(-1, "", "nothing to write");  // empty data: no call at all
}

}  // namespace
