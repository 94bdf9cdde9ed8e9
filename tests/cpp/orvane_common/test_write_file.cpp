// files::write_file replaces a file whole or not at all, as an overwrite
// would look to its user (the mode kept, a link followed); a file that grows
// where it stands (GrowingFile, append_file) names itself in every failure.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "fork_status.h"
#include "in_child.h"
#include "temp_dir.h"
#include "write_failures.h"

namespace {

namespace fs = std::filesystem;
using orvane::files::read_file;
using orvane::files::write_file;
using write_failures::Kind;

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteFile, ReplacesAsAnOverwriteWould) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> before;  // what is at "f" first
    bool no_follow;
    std::function<void(const TempDir&)> check;
  };
  const Case cases[] = {
      {"nothing: a new file of the plain mode", [](const TempDir&) {}, false,
       [](const TempDir& t) { EXPECT_EQ(mode_of(t.str("f")), 0644u); }},
      {"a file: its mode kept",
       [](const TempDir& t) {
         write_file(t.str("f"), "old");
         ::chmod(t.str("f").c_str(), 0640);
       },
       false, [](const TempDir& t) { EXPECT_EQ(mode_of(t.str("f")), 0640u); }},
      {"a link: the file it names replaced, the link kept",
       [](const TempDir& t) {
         write_file(t.str("target"), "old");
         fs::create_symlink(t.str("target"), t.str("f"));
       },
       false,
       [](const TempDir& t) {
         EXPECT_TRUE(fs::is_symlink(t.str("f")));
         EXPECT_EQ(read_file(t.str("target")), "new content");
       }},
      {"a link, not followed: the link replaced, the file it named kept",
       [](const TempDir& t) {
         write_file(t.str("target"), "old");
         fs::create_symlink(t.str("target"), t.str("f"));
       },
       true,
       [](const TempDir& t) {
         EXPECT_FALSE(fs::is_symlink(t.str("f")));
         EXPECT_EQ(read_file(t.str("target")), "old");
       }},
  };
  const mode_t mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    c.before(t);
    write_file(t.str("f"), "new content", /*sync=*/false, c.no_follow);
    EXPECT_EQ(read_file(t.str("f")), "new content");
    c.check(t);
    // Nothing else is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path)) ++entries;
    EXPECT_EQ(entries, fs::exists(t.str("target")) ? 2u : 1u);
  }
  ::umask(mask);
}

TEST(WriteFile, WhatCannotBeReplacedIsWrittenAsItIs) {
  // A device stays the device (written through, as an overwrite would).
  write_file("/dev/null", "discarded");
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // A folder is the host's IsADirectoryError, and stays a folder.
  TempDir t;
  fs::create_directory(t.str("d"));
  EXPECT_THROW(write_file(t.str("d"), "x"), orvane::IsADirectoryError);
  EXPECT_TRUE(fs::is_directory(t.str("d")));
}

// What an overwrite in place would be refused (a file its mode keeps from
// this user) is not passed over by the rename either. Run as a user without
// root's pass over permission bits.
TEST(WriteFile, AFileMadeReadOnlyIsNotReplaced) {
  TempDir t;
  fs::permissions(t.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string dir = t.str("open"), f = dir + "/f";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::all);
  write_file(f, "kept");
  ::chmod(f.c_str(), 0444);
  const std::string outcome = test_child::in_child([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return std::string("<cannot drop root>");
    }
    write_file(f, "replaced");
    return std::string("written");
  });
  EXPECT_EQ(outcome, "<exception: [Errno 13] Permission denied: '" + f + "'>");
  EXPECT_EQ(read_file(f), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Each writer, in each failure: the status and the file named, and what the
// folder holds afterwards.
TEST(WriteFile, AFailedWriteLeavesTheEarlierFileAndNamesIt) {
  // Longer than the file-size limit of a case, and than the room left in the
  // page an earlier file holds in a full folder.
  const std::string data(5000, 'n');
  struct Case {
    const char* what;
    bool earlier;                                    // an earlier "out" before the write
    std::function<void(const std::string&)> write;   // writes `data` to the path given
    bool grows;                                      // written where it stands: only the name is checked
  };
  const Case cases[] = {
      {"write_file over an earlier file", true, [&](const std::string& p) { write_file(p, data); }, false},
      {"write_file of a new file", false, [&](const std::string& p) { write_file(p, data, /*sync=*/true); }, false},
      {"replace_atomically through its descriptor", true,
       [&](const std::string& p) {
         orvane::files::replace_atomically(p, [&](int fd, const std::string& named) {
           orvane::files::write_all(fd, data, named);
         });
       },
       false},
      {"a growing file started afresh", false,
       [&](const std::string& p) {
         orvane::files::GrowingFile f(p, /*append=*/false);
         f.write(data);
         f.close();
       },
       true},
      {"append_file", true, [&](const std::string& p) { orvane::files::append_file(p, data); }, true},
  };
  for (Kind kind : write_failures::kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + write_failures::name(kind));
      TempDir t;
      const std::string dir = t.str("d"), out = dir + "/out";
      const write_failures::Outcome o = write_failures::run(
          kind, dir, [&](const std::string&) { if (c.earlier) write_file(out, "earlier"); },
          [&](const std::string&) {
            c.write(out);
            return 0;
          });
      if (!o.skipped.empty()) GTEST_SKIP() << o.skipped;
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_EQ(o.last_error_line(), write_failures::error_line(kind, out));
      if (c.grows) {
        EXPECT_EQ(write_failures::changes(o, {"out"}), std::vector<std::string>{});
      } else {
        EXPECT_EQ(write_failures::changes(o), std::vector<std::string>{});
      }
    }
  }
}

// A program ended at once by a second SIGINT or SIGTERM while a replacement
// is being written leaves neither the temporary file nor a changed earlier
// file.
TEST(WriteFile, ASecondSignalMidWriteLeavesNoTemporaryFile) {
  for (int second : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(second);
    TempDir t;
    write_file(t.str("out"), "earlier");
    const int status = test_process::status_of([&] {
      orvane::install_signal_interrupts();
      orvane::files::replace_atomically(t.str("out"), [&](int fd, const std::string& named) {
        orvane::files::write_all(fd, "half of the new", named);
        ::raise(SIGINT);
        ::raise(second);
      });
      return 0;
    });
    EXPECT_EQ(status, 1000 + second);
    EXPECT_EQ(read_file(t.str("out")), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
  }
}

TEST(GrowingFile, EveryWriteReachesTheFileAtOnce) {
  TempDir t;
  write_file(t.str("log"), "earlier run\n");
  orvane::files::GrowingFile f(t.str("log"), /*append=*/false);
  EXPECT_EQ(read_file(t.str("log")), "");
  f.write("one\n");
  EXPECT_EQ(read_file(t.str("log")), "one\n");
  f.close();
  orvane::files::append_file(t.str("log"), "two\n");
  EXPECT_EQ(read_file(t.str("log")), "one\ntwo\n");
  EXPECT_THROW(f.write("three\n"), orvane::ValueError);
  EXPECT_THROW(orvane::files::GrowingFile(t.str("missing/log"), false), orvane::FileNotFoundError);
}

}  // namespace
