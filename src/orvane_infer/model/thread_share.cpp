#include "orvane_infer/model/thread_share.h"

#include <ATen/Parallel.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace orvane::model {

namespace {

std::atomic<int> g_calls{0};

// The call in progress on this thread: its thread's own team size and the
// CPUs it may use, read when it started.
struct ThreadCall {
  bool active = false;
  int own = 1;
  int cpus = 1;
};
thread_local ThreadCall t_call;

// A forked child has only the thread that forked: the calls of the parent's
// other threads are not in progress there.
void forget_calls_in_child() { g_calls.store(0); }

void set_team(int team) {
  if (omp_get_max_threads() != team) omp_set_num_threads(team);
}

}  // namespace

int thread_share(int own, int cpus, int calls) {
  if (calls <= 1) return own;
  const int budget = std::min(own, std::max(cpus, 1));
  return std::max(1, budget / calls);
}

int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1, omp_get_num_procs());
  return std::max(1, CPU_COUNT(&set));
}

CallThreads::CallThreads() {
  if (t_call.active) return;
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { ::pthread_atfork(nullptr, nullptr, forget_calls_in_child); });
  outer_ = true;
  // The library sets a thread's team once, at its first parallel region
  // (also through get_num_threads): done here first, or it would undo the
  // share at the first region of the call.
  t_call.own = at::get_num_threads();
  t_call.cpus = allowed_cpus();
  t_call.active = true;
  g_calls.fetch_add(1);
  refresh_call_threads();
}

CallThreads::~CallThreads() {
  if (!outer_) return;
  g_calls.fetch_sub(1);
  t_call.active = false;
  set_team(t_call.own);
}

void refresh_call_threads() {
  if (!t_call.active) return;
  set_team(thread_share(t_call.own, t_call.cpus, g_calls.load()));
}

}  // namespace orvane::model
