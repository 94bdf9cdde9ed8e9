// The default OpenMP wait policy: set where the user chose none, never over a
// choice of theirs, and never the thread count.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/omp_wait.h"

using orvane::omp_wait::default_setting;

namespace {

// The environment a case reads, through a lookup with getenv's signature.
std::map<std::string, std::string> g_env;

const char* lookup(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

}  // namespace

TEST(OmpWait, AShortSpinOnlyWhereTheUserChoseNoPolicy) {
  struct Case {
    std::map<std::string, std::string> env;
    bool sets;
  };
  const Case cases[] = {
      {{}, true},
      {{{"OMP_NUM_THREADS", "2"}}, true},  // a thread count is no wait policy
      {{{"OMP_WAIT_POLICY", ""}}, true},   // set but empty: not chosen
      {{{"GOMP_SPINCOUNT", ""}}, true},
      {{{"OMP_WAIT_POLICY", "ACTIVE"}}, false},
      {{{"OMP_WAIT_POLICY", "passive"}}, false},
      {{{"OMP_WAIT_POLICY", "nonsense"}}, false},  // theirs, even if the runtime ignores it
      {{{"GOMP_SPINCOUNT", "1000"}}, false},
      {{{"GOMP_SPINCOUNT", "INFINITY"}, {"OMP_NUM_THREADS", "8"}}, false},
  };
  for (const Case& c : cases) {
    g_env = c.env;
    const auto s = default_setting(lookup);
    std::string what;
    for (const auto& [k, v] : c.env) what += k + "='" + v + "' ";
    if (c.sets) {
      ASSERT_NE(s.name, nullptr) << what;
      EXPECT_STREQ(s.name, "GOMP_SPINCOUNT") << what;
      EXPECT_STREQ(s.value, "3000") << what;
    } else {
      EXPECT_EQ(s.name, nullptr) << what;
      EXPECT_EQ(s.value, nullptr) << what;
    }
  }
}
