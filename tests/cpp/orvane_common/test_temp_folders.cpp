// Temporary folders of a process: made private, removed once and only by the
// process that made them, and removed by a second SIGINT/SIGTERM that ends a
// native program at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/interrupt.h"
#include "common/temp_folders.h"
#include "common/temp_items.h"
#include "fork_status.h"
#include "private_tmpdir.h"

namespace fs = std::filesystem;
namespace tf = orvane::temp_folders;
using test_process::status_of;

namespace {

// The removal of a file named `g_signal_at` sends this process the signal
// `g_signal` first: a signal that comes while a folder is being removed.
const char* g_signal_at = nullptr;
int g_signal = 0;

}  // namespace

// Every unlinkat of this program goes through this.
extern "C" int unlinkat(int dir, const char* name, int flags) noexcept {
  if (g_signal_at != nullptr && std::strcmp(name, g_signal_at) == 0) {
    g_signal_at = nullptr;
    ::raise(g_signal);
  }
  return static_cast<int>(::syscall(SYS_unlinkat, dir, name, flags));
}

namespace {

// Beside the temporary folder, a folder that links from the made ones lead
// to: removal must leave it.
class TempFoldersTest : public PrivateTmpdirTest {
 protected:
  void SetUp() override {
    PrivateTmpdirTest::SetUp();
    fs::create_directories(dir_.str("outside/keep"));
    orvane::files::write_file(dir_.str("outside/keep/file"), "kept");
  }

  // A made folder filled as an unpacked bundle is, plus links that lead out
  // of it (which removal must not follow).
  std::string filled(const std::string& prefix) {
    const std::string d = tf::make(prefix);
    fs::create_directories(d + "/orvane_bb/train/weights");
    orvane::files::write_file(d + "/orvane_bb/train/weights/best.pt", std::string(100000, 'w'));
    fs::create_directories(d + "/orvane_tag");
    orvane::files::write_file(d + "/orvane_tag/tag_names.json", "[\"a\"]");
    for (int i = 0; i < 200; ++i) orvane::files::write_file(d + "/orvane_tag/f" + std::to_string(i), "x");
    fs::create_directory_symlink(dir_.str("outside/keep"), d + "/dir_link");
    fs::create_symlink(dir_.str("outside/keep/file"), d + "/orvane_tag/file_link");
    return d;
  }

  void expect_outside_kept() {
    EXPECT_EQ(orvane::files::read_file(dir_.str("outside/keep/file")), "kept");
  }
};

}  // namespace

TEST_F(TempFoldersTest, MadePrivateAndRemovedOnce) {
  const std::string d = filled("orvane_model");
  EXPECT_EQ(fs::path(d).parent_path().string(), tmp_);
  // Our mark, a random part, and what it is for.
  const std::string name = fs::path(d).filename().string();
  EXPECT_EQ(name.rfind(".orvane-tmp-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string(".orvane-tmp-XXXXXX-orvane_model").size()) << name;
  EXPECT_EQ(name.substr(18), "-orvane_model") << name;
  EXPECT_TRUE(orvane::temp_items::removable_name(name.c_str(), orvane::temp_items::kFolder,
                                                 orvane::temp_items::kTemporaryFolder));
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  tf::remove(d);
  EXPECT_TRUE(left().empty());
  expect_outside_kept();
  // Once only: a folder of that name made since is not the one recorded.
  fs::create_directory(d);
  tf::remove(d);
  EXPECT_TRUE(fs::is_directory(d));
}

TEST_F(TempFoldersTest, FolderNotMadeHereIsNeverRemoved) {
  const std::string mine = dir_.str("tmp/orvane_model_abcdef");
  fs::create_directory(mine);
  tf::remove(mine);
  tf::remove_all();
  EXPECT_TRUE(fs::is_directory(mine));
}

TEST_F(TempFoldersTest, RemoveAllTakesEveryFolderStillRecorded) {
  filled("orvane_model");
  filled("orvane_model");
  tf::remove(tf::make("orvane_model"));
  tf::remove_all();
  EXPECT_TRUE(left().empty());
  expect_outside_kept();
}

// A forked child shares its parent's records, but the folders stay the
// parent's: nothing the child does removes them.
TEST_F(TempFoldersTest, ForkedChildLeavesItsParentsFolders) {
  const std::string d = filled("orvane_model");
  EXPECT_EQ(status_of([&] {
              tf::remove(d);
              tf::remove_all();
              tf::remove_all_from_signal_handler();
              return 0;
            }),
            0);
  EXPECT_TRUE(fs::exists(d + "/orvane_bb/train/weights/best.pt"));
  tf::remove(d);
  EXPECT_TRUE(left().empty());
}

// The first signal is only recorded; a second one of either kind ends the
// program at once, killed by that signal, and its temporary folders go with
// it (not what their links lead to); a folder it did not make stays.
TEST_F(TempFoldersTest, SecondSignalRemovesTheFoldersAsItEndsTheProcess) {
  const std::string parents = filled("orvane_model");
  for (const auto& [first, second] : std::vector<std::pair<int, int>>{
           {SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGTERM, SIGTERM}}) {
    SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
    const int status = status_of([&, first = first, second = second] {
      orvane::install_signal_interrupts();
      filled("orvane_model");
      filled("orvane_base");
      ::raise(first);
      if (orvane::received_signal() != first) return 3;
      ::raise(second);
      return 4;
    });
    EXPECT_EQ(status, 1000 + second);
    EXPECT_EQ(left(), std::vector<std::string>{fs::path(parents).filename().string()});
    expect_outside_kept();
  }
  tf::remove(parents);
}

// A second signal that comes while the first one's clean-up is removing the
// folder (the folder half removed, the thread removing it interrupted for
// good) still ends with the folder gone; so does one that comes while
// another thread of the process is still writing into it.
TEST_F(TempFoldersTest, SecondSignalDuringTheFirstOnesRemovalStillRemovesTheFolder) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "another thread writing into it" : "its removal under way");
    const int status = status_of([&] {
      orvane::install_signal_interrupts();
      const std::string d = filled("orvane_model");
      ::raise(SIGINT);
      if (orvane::received_signal() != SIGINT) return 3;
      if (writer) {
        // A thread that fills the folder until it is gone, while this one
        // gets the second signal.
        std::atomic<bool> started{false};
        std::thread([&] {
          for (int i = 0;; ++i) {
            const int fd = ::open((d + "/orvane_tag/w" + std::to_string(i)).c_str(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            started = true;
          }
        }).detach();
        while (!started) {
        }
        ::raise(SIGINT);
        return 4;
      }
      // The first signal's clean-up removes the folder; the second one comes
      // half-way through.
      g_signal = SIGINT;
      g_signal_at = "f100";
      tf::remove(d);
      return 5;
    });
    EXPECT_EQ(status, 1000 + SIGINT);
    EXPECT_EQ(left(), std::vector<std::string>{});
    expect_outside_kept();
  }
}

// A process ended without running any handler of its own (SIGKILL, abort,
// _exit) leaves what it held until the next sweep of the folder, which
// removes its folders and temporary files, and only those; a forked child's
// end leaves the parent's folder alone, locked as it stays.
TEST_F(TempFoldersTest, AProcessEndedAtOnceLeavesNothingAfterTheNextSweep) {
  const std::string parents = filled("orvane_model");
  const std::string parent_file = tmp_ + "/partial_of_parent";
  orvane::files::write_file(parent_file, "p");
  const int parent_held = tf::hold_file(parent_file);
  for (const int how : {0, SIGKILL, SIGABRT, SIGTERM}) {
    SCOPED_TRACE(how);
    const int status = status_of([&] {
      filled("orvane_model");
      filled("orvane_base");
      // A relative name is held by its absolute path: removal works from
      // any folder.
      if (::chdir(tmp_.c_str()) != 0) return 3;
      std::string partial;
      int held = -1;
      const int fd = tf::make_file_beside("model.pt", partial, held);
      if (partial.rfind(".orvane-tmp-", 0) != 0 || !partial.ends_with("-model.pt")) return 5;
      if (fd < 0 || ::write(fd, "half", 4) != 4) return 4;
      ::close(fd);
      if (how != 0) ::raise(how);
      ::_exit(0);
    });
    EXPECT_EQ(status, how == 0 ? 0 : 1000 + how);
    std::vector<std::string> expected{fs::path(parents).filename().string(), "partial_of_parent"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left().size(), expected.size() + 3);
    const int dir = ::open(tmp_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(orvane::temp_items::sweep(dir, orvane::temp_items::kTemporaryFolder), 3);
    ::close(dir);
    EXPECT_EQ(left(), expected);
    expect_outside_kept();
  }
  tf::release_file(parent_held);
  tf::remove(parents);
}
