// Temporary items locked for their owner's life, and the sweep that removes
// what ended processes left: only names of our shapes, only what it can lock
// without waiting, never through a link, never another file type; items
// made while sweeps run are never lost; a process holding items gives every
// descriptor back when it lets them go, also after running out of them; a
// fork from another thread while the first item is made never hangs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/temp_folders.h"
#include "common/temp_items.h"
#include "fork_status.h"
#include "private_tmpdir.h"

namespace fs = std::filesystem;
namespace tf = orvane::temp_folders;
namespace ti = orvane::temp_items;
using test_process::status_of;

namespace {

// Written by hand: the write door would sweep the folder it writes in.
void plain_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the listing's own
}

// One sweep of `folder`, as the next process that makes an item there does.
int sweep(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int removed = ti::sweep(dir);
  ::close(dir);
  return removed;
}

// A forked process that locks `path` (as its maker would) and waits until
// killed; its pid once the lock is taken.
pid_t hold_in_child(const std::string& path, uid_t as_user = 0) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    if (as_user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as_user) != 0 || ::setuid(as_user) != 0)) ok = 0;
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  const bool read = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  if (!read || ok != 1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class TempItemsTest : public PrivateTmpdirTest {};

}  // namespace

// The names a sweep may remove: those the libraries make, nothing else.
TEST(TempItems, RemovableNamesAreTheShapesTheLibrariesMake) {
  using ti::kFile;
  using ti::kFolder;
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
      {".orvane-new-aZ09xy", kFolder, true},
      {".orvane-new-aZ09xy", kFile, true},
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
      {"backup.tar-2024ab", kFile, false},
      {"notes.old-abcdef", kFile, false},
      {".orvane-new-abcde", kFile, false},
      {".partial", kFile, false},
      {"x.partial.", kFile, false},
      {"../orvane_model_abcdef", kFolder, false},
      {"..", kFolder, false},
      {"", kFile, false},
      {"orvane_model_abcdef", 7, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ti::removable_name(c.name, c.kind), c.removable) << c.name << " kind " << c.kind;
  }
}

// What a sweep finds in a folder: each entry and whether it stays.
TEST_F(TempItemsTest, ASweepRemovesOnlyUnlockedItemsOfOurShapesAndTypes) {
  const std::string out = dir_.str("out");
  fs::create_directories(out + "/elsewhere");
  plain_file(out + "/elsewhere/target.partial", "not ours to follow");
  auto folder = [&](const std::string& name) {
    fs::create_directories(out + "/" + name + "/deep/er");
    plain_file(out + "/" + name + "/deep/er/f", "x");
    fs::create_symlink(out + "/elsewhere", out + "/" + name + "/deep/link");
  };
  auto file = [&](const std::string& name) { plain_file(out + "/" + name, "x"); };
  // A folder made beside an output carries our mark; one that took its name
  // by a swap (the user's old folder) does not.
  auto marked = [&](const std::string& name) {
    folder(name);
    plain_file(out + "/" + name + "/" + ti::kMarker, "");
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"orvane_model_left01", folder, false},
      {"_model.partial-1-0", marked, false},
      {"_model.partial-2-0", folder, true},
      {"best.pt.partial", file, false},
      {"best.pt.partial.77", file, false},
      {"x.json.tmp-abcdef", file, false},
      {".orvane-new-abcdef", file, false},
      {"orvane_model_held01", folder, true},  // locked by a live process
      {"y.json.tmp-held01", file, true},      // locked by a live process
      {"notes.txt", file, true},
      {"orvane_model_abc", folder, true},
      {"z.partial", folder, true},           // a folder with a file's shape
      {"orvane_model_file01", file, true},  // a file with a folder's shape
      {"link.partial", [&](const std::string& n) { fs::create_symlink(out + "/elsewhere/target.partial", out + "/" + n); }, true},
      {"orvane_model_link01", [&](const std::string& n) { fs::create_directory_symlink(out + "/elsewhere", out + "/" + n); }, true},
      {"fifo.partial", [&](const std::string& n) { ::mkfifo((out + "/" + n).c_str(), 0600); }, true},
  };
  for (const Case& c : cases) c.make(c.name);
  const pid_t held_folder = hold_in_child(out + "/orvane_model_held01");
  const pid_t held_file = hold_in_child(out + "/y.json.tmp-held01");
  ASSERT_GT(held_folder, 0);
  ASSERT_GT(held_file, 0);
  EXPECT_EQ(sweep(out), 6);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(out + "/" + c.name)), c.stays) << c.name;
  }
  EXPECT_EQ(orvane::files::read_file(out + "/elsewhere/target.partial"), "not ours to follow");
  // Once their holders end, the next sweep takes them.
  end(held_folder);
  end(held_file);
  EXPECT_EQ(sweep(out), 2);
  EXPECT_FALSE(fs::exists(out + "/orvane_model_held01"));
  EXPECT_FALSE(fs::exists(out + "/y.json.tmp-held01"));
}

// Root sweeping an item held by a process that dropped to another user: the
// lock is the item's, whoever holds it.
TEST_F(TempItemsTest, AnItemHeldByAnotherUserStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string out = dir_.str("out");
  fs::create_directories(out + "/orvane_model_nobody");
  ASSERT_EQ(::chmod(dir_.str("").c_str(), 0755), 0);
  const pid_t holder = hold_in_child(out + "/orvane_model_nobody", 65534);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(sweep(out), 0);
  EXPECT_TRUE(fs::exists(out + "/orvane_model_nobody"));
  end(holder);
  EXPECT_EQ(sweep(out), 1);
}

// Every way of making an item holds it locked from before it has its name:
// a sweep from another process leaves it while its maker lives, and takes
// it once the maker has ended outright.
TEST_F(TempItemsTest, MadeItemsAreLockedUntilTheirMakerEnds) {
  const std::string out = dir_.str("out");
  fs::create_directories(out);
  for (int how = 0; how < 4; ++how) {
    SCOPED_TRACE(how);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t maker = ::fork();
    if (maker == 0) {
      std::string path = out + "/made.json.tmp-XXXXXX";
      int held = -1;
      if (how == 0) tf::make("orvane_model_");
      if (how == 1) ::close(tf::make_file(path, 0, held));
      if (how == 2) tf::make_folder(out + "/_model.partial-5-0");
      std::string fixed = out + "/best.pt.partial";
      if (how == 3) ::close(tf::make_file(fixed, 0, held));
      (void)!::write(ready[1], "x", 1);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const std::vector<std::string> made = how == 0 ? left() : left(out);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(sweep(how == 0 ? tmp_ : out), 0);
    EXPECT_EQ(how == 0 ? left() : left(out), made);
    end(maker);  // ended outright: nothing of its own ran
    EXPECT_EQ(how == 0 ? left() : left(out), made);
    EXPECT_EQ(sweep(how == 0 ? tmp_ : out), 1);
    EXPECT_TRUE((how == 0 ? left() : left(out)).empty());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
}

// Sweeps from other processes, two at a time, racing items being made and
// filled: no item is lost while its maker holds it.
TEST_F(TempItemsTest, SweepsRacingNewItemsNeverTakeAHeldOne) {
  const pid_t sweepers[2] = {::fork(), -1};
  if (sweepers[0] == 0) {
    for (;;) sweep(tmp_);
  }
  const pid_t second = ::fork();
  if (second == 0) {
    for (;;) sweep(tmp_);
  }
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string d = tf::make("orvane_model_");
    const bool filled = fs::create_directories(d + "/a/b") && (orvane::files::write_file(d + "/a/b/f", "x"), true);
    if (!filled || orvane::files::read_file(d + "/a/b/f") != "x") ++lost;
    std::string f = tmp_ + "/orvane_cfg_XXXXXX.json";
    int held = -1;
    const int fd = tf::make_file(f, 5, held);
    if (fd < 0 || ::write(fd, "y", 1) != 1 || ::access(f.c_str(), F_OK) != 0) ++lost;
    ::close(fd);
    ::unlink(f.c_str());
    tf::release_file(held);
    tf::remove(d);
  }
  end(sweepers[0]);
  end(second);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// Each held item costs one descriptor, given back when it goes; a process
// that ran out of descriptors making items gets every one back when it lets
// them go, whether or not each removal worked, and what stays goes with the
// process's end or the next sweep.
TEST_F(TempItemsTest, DescriptorsComeBackAfterRunningOut) {
  const int status = status_of([&] {
    const size_t before = open_descriptors();
    const rlimit few{before + 24, before + 24};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
    std::vector<std::string> made;
    try {
      for (;;) {
        const std::string d = tf::make("orvane_model_");
        made.push_back(d);
        fs::create_directories(d + "/orvane_bb/train/weights");
        orvane::files::write_file(d + "/orvane_bb/train/weights/best.pt", "w");
      }
    } catch (const std::exception&) {
    }
    if (made.size() < 10 || open_descriptors() != before + made.size()) return 3;
    for (const std::string& d : made) tf::remove(d);
    if (open_descriptors() != before) return 4;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return 5;
    ::close(null);
    tf::remove_all();  // what a failed removal left is tried again at the end
    return 0;
  });
  EXPECT_EQ(status, 0);
  sweep(tmp_);
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// Threads forking while another thread makes the process's first items:
// every child makes, holds and removes its own, within a bounded time.
TEST_F(TempItemsTest, ForksFromOtherThreadsDuringTheFirstItemNeverHang) {
  for (int round = 0; round < 40; ++round) {
    const int status = status_of([&] {
      std::atomic<bool> go{false};
      std::thread maker([&] {
        go = true;
        tf::remove(tf::make("orvane_model_"));
      });
      while (!go) {
      }
      std::vector<pid_t> children;
      for (int i = 0; i < 3; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::alarm(20);
          const std::string d = tf::make("orvane_base_");
          tf::remove(d);
          ::_exit(fs::exists(d) ? 1 : 0);
        }
        children.push_back(pid);
      }
      maker.join();
      int bad = 0;
      for (const pid_t pid : children) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        bad += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      }
      return bad;
    });
    ASSERT_EQ(status, 0) << "round " << round;
  }
  EXPECT_EQ(left(), std::vector<std::string>{});
}
