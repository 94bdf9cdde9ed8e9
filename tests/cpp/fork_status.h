// A test step run in a forked process, for what ends a process: signals,
// exit statuses.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace test_process {

// The exit status of a forked process running `fn` (1000 + the signal when
// a signal ended it).
inline int status_of(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

}  // namespace test_process
