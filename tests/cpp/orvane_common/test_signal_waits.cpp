// The first SIGINT or SIGTERM of a native program ends a system call that
// waits (the handlers restart none): an open of a FIFO that has no writer,
// a read of a pipe that stays empty, a write into a pipe that stays full.
// The program's wait ends with the host's interrupt, once, and the signal
// does not end the process by itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "temp_dir.h"

namespace {

// What the kernel says the process waits in ("wait_for_partner" for the
// open of a FIFO, "pipe_read" and "pipe_write" for a pipe).
std::string wchan(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
  std::string s;
  std::getline(f, s);
  return s;
}

struct Wait {
  const char* what;
  const char* wchan;
  std::function<void(const TempDir&)> wait;  // in the child, after the handlers are installed
};

}  // namespace

TEST(SignalWaits, TheFirstSignalEndsAWaitingCall) {
  const Wait waits[] = {
      {"the open of a FIFO without a writer", "wait_for_partner",
       [](const TempDir& t) { orvane::files::read_small_file(t.str("fifo"), 1024); }},
      {"a read of a pipe that stays empty", "pipe_read",
       [](const TempDir&) {
         int p[2];
         if (::pipe(p) != 0) ::_exit(3);
         orvane::files::read_small_file("/proc/self/fd/" + std::to_string(p[0]), 1024);
       }},
      {"a write into a full pipe", "pipe_write",
       [](const TempDir&) {
         int p[2];
         if (::pipe(p) != 0) ::_exit(3);
         orvane::files::write_all(p[1], std::string(1 << 20, 'x'), "pipe");
       }},
  };
  for (const int sig : {SIGINT, SIGTERM}) {
    for (const Wait& w : waits) {
      SCOPED_TRACE(std::string(w.what) + ", signal " + std::to_string(sig));
      TempDir t;
      ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        orvane::install_signal_interrupts();
        try {
          w.wait(t);
        } catch (const orvane::HostInterrupt&) {
          ::_exit(orvane::received_signal() == sig ? 42 : 4);
        } catch (...) {
          ::_exit(5);
        }
        ::_exit(6);
      }
      // Signalled once it waits in the call (a guard, not a measure: a
      // child that never gets there fails the test).
      bool waiting = false;
      for (int i = 0; i < 6000 && !waiting; ++i) {
        waiting = wchan(child).find(w.wchan) != std::string::npos;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(waiting) << wchan(child);
      ::kill(child, sig);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 6000 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
      }
      EXPECT_TRUE(ended) << "still waiting after the first signal";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
    }
  }
}
