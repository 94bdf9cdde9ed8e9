// The cores that concurrent prediction calls share.
//
// A call runs its parallel work in an OpenMP team as large as its thread's
// team size (a setting of each calling thread; the OpenMP build of OpenBLAS
// follows it). Several calls at once, each with a full team, put many times
// more threads on the cores than there are cores, and OpenBLAS's callers
// spin waiting for its one buffer: 16 calls from 16 threads took 27 times as
// long as the same calls one after another, and under an address-space
// limit the extra threads could not even be created. So the calls in
// progress in a process (on any model) share one budget: the team size a
// call has alone, capped, when more than one runs, by the CPUs the process
// may run on. Each call's team is an even part of it (at least one thread),
// set when the call starts and again at each image and head, so it shrinks
// as calls are added and grows back as they end; the thread's own setting
// comes back when the call ends. A call alone keeps its full team. Team
// sizes change no number (detector/inference_conv.h, detector/activation.h).
#pragma once

namespace orvane::model {

// The team size of a call whose thread's own setting is `own`, when `calls`
// calls are in progress in a process that may run on `cpus` CPUs.
int thread_share(int own, int cpus, int calls);

// The CPUs this thread may run on (its affinity mask).
int allowed_cpus();

// One call's part of the cores while it lives: counts the call, sets its
// thread's team, and puts the thread's own setting back at the end. A call
// made inside another on the same thread is part of that one.
class CallThreads {
 public:
  CallThreads();
  ~CallThreads();
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

 private:
  bool outer_ = false;
};

// Sets the calling thread's team for the calls in progress now, when a call
// is in progress on this thread; otherwise does nothing.
void refresh_call_threads();

}  // namespace orvane::model
