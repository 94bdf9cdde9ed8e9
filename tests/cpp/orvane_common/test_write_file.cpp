// files::write_file replaces a file whole or not at all, as an overwrite
// would look to its user (the mode kept, a link followed); a file that grows
// where it stands (GrowingFile, append_file) names itself in every failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "fork_status.h"
#include "in_child.h"
#include "temp_dir.h"
#include "test_files.h"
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

// Every form of a replacement as an overwrite: write_file, and
// replace_atomically with `as_overwrite` given the data, a writer given the
// temporary file's path (as a bundle's) or one given its descriptor.
struct Form {
  const char* what;
  std::function<void(const std::string& path, const std::string& data)> write;
};
const Form kOverwrites[] = {
    {"write_file", [](const std::string& p, const std::string& d) { write_file(p, d); }},
    {"replace_atomically of data",
     [](const std::string& p, const std::string& d) {
       orvane::files::replace_atomically(p, std::string_view(d), {.as_overwrite = true});
     }},
    {"replace_atomically through the temporary file's path",
     [](const std::string& p, const std::string& d) {
       orvane::files::replace_atomically(
           p,
           orvane::files::TempWriter([&](const std::string& temp) {
             const int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             ASSERT_GE(fd, 0) << temp;
             orvane::files::write_all(fd, d, temp);
             ::close(fd);
           }),
           {.as_overwrite = true});
     }},
    {"replace_atomically through its descriptor",
     [](const std::string& p, const std::string& d) {
       orvane::files::replace_atomically(
           p, orvane::files::DescriptorWriter([&](int fd, const std::string& named) {
             orvane::files::write_all(fd, d, named);
           }),
           {.as_overwrite = true, .sync = false});
     }},
};


// What is at run/f before the write, and the whole folder afterwards: no
// temporary file is left anywhere, a link stays the link it was and its
// target gets the new content, in the mode of what it replaces.
TEST(WriteFile, ReplacesAsAnOverwriteWould) {
  const std::string kMode644 = "0644", kMode600 = "0600", kMode640 = "0640";
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> before;
    std::string error;  // the error the write ends with ("" for none), before "'<run/f>'"
    std::map<std::string, std::string> after;
  };
  const auto file = [](const TempDir& t, const std::string& rel, unsigned mode) {
    write_file(t.str(rel), "old");
    ::chmod(t.str(rel).c_str(), mode);
  };
  const Case cases[] = {
      {"nothing: a new file of the plain mode", [](const TempDir&) {}, "",
       {{"run", "<folder>"}, {"run/f", kMode644 + " new"}, {"elsewhere", "<folder>"}}},
      {"a file: its mode kept", [&](const TempDir& t) { file(t, "run/f", 0600); }, "",
       {{"run", "<folder>"}, {"run/f", kMode600 + " new"}, {"elsewhere", "<folder>"}}},
      {"a relative link: the file it names replaced, in its mode, the link kept",
       [&](const TempDir& t) {
         file(t, "elsewhere/target", 0640);
         fs::create_symlink("../elsewhere/target", t.str("run/f"));
       },
       "",
       {{"run", "<folder>"}, {"run/f", "-> ../elsewhere/target"}, {"elsewhere", "<folder>"},
        {"elsewhere/target", kMode640 + " new"}}},
      {"a link to a link: the last file replaced",
       [&](const TempDir& t) {
         file(t, "elsewhere/target", 0600);
         fs::create_symlink("target", t.str("elsewhere/middle"));
         fs::create_symlink("../elsewhere/middle", t.str("run/f"));
       },
       "",
       {{"run", "<folder>"}, {"run/f", "-> ../elsewhere/middle"}, {"elsewhere", "<folder>"},
        {"elsewhere/middle", "-> target"}, {"elsewhere/target", kMode600 + " new"}}},
      {"a dangling link: the file it names created, as open(path, 'w') creates it",
       [](const TempDir& t) { fs::create_symlink("../elsewhere/target", t.str("run/f")); }, "",
       {{"run", "<folder>"}, {"run/f", "-> ../elsewhere/target"}, {"elsewhere", "<folder>"},
        {"elsewhere/target", kMode644 + " new"}}},
      {"a dangling link into no folder: FileNotFoundError, the link kept",
       [](const TempDir& t) { fs::create_symlink("../missing/target", t.str("run/f")); },
       "[Errno 2] No such file or directory: ",
       {{"run", "<folder>"}, {"run/f", "-> ../missing/target"}, {"elsewhere", "<folder>"}}},
      {"a link to a folder: IsADirectoryError, the link kept",
       [](const TempDir& t) { fs::create_symlink("../elsewhere", t.str("run/f")); }, "[Errno 21] Is a directory: ",
       {{"run", "<folder>"}, {"run/f", "-> ../elsewhere"}, {"elsewhere", "<folder>"}}},
      {"a folder: IsADirectoryError",
       [](const TempDir& t) { fs::create_directory(t.str("run/f")); }, "[Errno 21] Is a directory: ",
       {{"run", "<folder>"}, {"run/f", "<folder>"}, {"elsewhere", "<folder>"}}},
      {"a link loop: the host's error, the link kept",
       [](const TempDir& t) { fs::create_symlink("f", t.str("run/f")); },
       "[Errno 40] Too many levels of symbolic links: ",
       {{"run", "<folder>"}, {"run/f", "-> f"}, {"elsewhere", "<folder>"}}},
  };
  const mode_t mask = ::umask(022);
  for (const Form& form : kOverwrites) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.what) + ": " + c.what);
      TempDir t;
      fs::create_directory(t.str("run"));
      fs::create_directory(t.str("elsewhere"));
      c.before(t);
      std::string error;
      try {
        form.write(t.str("run/f"), "new");
      } catch (const std::exception& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.error.empty() ? "" : c.error + "'" + t.str("run/f") + "'");
      EXPECT_EQ(test_files::folder_tree(t.path, /*with_content=*/true), c.after);
    }
  }
  ::umask(mask);
}

// The path itself is replaced where a writer asks for it (a private key, an
// unpacked file): a link there is replaced, never written through.
TEST(WriteFile, WithoutFollowingALinkIsReplaced) {
  const std::function<void(const std::string&)> writes[] = {
      [](const std::string& p) { write_file(p, "new", /*sync=*/false, /*no_follow=*/true); },
      [](const std::string& p) { orvane::files::replace_atomically(p, std::string_view("new")); },
  };
  for (const auto& write : writes) {
    TempDir t;
    write_file(t.str("target"), "old");
    fs::create_symlink("target", t.str("f"));
    write(t.str("f"));
    EXPECT_FALSE(fs::is_symlink(t.str("f")));
    EXPECT_EQ(read_file(t.str("f")), "new");
    EXPECT_EQ(read_file(t.str("target")), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 2);
  }
}

// What is neither a regular file nor a folder is no output: a FIFO (with a
// reader or without one, which an open for writing would wait for), a link
// to one, a device. Every form refuses it as what it is, without waiting
// and without writing, and leaves no temporary file; so does a file that
// grows.
TEST(WriteFile, AFifoOrADeviceIsRefusedWithoutWaiting) {
  struct Target {
    const char* what;
    const char* name;  // in the folder, "" for /dev/null
    bool reader;
    const char* kind;
  };
  const Target targets[] = {{"a FIFO no one reads", "fifo", false, "a FIFO"},
                            {"a FIFO with a reader", "fifo", true, "a FIFO"},
                            {"a link to a FIFO", "link", false, "a FIFO"},
                            {"/dev/null", "", false, "a character device"},
                            {"a link to /dev/null", "null", false, "a character device"}};
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> forms;
  for (const Form& form : kOverwrites) {
    forms.emplace_back(form.what, [&form](const std::string& p) { form.write(p, "x"); });
  }
  forms.emplace_back("a growing file", [](const std::string& p) { orvane::files::GrowingFile(p, false).write("x"); });
  forms.emplace_back("an appended file", [](const std::string& p) { orvane::files::append_file(p, "x"); });
  for (const auto& [form, write] : forms) {
    for (const Target& target : targets) {
      SCOPED_TRACE(form + ": " + target.what);
      TempDir t;
      ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
      fs::create_symlink("fifo", t.str("link"));
      fs::create_symlink("/dev/null", t.str("null"));
      const int reader = target.reader ? ::open(t.str("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      const std::string path = *target.name ? t.str(target.name) : "/dev/null";
      try {
        write(path);
        ADD_FAILURE() << "not refused";
      } catch (const orvane::OSError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Not a regular file (") + target.kind + "): '" + path + "'");
      }
      if (reader >= 0) {
        char buf[8];
        EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing was written into it
        ::close(reader);
      }
      EXPECT_TRUE(fs::is_fifo(t.str("fifo")));
      EXPECT_TRUE(fs::is_symlink(t.str("link")));
      EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 3);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(WriteFile, WhatCannotBeReplacedIsRefused) {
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
  fs::create_symlink("f", dir + "/link");
  for (const Form& form : kOverwrites) {
    for (const std::string& path : {f, dir + "/link"}) {
      SCOPED_TRACE(std::string(form.what) + ", " + path);
      const std::string outcome = test_child::in_child([&] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
          return std::string("<cannot drop root>");
        }
        form.write(path, "replaced");
        return std::string("written");
      });
      EXPECT_EQ(outcome, "<exception: [Errno 13] Permission denied: '" + path + "'>");
      EXPECT_EQ(read_file(f), "kept");
      EXPECT_TRUE(fs::is_symlink(dir + "/link"));
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    }
  }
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
    bool linked = false;                             // "out" is a link to the earlier file "elsewhere/out"
    bool dangling = false;                           // "out" is a link to "elsewhere/out", which is missing
  };
  const Case cases[] = {
      {"write_file over an earlier file", true, [&](const std::string& p) { write_file(p, data); }, false},
      {"write_file through a link", true, [&](const std::string& p) { write_file(p, data); }, false, true},
      {"write_file of a new file", false, [&](const std::string& p) { write_file(p, data, /*sync=*/true); }, false},
      {"write_file through a dangling link: the file its open made goes again", false,
       [&](const std::string& p) { write_file(p, data); }, false, false, true},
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
          kind, dir,
          [&](const std::string&) {
            if (c.linked || c.dangling) {
              fs::create_directory(dir + "/elsewhere");
              if (c.linked) write_file(dir + "/elsewhere/out", "earlier");
              fs::create_symlink("elsewhere/out", out);
            } else if (c.earlier) {
              write_file(out, "earlier");
            }
          },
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
