// The watcher of one process's temporary folders and files: started by the
// process when it first holds one (common/temp_folders.cpp), with the
// process's descriptor and its record (common/temp_table.h) as descriptors
// 3 and 4. It waits for the process to end, however it ends, removes what
// the record still holds, and ends. Not meant to be run by hand.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/temp_table.h"

using orvane::temp_table::Table;

int main(int argc, char**) {
  struct stat st {};
  if (argc != 1 || ::fstat(orvane::temp_table::kTableFd, &st) != 0 ||
      static_cast<size_t>(st.st_size) != sizeof(Table)) {
    std::fputs("orvane-temp-watcher: started by Orvane's libraries only\n", stderr);
    return 2;
  }
  // Detached: the starting process waits for this first process only, and
  // the watcher is nobody's child it would have to wait for.
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  ::setsid();
  // Outlives nothing: it ends once its process has, so it keeps through the
  // signals that end that process (a terminal's, a supervisor's).
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_IGN);
  if (::chdir("/") != 0) return 1;
  void* mem = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, orvane::temp_table::kTableFd, 0);
  ::close(orvane::temp_table::kTableFd);
  if (mem == MAP_FAILED) return 1;
  auto* table = static_cast<Table*>(mem);
  if (table->magic != orvane::temp_table::kMagic || table->version != orvane::temp_table::kVersion) return 1;

  pollfd watched{orvane::temp_table::kWatchedFd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&watched, 1, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return 1;
  }
  orvane::temp_table::remove_held(*table);
  return 0;
}
