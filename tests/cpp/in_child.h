// A step run in a forked child that an alarm and an address-space limit
// bound: a read that waits for ever, or grows without bound, ends the child
// and not the whole test run.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <functional>
#include <string>

namespace test_child {

// What `fn` returns, run in a forked child that `set_up` prepares first
// (limits, signals) and that may take at most `seconds`; the signal that
// ended the child, 0 when it ended by itself. An exception escaping `fn`
// gives "<exception: what>".
struct ChildResult {
  std::string out;
  int signal = 0;
};
inline ChildResult run_forked(const std::function<std::string()>& fn, unsigned seconds,
                              const std::function<void()>& set_up = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {"<no pipe>", 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(seconds);
    if (set_up) set_up();
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("<exception: ") + e.what() + ">";
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

// What `fn` returns, run in a child that may take at most `seconds` and grow
// its address space by at most 1 GiB. A child ended by a signal gives
// "<killed by signal N>" (SIGALRM, 14, for one that waited), an exception
// escaping `fn` "<exception: what>".
inline std::string in_child(const std::function<std::string()>& fn, unsigned seconds = 5) {
  const ChildResult r = run_forked(fn, seconds, [] {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
  });
  if (r.signal != 0) return "<killed by signal " + std::to_string(r.signal) + ">";
  return r.out;
}

}  // namespace test_child
