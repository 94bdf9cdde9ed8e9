// Loads measured in a forked child, for the benches that load hostile files:
// a file that asks for too much can only end its own child. The child
// reports on a pipe, one line each: "peak <kB> <ms>" for the measured load,
// "ms <ms>" for each timed one, "refused <kind>" for the typed error the
// loads ended with, "memory" when the address-space limit refused an
// allocation. The parent stops a child whose next line does not come within
// `load_seconds`.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// What the loads of one file gave.
struct Outcome {
  double size_mb = 0;
  long peak_kb = -1;
  std::vector<double> ms;
  std::string refused;  // the kind of the typed error the loads ended with, if any
  std::string over;     // why the loads did not finish, if they did not
  double ms_per_mb() const {
    std::vector<double> t = ms;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2] / size_mb;
  }
  double peak_per_mb() const { return peak_kb / 1000.0 / size_mb; }
};

// The resident size of process `pid` in kB, -1 when unreadable.
inline long resident_kb_of(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = -1;
  statm >> size >> resident;
  return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `child(fd)` (which never returns) in a forked child and gathers what
// it reports; `runs` timed loads are expected. `program` names the bench in
// its messages; `address_space_gb` is the child's limit, named when it hit it.
inline Outcome loads_in_child(const char* program, const std::function<void(int fd)>& child, int runs,
                              int load_seconds, long address_space_gb) {
  Outcome out;
  int fds[2];
  if (::pipe(fds) != 0) {
    std::fprintf(stderr, "%s: pipe: %s\n", program, std::strerror(errno));
    std::exit(2);
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "%s: fork: %s\n", program, std::strerror(errno));
    std::exit(2);
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    _exit(0);
  }
  ::close(fds[1]);
  std::string pending;
  bool killed = false;
  long resident_kb = -1;
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    // Each load has load_seconds from the end of the one before.
    if (::poll(&p, 1, load_seconds * 1000) == 0) {
      resident_kb = resident_kb_of(pid);
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    char buf[512];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    pending.append(buf, static_cast<size_t>(got));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      const std::string line = pending.substr(0, eol);
      double ms = 0;
      long kb = 0;
      char kind[64] = "";
      if (std::sscanf(line.c_str(), "peak %ld %lf", &kb, &ms) == 2) {
        out.peak_kb = kb;
      } else if (std::sscanf(line.c_str(), "ms %lf", &ms) == 1) {
        out.ms.push_back(ms);
      } else if (std::sscanf(line.c_str(), "refused %63s", kind) == 1) {
        out.refused = kind;
      } else if (line == "memory") {
        out.over = "over limit: memory (" + std::to_string(address_space_gb) + " GB)";
      }
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (killed) {
    out.over = "over limit: time (" + std::to_string(load_seconds) + " s a load; " +
               std::to_string(resident_kb / 1000) + " MB resident when stopped)";
  } else if (WIFSIGNALED(status)) {
    out.over = std::string("crashed: ") + strsignal(WTERMSIG(status));
  } else if (out.over.empty() && static_cast<int>(out.ms.size()) < runs) {
    out.over = "stopped: exit status " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

}  // namespace bench
