// The host's os.path on POSIX; expected values captured from Python 3.11.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "in_child.h"
#include "open_files.h"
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

// Whatever size a file reports: none (empty, or /proc's), or more than
// one read returns.
TEST(Files, ReadFileReadsEveryByte) {
  TempDir t;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4093);
  const std::string cases[] = {"", "x", std::string("\0\n\xFF", 3), std::string(16384, 'a'),
                               std::string(16385, 'b'), big};
  for (const auto& data : cases) {
    orvane::files::write_file(t.str("f"), data);
    EXPECT_EQ(orvane::files::read_file(t.str("f")), data) << data.size() << " bytes";
  }
  // /proc reports a size of 0 for content it makes when read.
  const std::string status = orvane::files::read_file("/proc/self/status");
  EXPECT_NE(status.find("\nPid:\t"), std::string::npos);
  EXPECT_EQ(status.back(), '\n');
}

// What each read gives for a path of one kind, in the form
// "Kind: message", "nullopt" or the bytes (a head followed by "|whole" or
// "|part"); run in a child that an alarm ends, so a read that waits shows as
// "<killed by signal 14>". A refused file is left closed.
std::string reads_of(const std::string& path, size_t head_limit) {
  namespace files = orvane::files;
  return test_child::in_child([&] {
    auto attempt = [&](const std::function<std::string()>& read) -> std::string {
      try {
        return read();
      } catch (const orvane::Error& e) {
        return std::string(e.kind()) + ": " + e.what();
      }
    };
    std::string out = attempt([&] { return files::read_file(path); });
    out += " / " + attempt([&] { return files::read_file_if_regular(path).value_or("nullopt"); });
    out += " / " + attempt([&] {
      bool whole = false;
      auto head = files::read_file_head(path, head_limit, &whole);
      return head ? *head + (whole ? "|whole" : "|part") : "nullopt";
    });
    if (open_files::open_here(path)) out += " (left open)";
    return out;
  });
}

// Only a regular file is read: a FIFO no one writes to, a device and a
// socket are refused at once and never read; a folder and a missing file
// are the host's errors as before.
TEST(Files, ReadsOnlyRegularFiles) {
  TempDir t;
  const std::string d = t.str();
  orvane::files::write_file(t.str("eight"), "abcdefgh");
  orvane::files::write_file(t.str("empty"), "");
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", t.str("zero"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  t.str("sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  ::mkdir(t.str("dir").c_str(), 0700);
  struct Case {
    const char* name;
    size_t head_limit;
    std::string want;  // {} stands for the folder
  };
  const Case cases[] = {
      {"eight", 4, "abcdefgh / abcdefgh / abcd|part"},
      {"eight", 8, "abcdefgh / abcdefgh / abcdefgh|whole"},
      {"eight", 100, "abcdefgh / abcdefgh / abcdefgh|whole"},
      {"empty", 4, " /  / |whole"},
      {"fifo", 4,
       "OSError: Not a regular file (a FIFO): '{}/fifo' / nullopt / nullopt"},
      {"zero", 4,
       "OSError: Not a regular file (a character device): '{}/zero' / nullopt / nullopt"},
      {"sock", 4,
       "OSError: Not a regular file (a socket): '{}/sock' / nullopt / nullopt"},
      {"dir", 4,
       "IsADirectoryError: [Errno 21] Is a directory: '{}/dir' / IsADirectoryError: [Errno 21] Is a directory: "
       "'{}/dir' / IsADirectoryError: [Errno 21] Is a directory: '{}/dir'"},
      {"none", 4,
       "FileNotFoundError: [Errno 2] No such file or directory: '{}/none' / FileNotFoundError: [Errno 2] No such "
       "file or directory: '{}/none' / FileNotFoundError: [Errno 2] No such file or directory: '{}/none'"},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, d);
    EXPECT_EQ(reads_of(t.str(c.name), c.head_limit), want) << c.name << " " << c.head_limit;
  }
  EXPECT_STREQ(orvane::files::other_kind(t.str("fifo")), "a FIFO");
  EXPECT_STREQ(orvane::files::other_kind(t.str("zero")), "a character device");
  for (const char* name : {"eight", "dir", "none"}) EXPECT_EQ(orvane::files::other_kind(t.str(name)), nullptr) << name;
}

// A file that reports no size is read up to a bound past it, and refused
// when it holds more: /proc's map of this process's pages holds far more.
// The kernel makes those 64 MiB as they are read, some 3 s on an idle
// machine: the child's alarm only guards against a hang.
TEST(Files, AFileThatReportsNoSizeIsReadWithinABound) {
  const std::string pagemap = "/proc/self/pagemap";
  if (::access(pagemap.c_str(), R_OK) != 0) GTEST_SKIP() << pagemap << " cannot be read here";
  const std::string got = test_child::in_child(
      [&] {
        try {
          return std::to_string(orvane::files::read_file(pagemap).size()) + " bytes";
        } catch (const orvane::OSError& e) {
          return std::string(e.what());
        }
      },
      60);
  EXPECT_EQ(got, "File holds more than 64 MiB past the size it reports (0 bytes): '/proc/self/pagemap'");
  // A head needs no more than its limit.
  bool whole = true;
  const auto head = orvane::files::read_file_head("/proc/self/status", 5, &whole);
  EXPECT_EQ(head, "Name:");
  EXPECT_FALSE(whole);
}

// A key a user names may come through a pipe: read to its end, waiting for
// the writer; a device that never ends is refused past the bound.
TEST(Files, ASmallFileMayBeAPipe) {
  TempDir t;
  orvane::files::write_file(t.str("key"), "0123");
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
  const std::string got = test_child::in_child([&] {
    const pid_t writer = ::fork();
    if (writer == 0) {
      // (A FIFO is no output of ours: written here as a program at the
      // other end would write it.)
      const int fd = ::open(t.str("fifo").c_str(), O_WRONLY | O_CLOEXEC);
      ::_exit(fd >= 0 && ::write(fd, "secret bytes", 12) == 12 ? 0 : 1);
    }
    std::string out = orvane::files::read_small_file(t.str("fifo"), 64);
    ::waitpid(writer, nullptr, 0);
    out += " / " + orvane::files::read_small_file(t.str("key"), 2);
    try {
      orvane::files::read_small_file("/dev/zero", 1000);
    } catch (const orvane::OSError& e) {
      out += std::string(" / ") + e.what();
    }
    return out;
  });
  EXPECT_EQ(got, "secret bytes / 0123 / File holds more than 1000 bytes: '/dev/zero'");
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

// Every way a replacement can go: the destination ends with the new content
// and the asked mode, or (on a failure) keeps its old content; either way no
// temporary file is left in the folder. The step before the rename sees the
// temporary file whole, in its final mode and closed.
TEST(Files, ReplaceAtomically) {
  namespace files = orvane::files;
  namespace fs = std::filesystem;
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* what;
    files::Replacement how;
    const char* before;         // destination content first, or nullptr
    mode_t before_mode;         // its mode
    const char* old_shape;      // a file of the user's at a name earlier versions wrote through, or nullptr
    bool fail_mid_write;        // the writer throws after writing a part
    bool dir_in_the_way;        // a folder at the destination: the rename fails
    const char* error;          // the message expected, "<temp>" for the temporary path
    mode_t mode;                // the destination's mode afterwards
  };
  const Case cases[] = {
      {"new file, a plain write's mode", {}, nullptr, 0, nullptr, false, false, nullptr, 0644},
      {"exact mode over a readable file", {.mode = 0600}, "old", 0644, nullptr, false, false, nullptr, 0600},
      {"keeps the mode of the file it replaces", {.keep_existing_mode = true}, "old", 0640, nullptr, false, false,
       nullptr, 0640},
      {"keep-mode without a file: a plain write's", {.keep_existing_mode = true}, nullptr, 0, nullptr, false, false,
       nullptr, 0644},
      {"a file at an old temporary name is the user's", {}, "old", 0644, ".partial", false, false, nullptr, 0644},
      {"failure mid-write", {.mode = 0600}, "old", 0640, nullptr, true, false, "disk gone", 0640},
      {"failure mid-write, a file at an old temporary name", {}, "old", 0644, ".tmp-abc123", true, false,
       "disk gone", 0644},
      {"rename refused, the destination named", {}, nullptr, 0, nullptr, false, true,
       "[Errno 21] Is a directory: '<dest>'", 0},
      {"rename refused, the temporary named", {.errors_name_temp = true}, nullptr, 0, nullptr, false, true,
       "[Errno 21] Is a directory: '<temp>'", 0},
      {"the step before the rename refuses it", {.before_rename = [] { throw std::runtime_error("interrupted"); }},
       "old", 0644, nullptr, false, false, "interrupted", 0644},
  };
  for (const Case& c : cases) {
    for (bool as_bytes : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (as_bytes ? " (bytes)" : " (writer)"));
      if (as_bytes && c.fail_mid_write) continue;
      TempDir t;
      const std::string dest = t.str("out.bin");
      if (c.before) {
        files::write_file(dest, c.before);
        ::chmod(dest.c_str(), c.before_mode);
      }
      if (c.dir_in_the_way) files::make_dirs(t.str("out.bin/inside"));
      if (c.old_shape) files::write_file(dest + c.old_shape, "the user's");
      std::string seen_temp;
      mode_t mode_while_written = 0;
      auto writer = [&](const std::string& temp) {
        seen_temp = temp;
        struct stat st {};
        ::stat(temp.c_str(), &st);
        mode_while_written = st.st_mode & 07777;
        EXPECT_EQ(fs::file_size(temp), 0u);
        files::write_file(temp, "new ");
        if (c.fail_mid_write) throw std::runtime_error("disk gone");
        std::ofstream(temp, std::ios::app) << "content";
      };
      // What the step before the rename finds: the one temporary file beside
      // the destination, its content, its mode and whether it is still open.
      files::Replacement how = c.how;
      int before_rename_calls = 0;
      std::string content_before_rename;
      mode_t mode_before_rename = 0;
      bool open_before_rename = true;
      how.before_rename = [&] {
        ++before_rename_calls;
        for (const auto& e : fs::directory_iterator(t.path)) {
          if (e.path().filename().string().rfind(".orvane-", 0) != 0) continue;
          content_before_rename = files::read_file(e.path().string());
          struct stat st {};
          ::stat(e.path().c_str(), &st);
          mode_before_rename = st.st_mode & 07777;
          open_before_rename = open_files::open_here(e.path().string());
        }
        if (c.how.before_rename) c.how.before_rename();
      };
      std::string error;
      try {
        if (as_bytes) files::replace_atomically(dest, std::string_view("new content"), how);
        else files::replace_atomically(dest, writer, how);
      } catch (const std::exception& e) {
        error = e.what();
      }
      EXPECT_EQ(before_rename_calls, c.fail_mid_write ? 0 : 1);
      if (!c.fail_mid_write) {
        EXPECT_EQ(content_before_rename, "new content");
        if (!c.dir_in_the_way) {
          EXPECT_EQ(mode_before_rename, c.mode);
        }
        EXPECT_FALSE(open_before_rename);
      }
      if (!as_bytes) {
        // The temporary file lies beside the destination, marked as ours,
        // with a random part and the destination's name, and is the
        // owner's alone while it is written.
        const std::string name = fs::path(seen_temp).filename().string();
        EXPECT_EQ(fs::path(seen_temp).parent_path(), t.path);
        EXPECT_EQ(name.rfind(".orvane-tmp-", 0), 0u) << name;
        EXPECT_EQ(name.substr(18), "-out.bin") << name;
        EXPECT_NE(name.substr(12, 6), "XXXXXX");
        EXPECT_EQ(mode_while_written, 0600);
      }
      std::string expected_error = c.error ? c.error : "";
      if (auto at = expected_error.find("<dest>"); at != std::string::npos) expected_error.replace(at, 6, dest);
      if (auto at = expected_error.find("<temp>"); at != std::string::npos) {
        // Bytes: the temporary file's random part is not seen here.
        const std::string temp = as_bytes ? t.str(".orvane-tmp-") : seen_temp;
        EXPECT_EQ(error.rfind(expected_error.substr(0, at) + temp, 0), 0u) << error;
        EXPECT_TRUE(error.ends_with("-out.bin'")) << error;
        expected_error = error;
      }
      EXPECT_EQ(error, expected_error);
      if (!c.dir_in_the_way) {
        const bool replaced = !c.error;
        EXPECT_EQ(files::read_file(dest), replaced ? "new content" : c.before);
        struct stat st {};
        ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
      }
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(t.path)) left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      std::vector<std::string> expected{"out.bin"};
      if (c.old_shape) expected.push_back(std::string("out.bin") + c.old_shape);
      EXPECT_EQ(left, expected);
      if (c.old_shape) EXPECT_EQ(files::read_file(dest + c.old_shape), "the user's");
    }
  }
  ::umask(old_mask);
}

// A link at the destination is replaced by the new file; what it pointed at
// stays as it was.
TEST(Files, ReplaceAtomicallyReplacesALinkNotItsTarget) {
  TempDir t;
  orvane::files::write_file(t.str("target"), "precious");
  std::filesystem::create_symlink(t.str("target"), t.str("link"));
  orvane::files::replace_atomically(t.str("link"), std::string_view("new"));
  EXPECT_FALSE(std::filesystem::is_symlink(t.str("link")));
  EXPECT_EQ(orvane::files::read_file(t.str("link")), "new");
  EXPECT_EQ(orvane::files::read_file(t.str("target")), "precious");
}

}  // namespace
