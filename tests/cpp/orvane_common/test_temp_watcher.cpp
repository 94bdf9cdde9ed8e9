// The watcher of what a process holds, and the holding itself, against
// what a live system does to them: forks from other threads at any moment,
// a relative or re-pointed temporary folder, descriptors used up, many
// items, a file-size limit, and a process that tells its watcher about
// files it did not make.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/temp_folders.h"
#include "common/temp_table.h"
#include "fork_status.h"
#include "private_tmpdir.h"

namespace fs = std::filesystem;
namespace tf = orvane::temp_folders;
using test_process::status_of;

namespace {

// Closes every descriptor above stderr: the process forgets the watcher it
// inherited and starts one of its own at its first item.
void forget_inherited_watcher() { ::syscall(SYS_close_range, 3, ~0U, 0); }

// Waits up to `seconds` for `pid`; its status, or -1 (then killed) when it
// was still running.
int bounded_wait(pid_t pid, double seconds) {
  for (int i = 0; i < seconds * 1000; ++i) {
    int st = 0;
    const pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Whether `done` becomes true within `seconds` (the watcher works on its
// own time, a moment after the process ended).
bool soon(const std::function<bool()>& done, double seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    ::usleep(10000);
  }
  return done();
}

class TempWatcherTest : public PrivateTmpdirTest {
 protected:
  // A held folder with a few files in it.
  static std::string filled() {
    const std::string d = tf::make("orvane_model_");
    fs::create_directories(d + "/orvane_bb/weights");
    orvane::files::write_file(d + "/orvane_bb/weights/best.pt", std::string(10000, 'w'));
    orvane::files::write_file(d + "/names.json", "[]");
    return d;
  }
};

}  // namespace

// The names the watcher agrees to remove: those the libraries make, nothing
// else, whatever a record says.
TEST(TempTable, RemovableNamesAreTheShapesTheLibrariesMake) {
  using orvane::temp_table::kFile;
  using orvane::temp_table::kFolder;
  struct Case {
    const char* name;
    int kind;
    bool removable;
  };
  const Case cases[] = {
      {"orvane_model_aZ09xy", kFolder, true},
      {"orvane_base_Ab3dE9", kFolder, true},
      {"_model.partial-4242-0", kFolder, true},
      {"out.partial-1-12", kFolder, true},
      {"orvane_cfg_q1W2e3.json", kFile, true},
      {"predictions.json.tmp-AbC123", kFile, true},
      {".key.pem.tmp-AbC123", kFile, true},
      {"model.pt.signing-zzzzzz", kFile, true},
      {"orvane_model.pt.partial", kFile, true},
      {"best.pt.partial.31337", kFile, true},
      // Not ours: another shape, a wrong kind, a short random part, a path.
      {"orvane_model_abcde", kFolder, false},
      {"orvane_model_abcdefg", kFolder, false},
      {"orvane_model_abc-ef", kFolder, false},
      {"orvane_model_abcdef", kFile, false},
      {"orvane_cfg_q1W2e3.json", kFolder, false},
      {"_model.partial-4242", kFolder, false},
      {".partial-1-2", kFolder, false},
      {"_model.partial-x-0", kFolder, false},
      {"annotations.xml", kFile, false},
      {"passwd", kFile, false},
      {"a.tmp-abcde", kFile, false},
      {"a-abcdef", kFile, false},
      {"a.TMP-abcdef", kFile, false},
      {".partial", kFile, false},
      {"x.partial.", kFile, false},
      {"../orvane_model_abcdef", kFolder, false},
      {"..", kFolder, false},
      {"", kFile, false},
      {"orvane_model_abcdef", 7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvane::temp_table::removable_name(c.name, c.kind), c.removable) << c.name << " kind " << c.kind;
  }
}

// Threads forking while another thread makes the process's first item (and
// so starts or joins its watcher): every child's own first item works.
// A third of the rounds start a watcher program, a third join the one
// inherited, and a third (as a child subreaper) start a watcher thread.
// Bounded waits: a child still running after 20 s is stuck.
TEST_F(TempWatcherTest, ForksFromOtherThreadsDuringTheFirstItemLeaveChildrenThatWork) {
  int stuck = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    const int status = status_of([&] {
      if (round % 3 != 1) forget_inherited_watcher();
      if (round % 3 == 2 && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 99;
      std::atomic<bool> go{false};
      std::vector<pid_t> kids;
      std::thread forker([&] {
        while (!go.load()) {
        }
        for (int k = 0; k < 3; ++k) {
          ::usleep(static_cast<useconds_t>((round * 37 + k * 911) % 2500));
          const pid_t pid = ::fork();
          if (pid == 0) {
            try {
              const std::string d = tf::make("orvane_model_");
              tf::remove(d);
              ::_exit(fs::exists(d) ? 4 : 0);
            } catch (...) {
              ::_exit(5);
            }
          }
          if (pid > 0) kids.push_back(pid);
        }
      });
      go.store(true);
      const std::string d = tf::make("orvane_model_");
      forker.join();
      tf::remove(d);
      int stuck_here = 0, failed_here = 0;
      for (pid_t pid : kids) {
        const int st = bounded_wait(pid, 20);
        if (st < 0) ++stuck_here;
        else if (st != 0) ++failed_here;
      }
      return stuck_here * 10 + failed_here;
    });
    stuck += status / 10;
    failed += status % 10;
  }
  EXPECT_EQ(stuck, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(soon([&] { return left().empty(); })) << left().size();
}

// TMPDIR relative, then the process changes folder: the item is named by
// its absolute path, and removed from there by the owner, at exit and by
// the watcher.
TEST_F(TempWatcherTest, RelativeTmpdirItemsAreHeldByTheirAbsolutePath) {
  for (const char* end : {"remove", "remove_all", "exit", "_exit", "SIGKILL"}) {
    SCOPED_TRACE(end);
    const std::string how = end;
    const int status = status_of([&] {
      if (::chdir(dir_.str().c_str()) != 0) return 3;
      ::setenv("TMPDIR", "tmp", 1);
      const std::string d = filled();
      if (d != tmp_ + "/" + fs::path(d).filename().string()) return 4;
      if (::chdir("/") != 0) return 3;
      // A folder of the same name where a relative name would lead now.
      if (how == "remove") tf::remove(d);
      if (how == "remove_all") tf::remove_all();
      if (how == "remove" || how == "remove_all") return fs::exists(d) ? 5 : 0;
      if (how == "exit") std::exit(0);
      if (how == "SIGKILL") ::raise(SIGKILL);
      ::_exit(0);
    });
    EXPECT_EQ(status, how == "SIGKILL" ? 1000 + SIGKILL : 0);
    EXPECT_TRUE(soon([&] { return left().empty(); })) << left().size();
  }
}

// A removal that fails (no descriptor left) keeps the item held: a later
// removal takes it, and so does the watcher once the process has ended,
// however it ends.
TEST_F(TempWatcherTest, AFailedRemovalKeepsTheItemHeld) {
  auto use_up_descriptors = [] {
    rlimit lim{64, 64};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> fds;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
    return fds;
  };
  EXPECT_EQ(status_of([&] {
              const std::string d = filled();
              std::vector<int> fds = use_up_descriptors();
              tf::remove(d);
              if (!fs::exists(d + "/names.json")) return 3;  // nothing to remove it with
              for (int fd : fds) ::close(fd);
              tf::remove(d);  // still held
              return fs::exists(d) ? 4 : 0;
            }),
            0);
  for (const char* end : {"exit", "SIGKILL"}) {
    SCOPED_TRACE(end);
    const std::string how = end;
    const int status = status_of([&] {
      const std::string d = filled();
      use_up_descriptors();
      tf::remove(d);
      tf::remove_all();
      if (!fs::exists(d)) return 3;
      if (how == "SIGKILL") ::raise(SIGKILL);
      std::exit(0);
    });
    EXPECT_EQ(status, how == "SIGKILL" ? 1000 + SIGKILL : 0);
    EXPECT_TRUE(soon([&] { return left().empty(); })) << left().size();
  }
}

// No limit on the number of items.
TEST_F(TempWatcherTest, EightyItemsEndedAtOnceLeaveNothing) {
  for (const int sig : {SIGKILL, 0}) {
    SCOPED_TRACE(sig);
    const int status = status_of([&] {
      for (int i = 0; i < 80; ++i) filled();
      for (int i = 0; i < 80; ++i) {
        orvane::files::write_file(tmp_ + "/out" + std::to_string(i) + ".tmp-abc" + std::to_string(100 + i), "x");
        if (tf::hold_file(tmp_ + "/out" + std::to_string(i) + ".tmp-abc" + std::to_string(100 + i)) < 0) return 3;
      }
      if (sig != 0) ::raise(sig);
      ::_exit(0);
    });
    EXPECT_EQ(status, sig == 0 ? 0 : 1000 + sig);
    EXPECT_TRUE(soon([&] { return left().empty(); })) << left().size();
  }
}

// TMPDIR a link re-pointed while the process runs: the folder made goes,
// from the folder it was made in; a folder of the same name where the link
// now leads stays, whoever removes.
TEST_F(TempWatcherTest, ALinkSwappedAboveAHeldFolderLeadsNowhere) {
  const std::string real = dir_.str("real"), other = dir_.str("other"), link = dir_.str("tmplink");
  fs::create_directories(real);
  fs::create_directories(other);
  for (const char* end : {"remove", "remove_all", "second signal", "SIGKILL"}) {
    SCOPED_TRACE(end);
    const std::string how = end;
    fs::create_directory_symlink(real, link);
    const int status = status_of([&] {
      ::setenv("TMPDIR", link.c_str(), 1);
      const std::string d = filled();
      const std::string name = fs::path(d).filename().string();
      fs::create_directories(other + "/" + name + "/orvane_bb");
      orvane::files::write_file(other + "/" + name + "/orvane_bb/keep", "kept");
      fs::remove(link);
      fs::create_directory_symlink(other, link);
      if (how == "remove") tf::remove(d);
      if (how == "remove_all") tf::remove_all();
      if (how == "second signal") tf::remove_all_from_signal_handler();
      if (how == "SIGKILL") ::raise(SIGKILL);
      return 0;
    });
    EXPECT_EQ(status, how == "SIGKILL" ? 1000 + SIGKILL : 0);
    EXPECT_TRUE(soon([&] { return left(real).empty(); })) << left(real).size();
    const std::vector<std::string> kept = left(other);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(orvane::files::read_file(other + "/" + kept[0] + "/orvane_bb/keep"), "kept");
    fs::remove_all(other + "/" + kept[0]);
    fs::remove(link);
  }
}

// What a record holds that the process did not make stays: a name of
// another shape, a file put in the place of the one held, and (as root) a
// file held after the process dropped its privileges, which the watcher
// started as root removes only with that user's rights. A folder of ours
// held alongside shows when the watcher is done.
TEST_F(TempWatcherTest, ARecordOfWhatTheProcessDidNotMakeRemovesNothing) {
  const std::string victim = tmp_ + "/annotations.xml";
  const std::string swapped = tmp_ + "/out.json.tmp-AbC123";
  const std::string root_only = dir_.str("root_only");
  const std::string root_file = root_only + "/model.pt.tmp-AbC123";
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    fs::create_directories(root_only);
    orvane::files::write_file(root_file, "root's");
    fs::permissions(dir_.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(tmp_, fs::perms::all);
  }
  orvane::files::write_file(victim, "dataset");
  const int status = status_of([&] {
    const std::string sentinel = filled();
    if (tf::hold_file(victim) < 0) return 3;
    orvane::files::write_file(swapped, "first");
    if (tf::hold_file(swapped) < 0) return 4;
    fs::remove(swapped);
    orvane::files::write_file(swapped, "another file of that name");
    if (as_root) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        return 5;
      }
      if (tf::hold_file(root_file) < 0) return 6;
      // Ours, made after the drop: removed.
      const std::string mine = tf::make("orvane_base_");
      if (mine.empty()) return 7;
    }
    ::raise(SIGKILL);
    return 8;
  });
  EXPECT_EQ(status, 1000 + SIGKILL);
  EXPECT_TRUE(soon([&] {
    const auto now = left();
    return std::none_of(now.begin(), now.end(), [](const std::string& n) { return n.starts_with("orvane_"); });
  })) << left().size();
  ::usleep(200000);
  EXPECT_EQ(orvane::files::read_file(victim), "dataset");
  EXPECT_EQ(orvane::files::read_file(swapped), "another file of that name");
  if (as_root) {
    EXPECT_EQ(orvane::files::read_file(root_file), "root's");
  }
}

// A file-size limit of nothing: the record needs no file of any size, so a
// process under it holds, and its watcher removes, as ever.
TEST_F(TempWatcherTest, AFileSizeLimitChangesNothing) {
  for (const bool own_watcher : {true, false}) {
    SCOPED_TRACE(own_watcher);
    const int status = status_of([&] {
      if (own_watcher) forget_inherited_watcher();
      rlimit none{0, 0};
      if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 3;
      const std::string d = tf::make("orvane_model_");
      fs::create_directories(d + "/sub");
      ::raise(SIGKILL);
      return 4;
    });
    EXPECT_EQ(status, 1000 + SIGKILL);
    EXPECT_TRUE(soon([&] { return left().empty(); })) << left().size();
  }
}

// A daemon closes every descriptor it did not open and opens its own, which
// take the freed numbers: nothing of ours goes to its sockets, what it holds
// from then on is watched again, and what it held before still goes.
TEST_F(TempWatcherTest, ClosedDescriptorsNeverSendToTheProgramsOwnSockets) {
  const int status = status_of([&] {
    forget_inherited_watcher();
    filled();
    std::vector<int> sockets;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) {
        sockets.push_back(std::stoi(e.path().filename().string()));
      }
    }
    if (sockets.empty()) return 3;
    forget_inherited_watcher();
    int user[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, user) != 0) return 4;
    for (const int fd : sockets) {
      if (fd != user[0] && fd != user[1] && ::dup2(user[0], fd) != fd) return 4;
    }
    filled();
    orvane::files::write_file(tmp_ + "/out.txt", "x");  // a held and released temporary file
    char got[4096];
    if (::recv(user[1], got, sizeof got, MSG_DONTWAIT) >= 0) return 5;
    ::raise(SIGKILL);
    return 6;
  });
  EXPECT_EQ(status, 1000 + SIGKILL);
  EXPECT_TRUE(soon([&] { return left() == std::vector<std::string>{"out.txt"}; })) << left().size();
}

// A child of a child: each forked generation joins the watcher it
// inherited, and what each held goes when it ends, the others' staying
// while they run.
TEST_F(TempWatcherTest, ForkedGenerationsShareOneWatcher) {
  const int status = status_of([&] {
    forget_inherited_watcher();
    const std::string top = filled();
    std::function<int(int)> generation = [&](int depth) -> int {
      const std::string mine = filled();
      if (depth == 0) ::raise(SIGKILL);
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(generation(depth - 1));
      const int st = bounded_wait(pid, 30);
      if (st != 1000 + SIGKILL && st != 0) return 3;
      if (!fs::exists(mine + "/names.json") || !fs::exists(top + "/names.json")) return 4;
      ::_exit(0);
    };
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(generation(5));
    if (bounded_wait(pid, 60) != 0) return 5;
    if (!soon([&] { return left().size() == 1; })) return 6;
    return fs::exists(top + "/names.json") ? 0 : 7;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(soon([&] { return left().empty(); })) << left().size();
}

// A folder made beside an output and held there: gone however the process
// ends before it is renamed into place; once renamed, the release forgets
// it and nothing of the result is touched.
TEST_F(TempWatcherTest, AHeldPartialFolderGoesUnlessRenamedIntoPlace) {
  const std::string out = dir_.str("out");
  fs::create_directories(out);
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed);
    const int status = status_of([&] {
      const std::string partial = out + "/_model.partial-" + std::to_string(::getpid()) + "-0";
      fs::create_directories(partial + "/orvane_tag");
      orvane::files::write_file(partial + "/orvane_tag/best.pt", "weights");
      const int held = tf::hold_folder(partial);
      if (held < 0) return 3;
      if (renamed) {
        fs::rename(partial, out + "/_model");
        tf::release_folder(held);
      }
      ::raise(SIGKILL);
      return 4;
    });
    EXPECT_EQ(status, 1000 + SIGKILL);
    const std::vector<std::string> want = renamed ? std::vector<std::string>{"_model"} : std::vector<std::string>{};
    EXPECT_TRUE(soon([&] { return left(out) == want; })) << left(out).size();
    ::usleep(100000);
    EXPECT_EQ(left(out), want);
    if (renamed) {
      EXPECT_EQ(orvane::files::read_file(out + "/_model/orvane_tag/best.pt"), "weights");
    }
  }
}

namespace {

// Makes the system call `nr` fail with `err` in this process from now on
// (as a container's seccomp profile may).
bool refuse_syscall(long nr, int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

// No watcher to be had (process descriptors, sockets or new processes
// refused): items are made, held and removed as ever, and the process goes
// on; only what it holds when ended outright stays.
TEST_F(TempWatcherTest, WithoutAWatcherItemsAreHeldAndRemovedAsEver) {
  for (const long nr : {static_cast<long>(SYS_pidfd_open), static_cast<long>(SYS_socketpair),
                        static_cast<long>(SYS_clone3), static_cast<long>(SYS_execve)}) {
    SCOPED_TRACE(nr);
    const int status = status_of([&] {
      forget_inherited_watcher();
      if (!refuse_syscall(nr, nr == SYS_clone3 ? EAGAIN : ENOSYS)) return 3;
      const std::string d = filled();
      orvane::files::write_file(tmp_ + "/out.xml", "written");
      tf::remove(d);
      if (fs::exists(d)) return 4;
      filled();
      tf::remove_all();
      return left() == std::vector<std::string>{"out.xml"} ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
    fs::remove(tmp_ + "/out.xml");
  }
}

// A child subreaper as the host (PID 1 of a namespace is the same case):
// twenty generations of forked workers that hold something and end at once
// leave it no child at all, zombie or running, so its wait for every child
// returns at once, and what they held goes while the host runs.
TEST_F(TempWatcherTest, AHostThatReapsOrphansGetsNoWatcherBack) {
  const int status = status_of([&] {
    forget_inherited_watcher();
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 3;
    const std::string mine = filled();
    for (int g = 0; g < 20; ++g) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        filled();
        if (g % 2) ::raise(SIGKILL);
        ::_exit(0);
      }
      if (bounded_wait(pid, 30) < 0) return 4;
    }
    ::usleep(200000);
    errno = 0;
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 5;  // no child left, not even a zombie
    if (!soon([&] { return left() == std::vector<std::string>{fs::path(mine).filename().string()}; })) return 6;
    tf::remove(mine);
    return fs::exists(mine) ? 7 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(soon([&] { return left().empty(); })) << left().size();
}
