// How idle OpenMP threads wait: the default our programs and Python modules
// set before the OpenMP runtime loads.
//
// The GNU OpenMP runtime reads OMP_WAIT_POLICY and GOMP_SPINCOUNT once,
// when it is loaded. With neither set, a thread that ends its part of a
// parallel region spins 300,000 rounds (some milliseconds) before it sleeps,
// and so does the OpenMP build of OpenBLAS: processes that share cores then
// spend each other's time spinning (two runs of two threads on two cores
// each took minutes instead of seconds). A passive wait (no spinning) ends
// that but costs a run alone up to half its time again: our networks run
// many short parallel regions, and each would wake its threads from sleep.
// So where the user chose no policy, threads spin 3,000 rounds (some
// microseconds, close to the runtime's own 1,000 where its threads outnumber
// the cores) and then sleep. A choice of the user (either variable, set and
// not empty) stands, and the thread count (OMP_NUM_THREADS) is never
// touched. The setting goes into the environment, so child processes
// inherit it.
//
// No torch and no OpenMP header: the launchers link libc alone.
#pragma once

namespace orvane::omp_wait {

// A variable to set: name and value, or both null for none.
struct Setting {
  const char* name = nullptr;
  const char* value = nullptr;
};

// The default for an environment read through `lookup` (getenv's
// signature): GOMP_SPINCOUNT=3000 when neither OMP_WAIT_POLICY nor
// GOMP_SPINCOUNT is set to a non-empty text, else nothing.
Setting default_setting(const char* (*lookup)(const char*));

// Puts default_setting of this process's environment into it. Effective
// only before the OpenMP runtime is loaded (later it reaches child
// processes alone). Returns whether it set a variable.
bool apply_default();

}  // namespace orvane::omp_wait
