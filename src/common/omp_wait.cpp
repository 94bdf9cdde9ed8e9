/*
 * Picks a spin count for idle OpenMP threads and puts it into the environment when the user has
 * chosen no policy.
 */
#include "common/omp_wait.h"

#include <cstdlib>

namespace orvane::omp_wait {

namespace {

bool chosen(const char* (*lookup)(const char*), const char* name) {
  const char* v = lookup(name);
  return v != nullptr && v[0] != '\0';
}

const char* plain_getenv(const char* name) { return std::getenv(name); }

}  // namespace

Setting default_setting(const char* (*lookup)(const char*)) {
  if (chosen(lookup, "OMP_WAIT_POLICY") || chosen(lookup, "GOMP_SPINCOUNT")) return {};
  return {"GOMP_SPINCOUNT", "3000"};
}

bool apply_default() {
  const Setting s = default_setting(plain_getenv);
  if (s.name == nullptr) return false;
  // The overwrite flag is needed: a GOMP_SPINCOUNT that is set but empty counts as not chosen, and
  // without the flag setenv would leave it empty.
  return ::setenv(s.name, s.value, 1) == 0;
}

}  // namespace orvane::omp_wait
