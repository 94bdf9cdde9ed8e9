// Where an overwrite lands is the kernel's decision, as for the host's
// open(path, "w"): every link form is written by write_file and by Python's
// open side by side, and both must succeed or fail alike and leave the same
// folders. Also: only permission bits carry over to a replaced file, a
// dangling link's target made for a write that fails goes again, and names
// at the file system's limit are writable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/utf8.h"
#include "fork_status.h"
#include "in_child.h"
#include "temp_dir.h"
#include "test_files.h"

// Named apart from the other tests of the library, with which it is compiled
// as one.
namespace write_through_links {
namespace {

namespace fs = std::filesystem;
using orvane::files::read_file;
using orvane::files::write_file;

constexpr uid_t kNobody = 65534;

// Drops root for the rest of the process (a forked child); false when that
// fails.
bool become_nobody() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// What the host's open(path, "w").write("new") gives: "ok", or the text of
// its OSError.
std::string python_open(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    const char* script =
        "import sys\n"
        "try:\n"
        "    with open(sys.argv[1], 'w') as f:\n"
        "        f.write('new')\n"
        "    print('ok', end='')\n"
        "except OSError as e:\n"
        "    print(e, end='')\n";
    ::execl("/usr/bin/python3", "python3", "-c", script, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "<python3 failed: " + out + ">";
  return out;
}

std::string our_write(const std::string& path) {
  try {
    write_file(path, "new");
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// `text` with every `top` replaced by "<top>".
std::string relative_to(std::string text, const std::string& top) {
  for (size_t at; (at = text.find(top)) != std::string::npos;) text.replace(at, top.size(), "<top>");
  return text;
}

// The outcome and the folder tree (modes and bytes) after writing `out`
// with `write` into a set-up `before` made under a fresh folder.
struct Result {
  std::string outcome;
  std::map<std::string, std::string> tree;
};

struct Case {
  const char* what;
  std::function<void(const TempDir&)> before;  // makes run/, elsewhere/ and what stands at the output
  bool as_nobody = false;                       // both writers run without root's privileges
  std::string out = "run/out";
};

Result run_case(const Case& c, const std::function<std::string(const std::string&)>& write) {
  TempDir t;
  fs::permissions(t.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(t.str("run"));
  fs::create_directory(t.str("elsewhere"));
  c.before(t);
  const std::string outcome = test_child::in_child([&] {
    if (c.as_nobody && !become_nobody()) return std::string("<cannot drop root>");
    return write(t.str(c.out));
  });
  Result r{relative_to(outcome, t.str()), {}};
  for (const auto& [k, v] : test_files::folder_tree(t.path, /*with_content=*/true)) r.tree[k] = relative_to(v, t.str());
  return r;
}

void put_file(const TempDir& t, const std::string& rel, unsigned mode = 0640) {
  test_files::write_file(t.str(rel), "old");
  ::chmod(t.str(rel).c_str(), mode);
}
void put_link(const TempDir& t, const std::string& text, const std::string& rel = "run/out") {
  fs::create_symlink(text, t.str(rel));
}

TEST(WriteThroughLinks, LandsWhereTheHostsOpenLands) {
  const Case cases[] = {
      {"a plain file, its mode kept", [](const TempDir& t) { put_file(t, "run/out", 0604); }},
      {"nothing yet", [](const TempDir&) {}},
      {"a relative link to a file", [](const TempDir& t) {
         put_file(t, "elsewhere/victim");
         put_link(t, "../elsewhere/victim");
       }},
      {"an absolute link to a file", [](const TempDir& t) {
         put_file(t, "elsewhere/victim");
         put_link(t, t.str("elsewhere/victim"));
       }},
      {"a link through a missing folder before '..'", [](const TempDir& t) {
         put_file(t, "run/victim");
         put_link(t, "nope/../victim");
       }},
      {"a link through a file before '..'", [](const TempDir& t) {
         put_file(t, "run/victim");
         put_file(t, "run/plain.txt");
         put_link(t, "plain.txt/../victim");
       }},
      {"a link through a folder before '..'", [](const TempDir& t) {
         put_file(t, "run/victim");
         fs::create_directory(t.str("run/sub"));
         put_link(t, "sub/../victim");
       }},
      {"a link to a link to a file", [](const TempDir& t) {
         put_file(t, "elsewhere/victim");
         put_link(t, "victim", "elsewhere/middle");
         put_link(t, "../elsewhere/middle");
       }},
      {"a link through a linked folder", [](const TempDir& t) {
         put_file(t, "elsewhere/victim");
         put_link(t, "../elsewhere", "run/folder");
         put_link(t, "folder/victim");
       }},
      {"a dangling link: its target made", [](const TempDir& t) { put_link(t, "../elsewhere/new"); }},
      {"a link to a dangling link", [](const TempDir& t) {
         put_link(t, "new", "elsewhere/middle");
         put_link(t, "../elsewhere/middle");
       }},
      {"a dangling link into a missing folder", [](const TempDir& t) { put_link(t, "../missing/new"); }},
      {"a dangling link ending in '/'", [](const TempDir& t) { put_link(t, "../elsewhere/new/"); }},
      {"a link to a file, ending in '/'", [](const TempDir& t) {
         put_file(t, "elsewhere/victim");
         put_link(t, "../elsewhere/victim/");
       }},
      {"a link to itself", [](const TempDir& t) { put_link(t, "out"); }},
      {"a link to a folder", [](const TempDir& t) { put_link(t, "../elsewhere"); }},
      {"a link to '.'", [](const TempDir& t) { put_link(t, "."); }},
      {"a folder", [](const TempDir& t) { fs::create_directory(t.str("run/out")); }},
      // A link to /dev/null is refused as the device it leads to, where the
      // host's open writes into it (test_write_file.cpp).
      {"a name ending in '/'", [](const TempDir&) {}, false, "run/out/"},
      {"a name below a file", [](const TempDir& t) { put_file(t, "run/plain.txt"); }, false, "run/plain.txt/out"},
      {"another user's link in a sticky folder anyone may write", [](const TempDir& t) {
         put_file(t, "elsewhere/victim");
         ::chmod(t.str("run").c_str(), 01777);
         put_link(t, "../elsewhere/victim");
         if (::geteuid() == 0) ::lchown(t.str("run/out").c_str(), kNobody, kNobody);
       }},
      {"a file it may not write", [](const TempDir& t) {
         put_file(t, "elsewhere/victim", 0644);
         put_link(t, "../elsewhere/victim");
       }, true},
      {"a dangling link into a folder it may not write", [](const TempDir& t) {
         ::chmod(t.str("run").c_str(), 0777);
         put_link(t, "../elsewhere/new");
       }, true},
      {"a name in a folder it may not search", [](const TempDir& t) {
         fs::create_directory(t.str("run/closed"));
         ::chmod(t.str("run/closed").c_str(), 0700);
       }, true, "run/closed/out"},
  };
  const mode_t mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result host = run_case(c, python_open);
    const Result ours = run_case(c, our_write);
    EXPECT_EQ(ours.outcome, host.outcome);
    EXPECT_EQ(ours.tree, host.tree);
  }
  ::umask(mask);
}

// The forms the kernel refuses, named with their errors: the table above
// compares with the host, this pins what the host gives here.
TEST(WriteThroughLinks, TheKernelsRefusalsStayRefusals) {
  struct Refusal {
    const char* link;
    std::string error;
  };
  const Refusal refusals[] = {
      {"nope/../victim", "[Errno 2] No such file or directory: "},
      {"plain.txt/../victim", "[Errno 20] Not a directory: "},
      {"victim/", "[Errno 21] Is a directory: "},  // as O_CREAT meets a "/" at the end
      {"new/", "[Errno 21] Is a directory: "},
      {"out", "[Errno 40] Too many levels of symbolic links: "},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.link);
    TempDir t;
    write_file(t.str("victim"), "old");
    write_file(t.str("plain.txt"), "plain");
    fs::create_symlink(r.link, t.str("out"));
    EXPECT_EQ(our_write(t.str("out")), r.error + "'" + t.str("out") + "'");
    EXPECT_EQ(test_files::folder_tree(t.path, true),
              (std::map<std::string, std::string>{
                  {"victim", "0644 old"}, {"plain.txt", "0644 plain"}, {"out", std::string("-> ") + r.link}}));
  }
}

// A hard link is another name of the same file: the output's name gets the
// new file, the other name keeps the earlier bytes (a replacement never
// reaches past the name it was given).
TEST(WriteThroughLinks, AHardLinkedNameIsReplacedAlone) {
  TempDir t;
  write_file(t.str("victim"), "old");
  ASSERT_EQ(::link(t.str("victim").c_str(), t.str("out").c_str()), 0);
  write_file(t.str("out"), "new");
  EXPECT_EQ(read_file(t.str("out")), "new");
  EXPECT_EQ(read_file(t.str("victim")), "old");
}

// A write through a dangling link that fails removes the file the link's
// open made, and only that: the link stays, and a file someone else put at
// the target meanwhile stays too.
TEST(WriteThroughLinks, AFailedWriteRemovesTheTargetItMade) {
  struct Form {
    const char* what;
    std::function<void(const std::string& out, const std::function<void()>& midway)> write;
  };
  const Form forms[] = {
      {"through its descriptor",
       [](const std::string& out, const std::function<void()>& midway) {
         orvane::files::replace_atomically(
             out, orvane::files::DescriptorWriter([&](int fd, const std::string& named) {
               orvane::files::write_all(fd, "half", named);
               midway();
               throw orvane::OSError("the write failed");
             }),
             {.as_overwrite = true});
       }},
      {"through the temporary file's path",
       [](const std::string& out, const std::function<void()>& midway) {
         orvane::files::replace_atomically(
             out, orvane::files::TempWriter([&](const std::string&) {
               midway();
               throw orvane::OSError("the write failed");
             }),
             {.as_overwrite = true});
       }},
      {"before the rename",
       [](const std::string& out, const std::function<void()>& midway) {
         orvane::files::replace_atomically(out, std::string_view("whole"),
                                           {.as_overwrite = true, .before_rename = [&] {
                                              midway();
                                              throw orvane::OSError("the write failed");
                                            }});
       }},
  };
  for (const Form& form : forms) {
    for (bool someone_else : {false, true}) {
      SCOPED_TRACE(std::string(form.what) + (someone_else ? ", the target replaced meanwhile" : ""));
      TempDir t;
      fs::create_directory(t.str("elsewhere"));
      fs::create_symlink("elsewhere/new", t.str("out"));
      const auto midway = [&] {
        EXPECT_TRUE(fs::is_regular_file(t.str("elsewhere/new")));
        if (someone_else) {
          fs::remove(t.str("elsewhere/new"));
          write_file(t.str("elsewhere/new"), "theirs");
        }
      };
      EXPECT_THROW(form.write(t.str("out"), midway), orvane::OSError);
      std::map<std::string, std::string> expected{{"out", "-> elsewhere/new"}, {"elsewhere", "<folder>"}};
      if (someone_else) expected["elsewhere/new"] = "0644 theirs";
      EXPECT_EQ(test_files::folder_tree(t.path, true), expected);
    }
  }
}

// A process ended at once by a second signal mid-write leaves neither the
// temporary file nor the file a dangling link's open made.
TEST(WriteThroughLinks, ASecondSignalMidWriteLeavesNoMadeTarget) {
  TempDir t;
  fs::create_directory(t.str("elsewhere"));
  fs::create_symlink("elsewhere/new", t.str("out"));
  const int status = test_process::status_of([&] {
    orvane::install_signal_interrupts();
    orvane::files::replace_atomically(t.str("out"), orvane::files::DescriptorWriter([&](int fd, const std::string& n) {
                                        orvane::files::write_all(fd, "half of the new", n);
                                        ::raise(SIGINT);
                                        ::raise(SIGTERM);
                                      }),
                                      {.as_overwrite = true});
    return 0;
  });
  EXPECT_EQ(status, 1000 + SIGTERM);
  EXPECT_EQ(test_files::folder_tree(t.path),
            (std::map<std::string, std::string>{{"out", "-> elsewhere/new"}, {"elsewhere", "<folder>"}}));
}

// What stands at the destination may change between the look and the
// rename: a folder put there is refused and stays, a link put there is
// replaced (never followed), and no temporary file is left either way.
TEST(WriteThroughLinks, ADestinationChangedBeforeTheRename) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
    std::string error;  // before "'<out>'", "" for none
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"it became a folder",
       [](const TempDir& t) {
         fs::remove(t.str("out"));
         fs::create_directory(t.str("out"));
       },
       "[Errno 21] Is a directory: ", {{"out", "<folder>"}, {"victim", "0644 victim"}}},
      {"it became a link",
       [](const TempDir& t) {
         fs::remove(t.str("out"));
         fs::create_symlink("victim", t.str("out"));
       },
       "", {{"out", "0600 new"}, {"victim", "0644 victim"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    write_file(t.str("victim"), "victim");
    write_file(t.str("out"), "old");
    ::chmod(t.str("out").c_str(), 0600);
    std::string error;
    try {
      orvane::files::replace_atomically(t.str("out"), std::string_view("new"),
                                        {.as_overwrite = true, .before_rename = [&] { c.change(t); }});
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error.empty() ? "" : c.error + "'" + t.str("out") + "'");
    EXPECT_EQ(test_files::folder_tree(t.path, true), c.after);
  }
}

// Only the permission bits of a replaced file carry over: set-user-ID,
// set-group-ID and sticky bits someone else chose never do, and the new
// file is this process's own.
TEST(ReplacedMode, KeepsThePermissionBitsOnly) {
  struct Case {
    unsigned before, after;
  };
  const Case cases[] = {{06755, 0755}, {04700, 0700}, {02750, 0750}, {01644, 0644}, {07777, 0777}, {0640, 0640}};
  struct Write {
    std::function<void(const std::string&)> write;
    bool follows;  // writes through a link
  };
  const Write writes[] = {
      {[](const std::string& p) { write_file(p, "new"); }, true},
      {[](const std::string& p) {
         orvane::files::replace_atomically(p, std::string_view("new"), {.keep_existing_mode = true});
       },
       false},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    for (const auto& [write, follows] : writes) {
      for (bool linked : {false, follows}) {
        SCOPED_TRACE(std::to_string(c.before) + (linked ? " through a link" : ""));
        TempDir t;
        write_file(t.str("f"), "old");
        if (root) {
          ASSERT_EQ(::chown(t.str("f").c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chmod(t.str("f").c_str(), c.before), 0);
        if (linked) fs::create_symlink("f", t.str("link"));
        write(t.str(linked ? "link" : "f"));
        struct stat st {};
        ASSERT_EQ(::stat(t.str("f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(read_file(t.str("f")), "new");
      }
    }
  }
}

// Every name the file system takes for a file can be written, also where
// the temporary name beside it would be longer than the file system takes:
// 250 to 255 bytes of ASCII, of 3-byte characters, and mixed, written new,
// over an earlier file and through a link; the temporary name is cut at a
// character's boundary.
TEST(LongNames, EveryNameTheFileSystemTakesIsWritable) {
  const std::string cjk = "\xe6\xbc\xa2";  // one 3-byte character
  std::vector<std::string> names;
  for (size_t n = 250; n <= 255; ++n) names.push_back(std::string(n, 'a'));
  for (size_t k : {83, 84, 85}) {  // 249, 252 and 255 bytes
    std::string s;
    for (size_t i = 0; i < k; ++i) s += cjk;
    names.push_back(s);
  }
  for (size_t lead : {1, 2}) {  // 253 and 254 bytes: the cut falls inside a character
    std::string s(lead, 'a');
    for (size_t i = 0; i < 84; ++i) s += cjk;
    names.push_back(s);
  }
  struct Form {
    const char* what;
    std::function<void(const std::string& path, std::string* temp_seen)> write;
  };
  const Form forms[] = {
      {"write_file", [](const std::string& p, std::string*) { write_file(p, "new"); }},
      {"a unique temporary name",
       [](const std::string& p, std::string* temp) {
         orvane::files::replace_atomically(p, orvane::files::TempWriter([&](const std::string& tp) {
                                             *temp = tp;
                                             write_file(tp, "new", false, true);
                                           }),
                                           {.as_overwrite = true});
       }},
      {"the path itself replaced, owner-only",
       [](const std::string& p, std::string* temp) {
         orvane::files::replace_atomically(p, orvane::files::TempWriter([&](const std::string& tp) {
                                             *temp = tp;
                                             write_file(tp, "new", false, true);
                                           }),
                                           {.mode = 0600});
       }},
  };
  for (const std::string& name : names) {
    for (const Form& form : forms) {
      for (const char* before : {"nothing", "an earlier file", "a link to an earlier file"}) {
        SCOPED_TRACE(std::to_string(name.size()) + " bytes, " + form.what + ", " + before);
        TempDir t;
        fs::create_directory(t.str("d"));
        fs::create_directory(t.str("e"));
        const std::string out = t.str("d/" + name);
        std::string earlier = out;
        if (std::string(before) == "a link to an earlier file") {
          earlier = t.str("e/" + name);
          fs::create_symlink("../e/" + name, out);
        }
        if (std::string(before) != "nothing") write_file(earlier, "old");
        std::string temp;
        ASSERT_NO_THROW(form.write(out, &temp));
        EXPECT_EQ(read_file(out), "new");
        if (!temp.empty()) {
          const std::string base = fs::path(temp).filename().string();
          EXPECT_LE(base.size(), 255u);
          EXPECT_TRUE(orvane::utf8::valid(base)) << base;
        }
        size_t entries = 0;
        for (const auto& d : {"d", "e"}) entries += std::distance(fs::directory_iterator(t.str(d)), fs::directory_iterator());
        EXPECT_EQ(entries, std::string(before) == "a link to an earlier file" ? 2u : 1u);
      }
    }
  }
}

// Two long names that differ only past the cut get temporary names that
// still tell them apart (past the random part): a leftover names the output
// it was for.
TEST(LongNames, NamesDifferingPastTheCutGetTheirOwnTemporaryNames) {
  TempDir t;
  std::vector<std::string> tails;
  for (const char last : {'b', 'c'}) {
    const std::string out = t.str(std::string(254, 'a') + last);
    orvane::files::replace_atomically(out, orvane::files::TempWriter([&](const std::string& tp) {
                                        const std::string name = fs::path(tp).filename().string();
                                        EXPECT_EQ(name.rfind(".orvane-tmp-", 0), 0u) << name;
                                        EXPECT_EQ(name.size(), 255u) << name;
                                        tails.push_back(name.substr(std::string(".orvane-tmp-XXXXXX").size()));
                                        write_file(tp, std::string(1, last), false, true);
                                      }));
    EXPECT_EQ(read_file(out), std::string(1, last));
  }
  ASSERT_EQ(tails.size(), 2u);
  EXPECT_NE(tails[0], tails[1]);
}

}  // namespace
}  // namespace write_through_links
