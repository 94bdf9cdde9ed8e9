#include "common/temp_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvane::temp_table {

namespace {

bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_of_n(const char* s, size_t n, bool (*pred)(char)) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (!pred(s[i])) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

// `name` is `prefix`, six random letters or digits, then `suffix`.
bool random_after(const char* name, size_t len, const char* prefix, const char* suffix) noexcept {
  const size_t p = std::strlen(prefix), s = std::strlen(suffix);
  return len == p + 6 + s && std::strncmp(name, prefix, p) == 0 && all_of_n(name + p, 6, is_alnum) &&
         std::strcmp(name + p + 6, suffix) == 0;
}

// `name` ends in "<mark><digits>" (with something before), and returns
// where the mark starts, or nullptr.
const char* ends_in_number(const char* name, size_t len, char mark) noexcept {
  size_t i = len;
  while (i > 0 && is_digit(name[i - 1])) --i;
  if (i == len || i < 2 || name[i - 1] != mark) return nullptr;
  return name + i - 1;
}

// The first `len` bytes of `name` end in `tail`, with something before.
bool ends_with(const char* name, size_t len, const char* tail) noexcept {
  const size_t t = std::strlen(tail);
  return len > t && std::memcmp(name + len - t, tail, t) == 0;
}

// Empties the open folder `dir` and closes it, using only async-signal-safe
// calls; links are removed, never followed. Two passes: the first may skip
// entries that a directory read misses while entries go.
void empty_folder(int dir, int depth) noexcept {
  alignas(struct dirent64) char buf[1024];
  for (int pass = 0; pass < 2; ++pass) {
    if (::lseek(dir, 0, SEEK_SET) != 0) break;
    for (;;) {
      const ssize_t n = ::getdents64(dir, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool is_dir = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
          ::unlinkat(dir, name, 0);
          continue;
        }
        if (depth > 0) {
          const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) empty_folder(sub, depth - 1);
        }
        ::unlinkat(dir, name, AT_REMOVEDIR);
      }
    }
  }
  ::close(dir);
}

Identity of(const struct statx& st) noexcept {
  Identity id;
  id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.ino = st.stx_ino;
  if (st.stx_mask & STATX_BTIME) {
    id.has_born = 1;
    id.born_sec = st.stx_btime.tv_sec;
    id.born_nsec = st.stx_btime.tv_nsec;
  }
  return id;
}

bool same(const Identity& a, const Identity& b) noexcept {
  if (a.dev != b.dev || a.ino != b.ino) return false;
  return !(a.has_born && b.has_born) || (a.born_sec == b.born_sec && a.born_nsec == b.born_nsec);
}

}  // namespace

bool identify(int dir, const char* name, Identity& out) noexcept {
  struct statx st {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &st) != 0) return false;
  out = of(st);
  return true;
}

int still_there(int dir, const char* name, const Identity& made) noexcept {
  Identity now;
  if (!identify(dir, name, now)) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  return same(now, made) ? 1 : 0;
}

bool removable_name(const char* name, int kind) noexcept {
  const size_t len = ::strnlen(name, NAME_MAX + 1);
  if (len == 0 || len > NAME_MAX || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    return false;
  }
  if (kind == kFolder) {
    if (random_after(name, len, "orvane_model_", "") || random_after(name, len, "orvane_base_", "")) return true;
    // <name>.partial-<pid>-<n>
    const char* dash = ends_in_number(name, len, '-');
    if (dash == nullptr) return false;
    const size_t before = static_cast<size_t>(dash - name);
    const char* pid_dash = ends_in_number(name, before, '-');
    return pid_dash != nullptr && ends_with(name, static_cast<size_t>(pid_dash - name), ".partial");
  }
  if (kind != kFile) return false;
  if (random_after(name, len, "orvane_cfg_", ".json")) return true;
  if (ends_with(name, len, ".partial")) return true;
  if (const char* dot = ends_in_number(name, len, '.'); dot != nullptr) {
    return ends_with(name, static_cast<size_t>(dot - name), ".partial");
  }
  // <name>.<word>-XXXXXX
  if (len < 9 || name[len - 7] != '-' || !all_of_n(name + len - 6, 6, is_alnum)) return false;
  size_t i = len - 7;
  while (i > 0 && is_lower(name[i - 1])) --i;
  return i < len - 7 && i >= 1 && name[i - 1] == '.';
}

bool remove_item(int dir, const char* name, int kind, const Identity& made) noexcept {
  if (dir < 0) return false;
  const int there = still_there(dir, name, made);
  if (there <= 0) return there == 0;
  if (kind == kFile) {
    ::unlinkat(dir, name, 0);
  } else {
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Identity opened;
      // The very folder, not one put in its place since it was looked at.
      if (identify(fd, "", opened) && same(opened, made)) {
        empty_folder(fd, 32);
        ::unlinkat(dir, name, AT_REMOVEDIR);
      } else {
        ::close(fd);
      }
    }
  }
  return still_there(dir, name, made) == 0;
}

namespace {

// What one watcher keeps: the processes it watches and the items they hold.
class Watch {
 public:
  Watch(int pidfd, int sock) { add_client(pidfd, sock); }

  void run() {
    std::vector<pollfd> polled;
    for (;;) {
      if (!any_watched()) {
        // A process forked from one of ours may have sent its Join just now.
        for (size_t c = 0; c < clients_.size(); ++c) drain(c);
        if (!any_watched()) break;
      }
      polled.clear();
      for (const Client& c : clients_) {
        polled.push_back(pollfd{c.sock, POLLIN, 0});
        polled.push_back(pollfd{c.pidfd, POLLIN, 0});  // -1 once ended: ignored by poll
      }
      const int n = ::poll(polled.data(), polled.size(), -1);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      const size_t count = clients_.size();  // a Join read below adds to it
      for (size_t c = 0; c < count; ++c) {
        if (polled[2 * c].revents & POLLIN) drain(c);
        if (clients_[c].pidfd >= 0 && (polled[2 * c + 1].revents & (POLLIN | POLLHUP | POLLERR))) ended(c);
      }
      // A socket whose every other end is closed stays readable with nothing
      // to read: once drained, nothing more can come through it.
      for (size_t c = 0; c < count; ++c) {
        if (clients_[c].sock >= 0 && (polled[2 * c].revents & (POLLHUP | POLLERR))) {
          drain(c);
          ::close(clients_[c].sock);
          clients_[c].sock = -1;
        }
      }
      forget_done_clients();
    }
  }

 private:
  struct Item {
    size_t client;
    uint64_t id;
    int kind;
    int dir;  // the folder it was made in, held since
    Identity made;
    uid_t uid;  // who held it: removed with that user's rights only
    gid_t gid;
    char name[NAME_MAX + 1];
  };

  struct Client {
    int pidfd;  // -1 once ended and its items removed
    int sock;   // kept while open: a process forked from it may still join through it
  };

  std::vector<Client> clients_;
  std::vector<Item> items_;

  void add_client(int pidfd, int sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    clients_.push_back(Client{pidfd, sock});
  }

  // Removes an item with the rights of the user who held it (a root watcher
  // of a process that has since dropped its privileges removes nothing that
  // user could not), and closes its folder.
  static void remove_now(Item& it) {
    const bool as_other = ::geteuid() == 0 && it.uid != 0;
    if (as_other) {
      ::setfsgid(it.gid);
      ::setfsuid(it.uid);
    }
    remove_item(it.dir, it.name, it.kind, it.made);
    if (as_other) {
      ::setfsuid(0);
      ::setfsgid(0);
    }
    ::close(it.dir);
  }

  // Reads one message of client `c`'s socket; false when there is none.
  bool read_one(size_t c) {
    Message m;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2) + CMSG_SPACE(sizeof(ucred))];
    iovec iov{&m, sizeof m};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(clients_[c].sock, &h, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) return n < 0 && errno == EINTR;
    int fds[2] = {-1, -1};
    int nfds = 0;
    ucred cred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level != SOL_SOCKET) continue;
      if (cm->cmsg_type == SCM_RIGHTS) {
        const int got = static_cast<int>((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < got; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
          if (nfds < 2) fds[nfds++] = fd;
          else ::close(fd);
        }
      } else if (cm->cmsg_type == SCM_CREDENTIALS) {
        std::memcpy(&cred, CMSG_DATA(cm), sizeof cred);
      }
    }
    const bool whole = static_cast<size_t>(n) == sizeof m && !(h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
                       m.magic == kMagic && cred.uid != static_cast<uid_t>(-1);
    if (whole && m.op == kJoin && nfds == 2) {
      add_client(fds[0], fds[1]);
      const char ok = 1;
      ::send(fds[1], &ok, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      return true;
    }
    if (whole && m.op == kRelease && nfds == 0) {
      for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].client == c && items_[i].id == m.id) {
          ::close(items_[i].dir);
          items_[i] = items_.back();
          items_.pop_back();
          break;
        }
      }
      return true;
    }
    struct stat st {};
    m.name[NAME_MAX] = '\0';
    if (whole && m.op == kHold && nfds == 1 && clients_[c].pidfd >= 0 && removable_name(m.name, m.kind) &&
        ::fstat(fds[0], &st) == 0 && S_ISDIR(st.st_mode)) {
      Item it{c, m.id, m.kind, fds[0], m.made, cred.uid, cred.gid, {}};
      std::memcpy(it.name, m.name, sizeof it.name);
      items_.push_back(it);
      return true;
    }
    for (int i = 0; i < nfds; ++i) ::close(fds[i]);  // not a message of ours: nothing of it is kept
    return true;
  }

  void drain(size_t c) {
    while (read_one(c)) {
    }
  }

  // Client `c` has ended: what it told before it ended is read, then what it
  // still held goes.
  void ended(size_t c) {
    drain(c);
    for (size_t i = 0; i < items_.size();) {
      if (items_[i].client == c) {
        remove_now(items_[i]);
        items_[i] = items_.back();
        items_.pop_back();
      } else {
        ++i;
      }
    }
    ::close(clients_[c].pidfd);
    clients_[c].pidfd = -1;
  }

  // Forgets the clients that have ended and whose socket is closed (none of
  // their items is left), so that a long-lived process forking many workers
  // does not grow the lists.
  void forget_done_clients() {
    size_t kept = 0;
    for (size_t c = 0; c < clients_.size(); ++c) {
      if (clients_[c].pidfd < 0 && clients_[c].sock < 0) continue;
      for (Item& it : items_) {
        if (it.client == c) it.client = kept;
      }
      clients_[kept++] = clients_[c];
    }
    clients_.resize(kept);
  }

  bool any_watched() const {
    for (const Client& c : clients_) {
      if (c.pidfd >= 0) return true;
    }
    return false;
  }
};

}  // namespace

void watch(int pidfd, int sock) { Watch(pidfd, sock).run(); }

}  // namespace orvane::temp_table
