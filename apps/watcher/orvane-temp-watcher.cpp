// The watcher of the temporary folders and files of a process and of the
// processes forked from it (common/temp_table.h): started by the process
// when it first holds one (common/temp_folders.cpp), with the process's
// pidfd and its end of their socket as descriptors 3 and 4. It keeps what
// each process tells it, waits for each to end, however it ends, removes
// what that process still held, and ends once every process it watches has
// ended. Not meant to be run by hand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/temp_table.h"

namespace tt = orvane::temp_table;

namespace {

struct Item {
  size_t client;
  uint64_t id;
  int kind;
  int dir;  // the folder it was made in, held since
  tt::Identity made;
  uid_t uid;  // who held it: removed with that user's rights only
  gid_t gid;
  char name[NAME_MAX + 1];
};

struct Client {
  int pidfd;  // -1 once ended and its items removed
  int sock;   // kept while the watcher runs: a process forked from it may still join through it
};

std::vector<Client> clients;
std::vector<Item> items;

void close_fds(const int* fds, int n) {
  for (int i = 0; i < n; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
}

void add_client(int pidfd, int sock) {
  const int on = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  clients.push_back(Client{pidfd, sock});
}

// Removes an item with the rights of the user who held it (a root watcher
// of a process that has since dropped its privileges removes nothing that
// user could not), and closes its folder.
void remove_now(Item& it) {
  const bool as_other = ::geteuid() == 0 && it.uid != 0;
  if (as_other) {
    ::setfsgid(it.gid);
    ::setfsuid(it.uid);
  }
  tt::remove_item(it.dir, it.name, it.kind, it.made);
  if (as_other) {
    ::setfsuid(0);
    ::setfsgid(0);
  }
  ::close(it.dir);
}

// Reads one message of `c`'s socket; false when there is none (or the
// socket is done).
bool read_one(size_t c) {
  tt::Message m;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2) + CMSG_SPACE(sizeof(ucred))];
  iovec iov{&m, sizeof m};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(clients[c].sock, &h, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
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
                     m.magic == tt::kMagic && cred.uid != static_cast<uid_t>(-1);
  if (whole && m.op == tt::kJoin && nfds == 2) {
    add_client(fds[0], fds[1]);
    const char ok = 1;
    ::send(fds[1], &ok, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
  }
  if (whole && m.op == tt::kRelease && nfds == 0) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].client == c && items[i].id == m.id) {
        ::close(items[i].dir);
        items[i] = items.back();
        items.pop_back();
        break;
      }
    }
    return true;
  }
  struct stat st {};
  m.name[NAME_MAX] = '\0';
  if (whole && m.op == tt::kHold && nfds == 1 && clients[c].pidfd >= 0 &&
      tt::removable_name(m.name, m.kind) && ::fstat(fds[0], &st) == 0 && S_ISDIR(st.st_mode)) {
    Item it{c, m.id, m.kind, fds[0], m.made, cred.uid, cred.gid, {}};
    std::memcpy(it.name, m.name, sizeof it.name);
    items.push_back(it);
    return true;
  }
  close_fds(fds, nfds);  // not a message of ours: nothing of it is kept
  return true;
}

void drain(size_t c) {
  while (read_one(c)) {
  }
}

// `c` has ended: what it told before it ended is read, then what it still
// held goes.
void ended(size_t c) {
  drain(c);
  for (size_t i = 0; i < items.size();) {
    if (items[i].client == c) {
      remove_now(items[i]);
      items[i] = items.back();
      items.pop_back();
    } else {
      ++i;
    }
  }
  ::close(clients[c].pidfd);
  clients[c].pidfd = -1;
}

// Forgets the clients that have ended and whose socket is closed (none of
// their items is left), so that a long-lived process forking many workers
// does not grow the watcher's lists.
void forget_done_clients() {
  size_t kept = 0;
  for (size_t c = 0; c < clients.size(); ++c) {
    if (clients[c].pidfd < 0 && clients[c].sock < 0) continue;
    for (Item& it : items) {
      if (it.client == c) it.client = kept;
    }
    clients[kept++] = clients[c];
  }
  clients.resize(kept);
}

bool any_watched() {
  for (const Client& c : clients) {
    if (c.pidfd >= 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char**) {
  struct stat st {};
  int type = 0;
  socklen_t len = sizeof type;
  if (argc != 1 || ::fstat(tt::kWatchedFd, &st) != 0 ||
      ::getsockopt(tt::kSocketFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    std::fputs("orvane-temp-watcher: started by Orvane's libraries only\n", stderr);
    return 2;
  }
  // Outlives nothing: it ends once its processes have, so it keeps through
  // the signals that end them (a terminal's, a supervisor's). Started with
  // every signal blocked.
  ::setsid();
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir("/") != 0) return 1;
  // One descriptor for each folder an item was made in, and two for each
  // process: as many as may be had.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ::fcntl(tt::kWatchedFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(tt::kSocketFd, F_SETFD, FD_CLOEXEC);
  add_client(tt::kWatchedFd, tt::kSocketFd);

  std::vector<pollfd> polled;
  for (;;) {
    if (!any_watched()) {
      // A process forked from one of ours may have sent its Join just now.
      for (size_t c = 0; c < clients.size(); ++c) drain(c);
      if (!any_watched()) break;
    }
    polled.clear();
    for (const Client& c : clients) {
      polled.push_back(pollfd{c.sock, POLLIN, 0});
      polled.push_back(pollfd{c.pidfd, POLLIN, 0});  // -1 once ended: ignored by poll
    }
    const int n = ::poll(polled.data(), polled.size(), -1);
    if (n < 0 && errno != EINTR) return 1;
    if (n <= 0) continue;
    const size_t count = clients.size();  // a Join read below adds to it
    for (size_t c = 0; c < count; ++c) {
      if (polled[2 * c].revents & POLLIN) drain(c);
      if (clients[c].pidfd >= 0 && (polled[2 * c + 1].revents & (POLLIN | POLLHUP | POLLERR))) ended(c);
    }
    // A socket whose every other end is closed stays readable with nothing
    // to read: once drained, nothing more can come through it.
    for (size_t c = 0; c < count; ++c) {
      if (clients[c].sock >= 0 && (polled[2 * c].revents & (POLLHUP | POLLERR))) {
        drain(c);
        ::close(clients[c].sock);
        clients[c].sock = -1;
      }
    }
    forget_done_clients();
  }
  return 0;
}
