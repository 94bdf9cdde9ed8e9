#include "common/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "common/errors.h"
#include "common/temp_folders.h"

namespace orvane {

namespace {

std::mutex& check_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const InterruptCheck>& installed() {
  static std::shared_ptr<const InterruptCheck> check;
  return check;
}

// The first SIGINT/SIGTERM received, or 0. Lock-free, so the handler may
// touch it from any thread.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int sig) {
  int none = 0;
  if (g_signal.compare_exchange_strong(none, sig)) return;  // acted on at the next check
  // A second one ends the process at once, as the default action does, but
  // leaves no temporary folder behind.
  temp_folders::remove_all_from_signal_handler();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// What the interrupt carries when something outside the program's main
// looks at it: the signal, as the text the host shows for Ctrl-C.
struct SignalInterrupt : std::exception {
  const char* what() const noexcept override { return "KeyboardInterrupt"; }
};

}  // namespace

void set_interrupt_check(InterruptCheck check) {
  std::shared_ptr<const InterruptCheck> next;
  if (check) next = std::make_shared<const InterruptCheck>(std::move(check));
  std::lock_guard<std::mutex> lock(check_mutex());
  installed() = std::move(next);
}

void check_interrupt() {
  std::shared_ptr<const InterruptCheck> check;
  {
    std::lock_guard<std::mutex> lock(check_mutex());
    check = installed();
  }
  if (check) (*check)();
}

void install_signal_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  // No SA_RESTART: a call that waits (an open of a FIFO, a read of a pipe)
  // returns EINTR, and its loop sees the flag (check_signal).
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Every check after the signal throws again, so a loop that somehow went
  // on past the first one still ends at its next check.
  set_interrupt_check([] { check_signal(); });
}

int received_signal() { return g_signal.load(); }

void check_signal() {
  if (g_signal.load() != 0) throw HostInterrupt{std::make_exception_ptr(SignalInterrupt{})};
}

int interrupt_exit_status() {
  const int sig = g_signal.load();
  return 128 + (sig != 0 ? sig : SIGINT);
}

void end_with_parent() {
  const char* text = std::getenv(kParentPidEnv);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const long parent = std::strtol(text, &end, 10);
  ::unsetenv(kParentPidEnv);  // not for any process this one starts
  if (end == text || *end != '\0' || parent <= 1) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above: then we were already
  // handed to another process and no signal will come.
  if (::getppid() != static_cast<pid_t>(parent)) ::_exit(1);
}

}  // namespace orvane
