// The tester's swap of the head folders of "_model" for a bundle's, ended
// by SIGKILL (the next sweep of the output's folder then removes what the
// process held) before and after each rename and at each interrupt check, or with a rename failing
// there: no file the user keeps in "_model" ever moves; each head is the
// earlier one or the bundle's; nothing is left beside "_model"; a failed
// rename leaves "_model" as it was. The same on a file system that refuses
// the one-step swap of two folders.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "common/temp_items.h"
#include "in_child.h"
#include "orvane_infer/bundle/bundle.h"
#include "tester_env.h"

using namespace tester_env;
namespace fs = std::filesystem;

namespace {

// The steps of the swap under test: each rename of a path under
// `g_watched`, before and after it, and each interrupt check. At step
// `g_kill_at` the process ends with SIGKILL; a rename whose step before is
// `g_fail_at` fails with EIO instead of renaming.
std::string g_watched;
int g_steps = 0;
int g_kill_at = 0;
int g_fail_at = 0;

bool step(bool before) {
  ++g_steps;
  if (g_steps == g_kill_at) ::kill(::getpid(), SIGKILL);
  return before && g_steps == g_fail_at;
}

// The path `name` in the folder `dir` stands for, as far as the watch
// needs it: the folder's path (from /proc) joined with the name.
std::string path_of(int dir, const char* name) {
  if (dir == AT_FDCWD || name[0] == '/') return name;
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) + "/" + name : name;
}

int renamed(int dir1, const char* from, int dir2, const char* to, unsigned flags) {
  const bool watched = !g_watched.empty() && (path_of(dir1, from).find(g_watched) != std::string::npos ||
                                              path_of(dir2, to).find(g_watched) != std::string::npos);
  if (watched && step(true)) {
    errno = EIO;
    return -1;
  }
  const long rc = ::syscall(SYS_renameat2, dir1, from, dir2, to, flags);
  const int err = errno;
  if (watched) step(false);
  errno = err;
  return static_cast<int>(rc);
}

}  // namespace

// Every rename of this program, the tester's among them, goes through these.
extern "C" int rename(const char* from, const char* to) noexcept { return renamed(AT_FDCWD, from, AT_FDCWD, to, 0); }
extern "C" int renameat2(int dir1, const char* from, int dir2, const char* to, unsigned flags) noexcept {
  return renamed(dir1, from, dir2, to, flags);
}

namespace {

// Makes the one-step swap of two names (renameat2 with RENAME_EXCHANGE) fail
// with `err` in this process from now on, as a file system without it does.
bool refuse_exchange(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Drops every capability of this process, so that root is held to the
// permission bits as an ordinary user is.
bool drop_privileges() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Regular files and links under a folder, by relative path: a short file's
// bytes (a longer one's size and hash), a link's "-> target".
using Files = std::map<std::string, std::string>;

Files files_under(const std::string& top) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const std::string rel = e.path().lexically_relative(top).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      const std::string bytes = read_file(e.path().string());
      out[rel] = bytes.size() <= 64 ? bytes
                                    : std::to_string(bytes.size()) + " bytes, hash " +
                                          std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

bool contains(const Files& whole, const Files& part) {
  for (const auto& [rel, bytes] : part) {
    const auto it = whole.find(rel);
    if (it == whole.end() || it->second != bytes) return false;
  }
  return true;
}

// The files of `files` below the folder `prefix` ("orvane_tag/").
Files under(const Files& files, const std::string& prefix) {
  Files out;
  for (const auto& [rel, bytes] : files) {
    if (rel.rfind(prefix, 0) == 0) out.emplace(rel, bytes);
  }
  return out;
}

// The sweep of `folder` that the next process making an item there does.
bool swept(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  orvane::temp_items::sweep(dir, orvane::temp_items::kBesideOutputs);
  ::close(dir);
  return true;
}

class UnpackKillTest : public TesterTest {
 protected:
  void SetUp() override {
    TesterTest::SetUp();
    infer_fixture::RunSpec spec = fixed_spec();
    spec.polygon_seg = spec.keypoint = false;  // the tag head: two files
    infer_fixture::write_run_folder(dir.str("made"), spec);
    payload = orvane::bundle::load_bundle(infer_fixture::write_bundle_of(dir.str("made"), spec));
    orvane::bundle::unpack_payload(payload, dir.str("bundle_files"));
    bundle_files = files_under(dir.str("bundle_files"));
  }

  // "_model" as the user left it: an earlier bundle's head ("orvane_bb"),
  // an entry the bundle replaces ("orvane_tag"), and the user's own files.
  void make_model_folder() {
    fs::remove_all(dir.str("out"));
    fs::create_directories(model + "/orvane_bb/train/weights");
    write_file(model + "/orvane_bb/train/weights/best.pt", "stale");
    fs::create_directories(model + "/orvane_tag");
    write_file(model + "/orvane_tag/best.pt", "earlier");
    write_file(model + "/notes.txt", "mine");
    fs::create_directories(model + "/keep/deep");
    write_file(model + "/keep/deep/x.txt", "deep");
    fs::create_symlink("notes.txt", model + "/ln");
  }

  // One swap in a forked child, its exchange refused with `refused` (0:
  // allowed), ended or failed at step `kill_at` / `fail_at`: "done", the
  // error, or "<killed>"; `steps` gets the steps it took when it ended by
  // itself.
  std::string swap(int refused, int kill_at, int fail_at, int* steps = nullptr) {
    make_model_folder();
    const test_child::ChildResult r = test_child::run_forked(
        [&]() -> std::string {
          g_watched = dir.str("out");
          g_kill_at = kill_at;
          g_fail_at = fail_at;
          orvane::set_interrupt_check([] { step(false); });
          std::string got = "done";
          try {
            orvane::master_test::detail::unpack_into_fresh(payload, model, {"orvane_bb"});
          } catch (const std::exception& e) {
            got = e.what();
          }
          return got + "\n" + std::to_string(g_steps);
        },
        60, [refused] {
          if (refused != 0 && !refuse_exchange(refused)) ::_exit(3);
        });
    if (r.signal == SIGKILL) return "<killed>";
    const size_t nl = r.out.rfind('\n');
    if (r.signal != 0 || nl == std::string::npos) return "<child failed: signal " + std::to_string(r.signal) + ">";
    if (steps != nullptr) *steps = std::stoi(r.out.substr(nl + 1));
    return r.out.substr(0, nl);
  }

  std::vector<std::string> beside() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.str("out"))) {
      const std::string name = e.path().filename().string();
      if (name != "_model") out.push_back(name);
    }
    return out;
  }

  const std::string model = dir.str("out") + "/_model";
  orvane::Dict payload;
  Files bundle_files;
};

const Files kUser = {{"notes.txt", "mine"}, {"keep/deep/x.txt", "deep"}, {"ln", "-> notes.txt"}};
const Files kBefore = {{"orvane_bb/train/weights/best.pt", "stale"},
                       {"orvane_tag/best.pt", "earlier"},
                       {"notes.txt", "mine"},
                       {"keep/deep/x.txt", "deep"},
                       {"ln", "-> notes.txt"}};

// How the one-step swap is refused: not at all, or as file systems and
// kernels without it do.
const int kRefusals[] = {0, EINVAL, ENOSYS, EOPNOTSUPP};

}  // namespace

TEST_F(UnpackKillTest, KilledAtEveryStepLosesNoFileOfTheUser) {
  for (const int refused : kRefusals) {
    SCOPED_TRACE("exchange refused with " + std::to_string(refused));
    int steps = 0;
    ASSERT_EQ(swap(refused, 0, 0, &steps), "done");
    Files after = bundle_files;
    after.insert(kUser.begin(), kUser.end());
    EXPECT_EQ(files_under(model), after);  // the same outcome, swapped in one step or two
    EXPECT_EQ(beside(), std::vector<std::string>{});
    ASSERT_GT(steps, 4);
    std::set<std::string> seen;
    for (int at = 1; at <= steps; ++at) {
      SCOPED_TRACE("killed at step " + std::to_string(at) + " of " + std::to_string(steps));
      ASSERT_EQ(swap(refused, at, 0), "<killed>");
      ASSERT_TRUE(swept(dir.str("out")));
      const Files now = files_under(model);
      // The user's entries never move: each file is whole in "_model", and
      // nothing is left beside it (the bundle's folder, holding at most what
      // was replaced, went with the process).
      for (const auto& [rel, bytes] : kUser) EXPECT_EQ(now.count(rel) ? now.at(rel) : "<missing>", bytes) << rel;
      EXPECT_EQ(beside(), std::vector<std::string>{});
      // Each head is the earlier one, the bundle's, or (between its two
      // renames, the swap refused) not there.
      const Files tag = under(now, "orvane_tag/"), bb = under(now, "orvane_bb/");
      EXPECT_TRUE(tag == under(kBefore, "orvane_tag/") || tag == under(bundle_files, "orvane_tag/") ||
                  (refused != 0 && tag.empty()));
      EXPECT_TRUE(bb == under(kBefore, "orvane_bb/") || bb.empty());
      if (now == kBefore) {
        seen.insert("as it was");
      } else if (contains(now, bundle_files) && bb.empty()) {
        seen.insert("swapped");
      } else {
        seen.insert("part swapped");
      }
    }
    EXPECT_TRUE(seen.count("as it was"));
    EXPECT_TRUE(seen.count("part swapped"));
    EXPECT_TRUE(seen.count("swapped"));
  }
}

TEST_F(UnpackKillTest, ARenameFailingAtAnyStepLeavesModelFolderAsItWas) {
  for (const int refused : kRefusals) {
    SCOPED_TRACE("exchange refused with " + std::to_string(refused));
    int steps = 0;
    ASSERT_EQ(swap(refused, 0, 0, &steps), "done");
    int failed = 0;
    for (int at = 1; at <= steps; ++at) {
      SCOPED_TRACE("failed at step " + std::to_string(at));
      const std::string got = swap(refused, 0, at);
      ASSERT_TRUE(swept(dir.str("out")));
      if (got == "done") continue;  // no rename at that step
      ++failed;
      EXPECT_NE(got.find(std::strerror(EIO)), std::string::npos) << got;
      EXPECT_EQ(files_under(model), kBefore);
      EXPECT_EQ(beside(), std::vector<std::string>{});
    }
    EXPECT_GE(failed, 2);
  }
}

TEST_F(UnpackKillTest, AReadOnlyFolderOfTheUserStaysWhereItIsWithoutPrivileges) {
  // Moving a folder to another parent needs write permission on it: the
  // user's folders are never moved, so one they keep read-only stays.
  for (const fs::perms mode : {fs::perms(0555), fs::perms(0500)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    make_model_folder();
    fs::permissions(model + "/keep", mode);
    const test_child::ChildResult r = test_child::run_forked(
        [&]() -> std::string {
          try {
            orvane::master_test::detail::unpack_into_fresh(payload, model, {"orvane_bb"});
          } catch (const std::exception& e) {
            return e.what();
          }
          return "done";
        },
        60, [] {
          if (!drop_privileges()) ::_exit(3);
        });
    EXPECT_EQ(fs::status(model + "/keep").permissions(), mode);
    fs::permissions(model + "/keep", fs::perms::owner_all);
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "done");
    Files after = bundle_files;
    after.insert(kUser.begin(), kUser.end());
    EXPECT_EQ(files_under(model), after);
    EXPECT_EQ(beside(), std::vector<std::string>{});
  }
}
