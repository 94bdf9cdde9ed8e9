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

// One sweep of `folder` (a folder of `place`), as the next process that
// makes an item there does.
int sweep(const std::string& folder, int place = ti::kBesideOutputs) {
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int removed = ti::sweep(dir, place);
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
// Beside an output only our mark makes a name ours; the prefixes of the
// temporary folder are ours there alone; no suffix ever is.
TEST(TempItems, RemovableNamesAreTheShapesTheLibrariesMake) {
  using ti::kFile;
  using ti::kFolder;
  struct Case {
    const char* name;
    int kind;
    bool in_tmp, beside_outputs;
  };
  const std::string longest = ".orvane-tmp-aZ09xy-" + std::string(NAME_MAX - 19, 'n');
  const std::string too_long = longest + "n";
  const Case cases[] = {
      {".orvane-tmp-aZ09xy", kFile, true, true},
      {".orvane-tmp-aZ09xy", kFolder, true, true},
      {".orvane-tmp-aZ09xy-orvane_model.pt", kFile, true, true},
      {".orvane-tmp-aZ09xy-_model", kFolder, true, true},
      {".orvane-tmp-aZ09xy-.hidden-.orvane-tmp-x", kFile, true, true},
      {longest.c_str(), kFile, true, true},
      {".orvane-new-aZ09xy", kFolder, true, true},
      {".orvane-new-aZ09xy", kFile, true, true},
      // The shapes earlier versions gave their items in the temporary
      // folder carry no mark: a user's names there, as anywhere.
      {"orvane_model_aZ09xy", kFolder, false, false},
      {"orvane_base_Ab3dE9", kFolder, false, false},
      {"orvane_cfg_q1W2e3.json", kFile, false, false},
      {"orvane_model_backup", kFolder, false, false},
      {"orvane_base_v2", kFolder, false, false},
      {"orvane_cfg_latest.json", kFile, false, false},
      {".orvane-tmp-aZ09xy-orvane_model", kFolder, true, true},
      {".orvane-tmp-aZ09xy-orvane_cfg.json", kFile, true, true},
      // Not ours: a name too long, a short or long random part, no "-"
      // before the rest, a kind the prefix is not, a path.
      {too_long.c_str(), kFile, false, false},
      {".orvane-tmp-aZ09x", kFile, false, false},
      {".orvane-tmp-aZ09xyz", kFile, false, false},
      {".orvane-tmp-aZ09xy.pt", kFile, false, false},
      {".orvane-tmp-aZ09xy-", kFile, false, false},
      {".orvane-tmp-aZ_9xy", kFile, false, false},
      {"orvane-tmp-aZ09xy", kFile, false, false},
      {"x.orvane-tmp-aZ09xy", kFile, false, false},
      {".Orvane-tmp-aZ09xy", kFile, false, false},
      {".orvane-new-abcde", kFile, false, false},
      {".orvane-new-aZ09xy-x", kFile, false, false},
      {".orvane-temp", kFile, false, false},
      {"orvane_model_abcde", kFolder, false, false},
      {"orvane_model_abcdefg", kFolder, false, false},
      {"orvane_model_abc-ef", kFolder, false, false},
      {"orvane_model_abcdef", kFile, false, false},
      {"orvane_cfg_q1W2e3.json", kFolder, false, false},
      {"orvane_cfg_abc123.json.bak", kFile, false, false},
      // Names of the shapes earlier versions swept by their suffix: never
      // again, they may be anyone's.
      {"movie.mkv.partial", kFile, false, false},
      {"orvane_model.pt.partial", kFile, false, false},
      {"data.partial.123", kFile, false, false},
      {"best.pt.partial.31337", kFile, false, false},
      {"notes.tmp-abc123", kFile, false, false},
      {"predictions.json.tmp-AbC123", kFile, false, false},
      {".key.pem.tmp-AbC123", kFile, false, false},
      {"report.tmp-backup", kFile, false, false},
      {"x.signing-abcdef", kFile, false, false},
      {"_model.partial-4242-0", kFolder, false, false},
      {"annotations.xml", kFile, false, false},
      {"../orvane_model_abcdef", kFolder, false, false},
      {"..", kFolder, false, false},
      {"", kFile, false, false},
      {".orvane-tmp-aZ09xy", 7, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ti::removable_name(c.name, c.kind, ti::kTemporaryFolder), c.in_tmp) << c.name << " kind " << c.kind;
    EXPECT_EQ(ti::removable_name(c.name, c.kind, ti::kBesideOutputs), c.beside_outputs)
        << c.name << " kind " << c.kind;
  }
}

// What a sweep finds in a folder: each entry and whether it stays, in the
// temporary folder and beside an output.
TEST_F(TempItemsTest, ASweepRemovesOnlyUnlockedItemsOfOurNames) {
  const std::string out = dir_.str("out");
  fs::create_directories(out + "/elsewhere");
  plain_file(out + "/elsewhere/target", "not ours to follow");
  auto folder = [&](const std::string& name) {
    fs::create_directories(out + "/" + name + "/deep/er");
    plain_file(out + "/" + name + "/deep/er/f", "x");
    fs::create_symlink(out + "/elsewhere", out + "/" + name + "/deep/link");
  };
  auto file = [&](const std::string& name) { plain_file(out + "/" + name, "x"); };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool stays_in_tmp, stays_beside_outputs;
  };
  const std::vector<Case> cases = {
      {".orvane-tmp-left01", folder, false, false},
      {".orvane-tmp-left02-_model", folder, false, false},
      {".orvane-tmp-left03-best.pt", file, false, false},
      {".orvane-new-left04", file, false, false},
      {".orvane-tmp-left05-orvane_model", folder, false, false},
      {".orvane-tmp-left06-orvane_cfg.json", file, false, false},
      {"orvane_model_left01", folder, true, true},
      {"orvane_cfg_left01.json", file, true, true},
      {"orvane_model_backup", folder, true, true},
      {"orvane_base_v2", folder, true, true},
      {"orvane_cfg_latest.json", file, true, true},
      {".orvane-tmp-held01", folder, true, true},     // locked by a live process
      {".orvane-tmp-held02-x.json", file, true, true},  // locked by a live process
      {"notes.txt", file, true, true},
      {"movie.mkv.partial", file, true, true},
      {"_model.partial-1-0", folder, true, true},
      {"orvane_model_abc", folder, true, true},
      {"orvane_model_file01", file, true, true},  // a file with a folder's shape
      {".orvane-tmp-link01", [&](const std::string& n) { fs::create_symlink(out + "/elsewhere/target", out + "/" + n); },
       true, true},
      {".orvane-tmp-link02", [&](const std::string& n) { fs::create_directory_symlink(out + "/elsewhere", out + "/" + n); },
       true, true},
      {".orvane-tmp-fifo01", [&](const std::string& n) { ::mkfifo((out + "/" + n).c_str(), 0600); }, true, true},
  };
  for (const int place : {ti::kBesideOutputs, ti::kTemporaryFolder}) {
    SCOPED_TRACE(place);
    for (const Case& c : cases) {
      if (!fs::exists(fs::symlink_status(out + "/" + c.name))) c.make(c.name);
    }
    const pid_t held_folder = hold_in_child(out + "/.orvane-tmp-held01");
    const pid_t held_file = hold_in_child(out + "/.orvane-tmp-held02-x.json");
    ASSERT_GT(held_folder, 0);
    ASSERT_GT(held_file, 0);
    EXPECT_EQ(sweep(out, place), 6);
    for (const Case& c : cases) {
      const bool stays = place == ti::kTemporaryFolder ? c.stays_in_tmp : c.stays_beside_outputs;
      EXPECT_EQ(fs::exists(fs::symlink_status(out + "/" + c.name)), stays) << c.name;
    }
    EXPECT_EQ(orvane::files::read_file(out + "/elsewhere/target"), "not ours to follow");
    // Once their holders end, the next sweep takes them.
    end(held_folder);
    end(held_file);
    EXPECT_EQ(sweep(out, place), 2);
    EXPECT_FALSE(fs::exists(out + "/.orvane-tmp-held01"));
    EXPECT_FALSE(fs::exists(out + "/.orvane-tmp-held02-x.json"));
  }
}

// Root sweeping an item held by a process that dropped to another user: the
// lock is the item's, whoever holds it.
TEST_F(TempItemsTest, AnItemHeldByAnotherUserStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string out = dir_.str("out");
  fs::create_directories(out + "/.orvane-tmp-nobody");
  ASSERT_EQ(::chmod(dir_.str("").c_str(), 0755), 0);
  const pid_t holder = hold_in_child(out + "/.orvane-tmp-nobody", 65534);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(sweep(out), 0);
  EXPECT_TRUE(fs::exists(out + "/.orvane-tmp-nobody"));
  end(holder);
  EXPECT_EQ(sweep(out), 1);
}

// Every way of making an item holds it locked: a sweep from another process
// leaves it while its maker lives, and takes it once the maker has ended
// outright.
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
      std::string path;
      int held = -1;
      if (how == 0) tf::make("orvane_model");
      if (how == 1) ::close(tf::make_file_beside(out + "/made.json", path, held));
      if (how == 2) tf::make_folder_beside(out + "/_model", path);
      if (how == 3) ::close(tf::make_temp_file("orvane_cfg", ".json", path, held));
      (void)!::write(ready[1], "x", 1);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const bool in_tmp = how == 0 || how == 3;
    const std::string folder = in_tmp ? tmp_ : out;
    const int place = in_tmp ? ti::kTemporaryFolder : ti::kBesideOutputs;
    const std::vector<std::string> made = left(folder);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(sweep(folder, place), 0);
    EXPECT_EQ(left(folder), made);
    end(maker);  // ended outright: nothing of its own ran
    EXPECT_EQ(left(folder), made);
    EXPECT_EQ(sweep(folder, place), 1);
    EXPECT_TRUE(left(folder).empty());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
}

// Sweeps from other processes, two at a time, racing items being made and
// filled: no item is lost while its maker holds it (an item a sweep locked
// first, before its maker did, costs the maker another name).
TEST_F(TempItemsTest, SweepsRacingNewItemsNeverTakeAHeldOne) {
  const pid_t sweepers[2] = {::fork(), -1};
  if (sweepers[0] == 0) {
    for (;;) sweep(tmp_, ti::kTemporaryFolder);
  }
  const pid_t second = ::fork();
  if (second == 0) {
    for (;;) sweep(tmp_, ti::kBesideOutputs);
  }
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string d = tf::make("orvane_model");
    const bool filled = fs::create_directories(d + "/a/b") && (orvane::files::write_file(d + "/a/b/f", "x"), true);
    if (!filled || orvane::files::read_file(d + "/a/b/f") != "x") ++lost;
    for (int kind = 0; kind < 3; ++kind) {
      std::string f;
      int held = -1;
      if (kind == 2) {
        held = tf::make_folder_beside(tmp_ + "/_model", f);
        if (held < 0 || !fs::create_directories(f + "/a") || !fs::is_directory(f + "/a")) ++lost;
        tf::Held(held).remove();
        continue;
      }
      const int fd = kind == 0 ? tf::make_temp_file("orvane_cfg", ".json", f, held)
                               : tf::make_file_beside(tmp_ + "/out.json", f, held);
      if (fd < 0 || ::write(fd, "y", 1) != 1 || ::access(f.c_str(), F_OK) != 0) ++lost;
      ::close(fd);
      ::unlink(f.c_str());
      tf::release_file(held);
    }
    tf::remove(d);
  }
  end(sweepers[0]);
  end(second);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(left(), std::vector<std::string>{});
}

// A process sweeps each folder it writes into once, however many folders it
// has written into: a leftover put into a folder after its sweep stays
// through every later write there (a write does not list its folder
// again), in the first folder as in the thousandth; a forked child knows
// what its parent swept, and sweeps a folder new to both.
TEST_F(TempItemsTest, EachFolderIsSweptOnceWhateverTheirNumber) {
  const int status = status_of([&] {
    constexpr int kFolders = 1500;
    std::vector<std::string> folders;
    for (int i = 0; i < kFolders; ++i) {
      folders.push_back(dir_.str("w/" + std::to_string(i)));
      fs::create_directories(folders.back());
      plain_file(folders.back() + "/.orvane-tmp-left01", "left");
      orvane::files::write_file(folders.back() + "/out.json", "1");
      if (fs::exists(folders.back() + "/.orvane-tmp-left01")) return 2;  // the first write sweeps
      plain_file(folders.back() + "/.orvane-tmp-left02", "left");
    }
    for (int round = 0; round < 2; ++round) {
      for (const std::string& f : folders) {
        orvane::files::write_file(f + "/out.json", "2");
        if (!fs::exists(f + "/.orvane-tmp-left02")) return 3;  // and no later one
      }
    }
    return status_of([&] {
      orvane::files::write_file(folders[kFolders - 1] + "/out.json", "3");
      if (!fs::exists(folders[kFolders - 1] + "/.orvane-tmp-left02")) return 4;
      fs::create_directories(dir_.str("w/new"));
      plain_file(dir_.str("w/new/.orvane-tmp-left03"), "left");
      orvane::files::write_file(dir_.str("w/new/out.json"), "1");
      return fs::exists(dir_.str("w/new/.orvane-tmp-left03")) ? 5 : 0;
    });
  });
  EXPECT_EQ(status, 0);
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
        const std::string d = tf::make("orvane_model");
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
  sweep(tmp_, ti::kTemporaryFolder);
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
        tf::remove(tf::make("orvane_model"));
      });
      while (!go) {
      }
      std::vector<pid_t> children;
      for (int i = 0; i < 3; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::alarm(20);
          const std::string d = tf::make("orvane_base");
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
