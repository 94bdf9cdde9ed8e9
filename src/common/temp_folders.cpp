#include "common/temp_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "common/install_dirs.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/temp_table.h"

extern char** environ;

namespace fs = std::filesystem;

namespace orvane::temp_folders {

namespace {

namespace tt = temp_table;

// ---- what this process holds ----
//
// Read without locks, by a signal handler as well: each slot's state is
// atomic, and a slot's fields are written while it is Filling and never
// change while it is Held. Slots come in chunks that are never freed, so
// there is no limit and a reader never meets freed memory. A forked child
// sees its parent's record until it holds something of its own, which gets
// it a fresh record (its parent's items stay the parent's).

enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2, kRemoving = 3 };
static_assert(std::atomic<int>::is_always_lock_free);

struct Slot {
  std::atomic<int> state{kFree};
  int kind = tt::kFolder;
  int dir = -1;  // the folder it was made in
  std::atomic<int> id{0};
  tt::Identity made;
  // Absolute; its last part is the name in `dir`. Made with the slot's first
  // item and kept: a reader that meets the slot as it changes hands reads a
  // name that does not match, never freed memory.
  char* path = nullptr;
  const char* name = nullptr;
};

constexpr int kChunkSlots = 32;

struct Chunk {
  Slot slots[kChunkSlots];
  std::atomic<Chunk*> next{nullptr};
};

struct Record {
  pid_t owner = 0;
  Chunk first;
};

std::atomic<Record*> g_record{nullptr};
// Handles are numbered across forks: a child's own numbers follow those its
// parent had given out, so a handle the child inherited never names one of
// its own items.
std::atomic<int> g_next_id{1};

// This process's record, or nullptr when it has none yet.
Record* mine() {
  Record* r = g_record.load(std::memory_order_acquire);
  return r != nullptr && r->owner == ::getpid() ? r : nullptr;
}

Record* own_record() {
  const pid_t self = ::getpid();
  for (;;) {
    Record* r = g_record.load(std::memory_order_acquire);
    if (r != nullptr && r->owner == self) return r;
    auto* made = new Record;
    made->owner = self;
    if (g_record.compare_exchange_strong(r, made)) return made;
    delete made;  // another thread of ours made it first
  }
}

template <typename Fn>
void for_each_slot(Record& r, Fn fn) {
  for (Chunk* c = &r.first; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (Slot& s : c->slots) fn(s);
  }
}

// A Free slot of `r`, now Filling (a new chunk when every slot is taken).
Slot& take_slot(Record& r) {
  for (;;) {
    Chunk* c = &r.first;
    for (;;) {
      for (Slot& s : c->slots) {
        int expected = kFree;
        if (s.state.load(std::memory_order_relaxed) == kFree && s.state.compare_exchange_strong(expected, kFilling)) {
          return s;
        }
      }
      Chunk* next = c->next.load(std::memory_order_acquire);
      if (next == nullptr) break;
      c = next;
    }
    auto* added = new Chunk;
    Chunk* none = nullptr;
    if (!c->next.compare_exchange_strong(none, added)) delete added;  // another thread added one: look again
  }
}

// ---- the watcher ----

// The watcher program, found once when the library is loaded: a forked
// child must not look for it (that takes the loader's lock, which another
// thread of the parent may have held at the fork).
char g_program[PATH_MAX] = {};

const bool g_program_found = [] {
  try {
    const std::string p = paths::join(install_dirs::program_dir(), "orvane-temp-watcher");
    if (p.size() < sizeof g_program) std::memcpy(g_program, p.c_str(), p.size() + 1);
  } catch (...) {
  }
  return g_program[0] != '\0';
}();

// The process's end of the socket to its watcher, once known.
// Lost: its descriptor no longer is its socket.
enum LinkState : int { kStarting = 0, kReady = 1, kNone = 2, kLost = 3 };

struct Link {
  pid_t owner = 0;
  std::atomic<int> state{kStarting};
  int sock = -1;
  uint64_t dev = 0, ino = 0;  // of the socket: a child checks that the descriptor it inherited still is it
};

std::atomic<Link*> g_link{nullptr};

// Whether the link's descriptor still is its socket. A program may close
// every descriptor it did not open itself (a daemon does, after its fork)
// and open others, which take the freed numbers: nothing of ours may go to
// a socket of theirs.
bool still_linked(const Link& l) {
  struct stat st {};
  return ::fstat(l.sock, &st) == 0 && static_cast<uint64_t>(st.st_dev) == l.dev &&
         static_cast<uint64_t>(st.st_ino) == l.ino;
}

int pidfd_of_self() { return static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)); }

// Sends `m` with up to two descriptors; false when it could not go (no
// watcher any more, or one that has stopped reading for seconds).
bool send_message(int sock, const tt::Message& m, const int* fds, int nfds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
  iovec iov{const_cast<tt::Message*>(&m), sizeof m};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  if (nfds > 0) {
    h.msg_control = control;
    h.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr* cm = CMSG_FIRSTHDR(&h);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * nfds);
  }
  for (int tries = 0; tries < 20; ++tries) {
    if (::sendmsg(sock, &h, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd p{sock, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return false;
}

// Moves `fd` above the watcher's own descriptor numbers (so that putting
// one in place does not close another), keeping it close-on-exec.
int above_watcher_fds(int fd) {
  if (fd < 0 || fd > tt::kSocketFd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, tt::kSocketFd + 1);
  ::close(fd);
  return moved;
}

// Whether what this process leaves behind when it ends comes back to itself:
// PID 1 of a PID namespace, or a child subreaper (a container's main program
// started without an init, a supervisor, a test harness). A watcher program
// would then be its child, which its wait for every child would wait for,
// and a zombie of it once done.
bool reaps_own_orphans() {
  int subreaper = 0;
  return ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0);
}

void* watch_on_thread(void* arg) {
  const auto* fds = static_cast<const int*>(arg);
  const int pidfd = fds[0], sock = fds[1];
  delete[] fds;
  tt::watch(pidfd, sock);
  return nullptr;
}

// The watcher as a thread of this process, every signal blocked on it: it
// serves the processes forked from this one (which join it as they would
// join a watcher program), and ends with this process, whose own items go
// with its exit handlers.
bool start_watcher_thread(int pidfd, int theirs) {
  auto* fds = new (std::nothrow) int[2]{pidfd, theirs};
  if (fds == nullptr) return false;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attr, watch_on_thread, fds) == 0;
  ::pthread_attr_destroy(&attr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) delete[] fds;
  return started;
}

// Starts the watcher program with the process's pidfd and the socket's
// other end: a program of its own (what it has of our memory is nothing), in
// a session of its own so that a terminal's or a process group's signals do
// not end it first, detached at once (it forks and its first process ends)
// so that it is nobody's child of ours to wait for.
bool start_watcher_program(int pidfd, int theirs) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_adddup2(&actions, pidfd, tt::kWatchedFd);
  posix_spawn_file_actions_adddup2(&actions, theirs, tt::kSocketFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, tt::kSocketFd + 1);
  char name[] = "orvane-temp-watcher";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, g_program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Its first process ends at once. No lock is held meanwhile: a fork from
  // another thread leaves a child that starts its own.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Starts the watcher of this process: a program of its own, or, where its
// orphans would come back to this process, a thread (see
// reaps_own_orphans()). Returns our end of the socket, or -1 without a
// watcher (the program not found, a kernel without process descriptors, no
// process, thread or descriptor left): a process ended outright then leaves
// what it held.
int start_watcher() {
  const bool on_thread = reaps_own_orphans();
  if (!on_thread && !g_program_found) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const int pidfd = above_watcher_fds(pidfd_of_self());
  const int theirs = above_watcher_fds(pair[1]);
  const int on = 1;
  bool ok = pidfd >= 0 && theirs >= 0 && ::setsockopt(theirs, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
  if (ok && on_thread) {
    ok = start_watcher_thread(pidfd, theirs);
    if (ok) return pair[0];  // the thread keeps both descriptors
  } else if (ok) {
    ok = start_watcher_program(pidfd, theirs);
  }
  if (pidfd >= 0) ::close(pidfd);
  if (theirs >= 0) ::close(theirs);
  if (!ok) {
    ::close(pair[0]);
    return -1;
  }
  return pair[0];
}

// Joins the watcher of the process we were forked from, through the socket
// we inherited from it: a new socket of our own and our pidfd go to it, and
// it answers once it watches us. -1 when it cannot (the descriptor closed or
// reused since, the watcher gone or ending, no answer within seconds).
int join(const Link& via) {
  struct stat st {};
  if (::fstat(via.sock, &st) != 0 || static_cast<uint64_t>(st.st_dev) != via.dev ||
      static_cast<uint64_t>(st.st_ino) != via.ino) {
    return -1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const int pidfd = pidfd_of_self();
  const int on = 1;
  tt::Message m;
  m.op = tt::kJoin;
  const int fds[2] = {pidfd, pair[1]};
  const bool sent = pidfd >= 0 && ::setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
                    send_message(via.sock, m, fds, 2);
  if (pidfd >= 0) ::close(pidfd);
  ::close(pair[1]);  // the watcher's copy is in flight: if it ends first, we read the end at once
  char answer = 0;
  if (sent) {
    pollfd p{pair[0], POLLIN, 0};
    for (int waited = 0; waited < 100 && answer == 0; ++waited) {
      const int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (::recv(pair[0], &answer, 1, MSG_DONTWAIT) != 1) break;
    }
  }
  if (answer != 1) {
    ::close(pair[0]);
    return -1;
  }
  return pair[0];
}

// This process's link to its watcher, made on first use. Another thread of
// ours that comes while it is being made waits for it; a fork meanwhile
// leaves the child a link that is not its own, so it makes its own. A link
// whose descriptor was closed is made anew (with a watcher of its own: the
// first one keeps what it was told, and still removes it at our end).
Link* own_link() {
  const pid_t self = ::getpid();
  for (;;) {
    Link* l = g_link.load(std::memory_order_acquire);
    if (l != nullptr && l->owner == self) {
      while (l->state.load(std::memory_order_acquire) == kStarting) {
        timespec t{0, 200000};
        ::nanosleep(&t, nullptr);
      }
      int ready = kReady;
      if (ready == l->state.load(std::memory_order_acquire) && !still_linked(*l)) {
        l->state.compare_exchange_strong(ready, kLost);
      }
      if (l->state.load(std::memory_order_acquire) != kLost) return l;
    }
    auto* made = new Link;
    made->owner = self;
    if (!g_link.compare_exchange_strong(l, made)) {
      delete made;
      continue;
    }
    int sock = -1;
    if (l != nullptr && l->state.load(std::memory_order_acquire) == kReady) sock = join(*l);
    if (sock < 0) sock = start_watcher();
    struct stat st {};
    if (sock >= 0 && ::fstat(sock, &st) == 0) {
      made->dev = st.st_dev;
      made->ino = st.st_ino;
      made->sock = sock;
    } else if (sock >= 0) {
      ::close(sock);
    }
    made->state.store(made->sock >= 0 ? kReady : kNone, std::memory_order_release);
    return made;
  }
}

void tell(const Slot& s, uint32_t op) {
  Link* l = g_link.load(std::memory_order_acquire);
  if (l == nullptr || l->owner != ::getpid() || l->state.load(std::memory_order_acquire) != kReady) return;
  if (!still_linked(*l)) {
    int ready = kReady;
    l->state.compare_exchange_strong(ready, kLost);
    return;
  }
  tt::Message m;
  m.op = op;
  m.id = static_cast<uint64_t>(s.id);
  m.kind = s.kind;
  m.made = s.made;
  std::strncpy(m.name, s.name, NAME_MAX);
  // A watcher gone, or stopped for seconds: the items held from now on are
  // removed on the ordinary path only, and no later item waits for it.
  if (!send_message(l->sock, m, &s.dir, op == tt::kHold ? 1 : 0)) l->state.store(kNone, std::memory_order_release);
}

// Holds the item named `absolute` in `dir` (whose descriptor the slot takes
// over); its handle.
int hold(const std::string& absolute, int dir, int kind, const tt::Identity& made) {
  Record* r = own_record();
  own_link();
  Slot& s = take_slot(*r);
  if (s.path == nullptr) s.path = new char[PATH_MAX]();
  s.kind = kind;
  s.dir = dir;
  s.made = made;
  std::memcpy(s.path, absolute.c_str(), absolute.size() + 1);
  s.name = std::strrchr(s.path, '/') + 1;
  int id = g_next_id.fetch_add(1) & 0x7fffffff;  // numbers come round again only after two billion
  if (id == 0) id = g_next_id.fetch_add(1);
  s.id.store(id);
  s.state.store(kHeld, std::memory_order_release);
  tell(s, tt::kHold);
  return id;
}

// Forgets the Held slot `s` (its id still `id`) once what it names is gone;
// true when it did.
bool release_slot(Slot& s, int id) {
  int expected = kHeld;
  if (s.id != id || !s.state.compare_exchange_strong(expected, kFilling)) return false;
  if (tt::still_there(s.dir, s.name, s.made) != 0 || s.id != id) {
    s.state.store(kHeld, std::memory_order_release);
    return false;
  }
  tell(s, tt::kRelease);
  ::close(s.dir);
  s.dir = -1;
  s.state.store(kFree, std::memory_order_release);
  return true;
}

bool held(const Slot& s) { return s.state.load(std::memory_order_acquire) == kHeld; }

void release_by_id(int id) {
  Record* r = mine();
  if (id <= 0 || r == nullptr) return;
  for_each_slot(*r, [&](Slot& s) {
    if (held(s) && s.id == id) release_slot(s, id);
  });
}

// Removes what the Held slot names, and forgets it once it is gone.
void remove_slot(Slot& s) {
  const int id = s.id;
  tt::remove_item(s.dir, s.name, s.kind, s.made);
  release_slot(s, id);
}

// `path` made absolute without resolving anything in it: the watcher and the
// signal handler work from other folders, and the process may change folder.
std::string absolute(const std::string& path) {
  return path.starts_with('/') ? path : paths::join(paths::getcwd(), path);
}

int hold_path(const std::string& path, int kind) {
  std::string abs;
  try {
    abs = absolute(path);
  } catch (const std::exception&) {
    return -1;
  }
  const size_t slash = abs.rfind('/');
  const std::string name = abs.substr(slash + 1);
  if (name.empty() || name.size() > NAME_MAX || abs.size() >= PATH_MAX) return -1;
  const std::string folder = slash == 0 ? "/" : abs.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat st {};
  tt::Identity made;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      (kind == tt::kFolder) != static_cast<bool>(S_ISDIR(st.st_mode)) || !tt::identify(dir, name.c_str(), made)) {
    ::close(dir);
    return -1;
  }
  try {
    return hold(abs, dir, kind, made);
  } catch (const std::bad_alloc&) {
    ::close(dir);
    return -1;
  }
}

std::atomic<uint64_t> g_made{0};

// Six letters or digits, as mkdtemp() uses.
std::string random_part() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  uint64_t x = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 20) ^
               (static_cast<uint64_t>(::getpid()) << 40) ^ (g_made.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
  // splitmix64
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  std::string out(6, 'a');
  for (char& c : out) {
    c = kLetters[x % 62];
    x /= 62;
  }
  return out;
}

// Registered as the library loads (not on first use, where a fork from
// another thread could meet the registration half done).
const bool g_at_exit = [] {
  std::atexit([] { remove_all(); });
  return true;
}();

}  // namespace

std::string make(const std::string& prefix) {
  std::string folder = fs::temp_directory_path().string();
  if (!folder.starts_with('/')) folder = paths::abspath(folder);
  prepare();
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw_os_error(errno, paths::join(folder, prefix + "XXXXXX"));
  std::string name;
  for (int tries = 0;; ++tries) {
    name = prefix + random_part();
    if (::mkdirat(dir, name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || tries >= 1000) {
      const int err = errno;
      ::close(dir);
      throw_os_error(err, paths::join(folder, prefix + "XXXXXX"));
    }
  }
  const std::string path = paths::join(folder, name);
  tt::Identity made;
  if (path.size() >= PATH_MAX || !tt::identify(dir, name.c_str(), made)) {
    const int err = path.size() >= PATH_MAX ? ENAMETOOLONG : errno;
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    ::close(dir);
    throw_os_error(err, path);
  }
  try {
    hold(path, dir, tt::kFolder, made);
  } catch (...) {
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    ::close(dir);
    throw;
  }
  return path;
}

void remove(const std::string& path) {
  Record* r = mine();
  if (r == nullptr) return;
  for_each_slot(*r, [&](Slot& s) {
    if (held(s) && s.kind == tt::kFolder && s.path != nullptr && path == s.path) remove_slot(s);
  });
}

void remove_all() {
  Record* r = mine();
  if (r == nullptr) return;
  for_each_slot(*r, [&](Slot& s) {
    if (held(s) && s.kind == tt::kFolder) remove_slot(s);
  });
}

void remove_all_from_signal_handler() noexcept {
  Record* r = g_record.load(std::memory_order_acquire);
  if (r == nullptr || r->owner != ::getpid()) return;
  for (Chunk* c = &r->first; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (Slot& s : c->slots) {
      int state = kHeld;
      // Filling: its fields may be partial. What stays is the watcher's.
      if (!s.state.compare_exchange_strong(state, kRemoving)) continue;
      tt::remove_item(s.dir, s.name, s.kind, s.made);
    }
  }
}

void prepare() {
  own_record();
  own_link();
}

int hold_file(const std::string& path) { return hold_path(path, tt::kFile); }
void release_file(int held) { release_by_id(held); }
int hold_folder(const std::string& path) { return hold_path(path, tt::kFolder); }
void release_folder(int held) { release_by_id(held); }

}  // namespace orvane::temp_folders
