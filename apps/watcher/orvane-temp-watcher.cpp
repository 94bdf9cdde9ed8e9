// The watcher of the temporary folders and files of a process and of the
// processes forked from it (common/temp_table.h): started by the process
// when it first holds one (common/temp_folders.cpp), with the process's
// pidfd and its end of their socket as descriptors 3 and 4. It keeps what
// each process tells it, waits for each to end, however it ends, removes
// what that process still held, and ends once every process it watches has
// ended. Not meant to be run by hand.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "common/temp_table.h"

namespace tt = orvane::temp_table;

int main(int argc, char**) {
  struct stat st {};
  int type = 0;
  socklen_t len = sizeof type;
  if (argc != 1 || ::fstat(tt::kWatchedFd, &st) != 0 ||
      ::getsockopt(tt::kSocketFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    std::fputs("orvane-temp-watcher: started by Orvane's libraries only\n", stderr);
    return 2;
  }
  // Detached: the starting process waits for this first process only, and
  // the watcher is nobody's child it would have to wait for.
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  // Outlives nothing: it ends once its processes have, so it keeps through
  // the signals that end them (a terminal's, a supervisor's).
  ::setsid();
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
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
  tt::watch(tt::kWatchedFd, tt::kSocketFd);
  return 0;
}
