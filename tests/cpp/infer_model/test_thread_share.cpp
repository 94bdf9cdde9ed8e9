// Concurrent prediction calls share the cores: each call's team is its part
// of one budget while others run, grows back when they end, and its thread's
// own setting returns when it ends. (That a team's size changes no number is
// tested on the networks and kernels, infer_models/test_team_numerics.cpp.)
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt.h"
#include "common/pytext.h"
#include "fixture.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/model/thread_share.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace orvane;
using namespace orvane::model;

namespace {

// The team size of a call alone in these tests: more than one thread, so a
// share shows, whatever ctest's OMP_NUM_THREADS.
constexpr int kOwn = 4;

std::string det_text(const Results& r) {
  std::string s;
  for (size_t i = 0; i < r.size(); ++i) {
    for (const Value& d : r.at(i)) s += pytext::repr(d) + "\n";
    s += "--\n";
  }
  return s;
}

// Runs fn on `n` fresh threads at once, each with kOwn as its own setting.
void on_threads(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&fn, i] {
      at::set_num_threads(kOwn);
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

// Clears the process-wide interrupt check at scope end.
struct CheckHook {
  explicit CheckHook(InterruptCheck check) { set_interrupt_check(std::move(check)); }
  ~CheckHook() { set_interrupt_check({}); }
};

Source images(const std::vector<cv::Size>& sizes) {
  std::vector<Source> items;
  int seed = 1;
  for (const cv::Size& s : sizes) items.push_back(Source::from_image(test_images::noise_image(s.height, s.width, seed++)));
  return Source::list(std::move(items));
}

}  // namespace

TEST(ThreadShare, ShareOfTheBudget) {
  struct Case {
    int own, cpus, calls, want;
  };
  const Case cases[] = {
      {4, 8, 0, 4},   // no call counted (a forked child): alone
      {4, 8, 1, 4},   // alone: the thread's own setting
      {8, 2, 1, 8},   // alone, even above the CPUs it may use
      {4, 8, 2, 2},   {4, 8, 3, 1},  {4, 8, 4, 1}, {4, 8, 16, 1},
      {6, 6, 2, 3},   {6, 6, 4, 1},  {6, 4, 2, 2},  // the budget capped by the CPUs
      {8, 2, 2, 1},   {16, 6, 3, 2}, {1, 8, 5, 1},  {3, 8, 2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thread_share(c.own, c.cpus, c.calls), c.want) << c.own << " own, " << c.cpus << " CPUs, " << c.calls
                                                             << " calls";
  }
}

// N calls at once: each sees its share (together within the budget), a call
// left alone grows back to its full team, and every thread gets its own
// setting back.
TEST(ThreadShare, CallsShareTheBudgetAndGrowBack) {
  const int cpus = allowed_cpus();
  for (int n : {2, 3, 4}) {
    std::barrier all_in(n), all_seen(n), others_gone(n);
    std::vector<int> during(static_cast<size_t>(n)), after(static_cast<size_t>(n));
    int last_alone = 0;
    on_threads(n, [&](int i) {
      {
        const CallThreads call;
        all_in.arrive_and_wait();
        refresh_call_threads();
        during[static_cast<size_t>(i)] = omp_get_max_threads();
        all_seen.arrive_and_wait();
        if (i == 0) {
          others_gone.arrive_and_wait();  // the others' calls have ended
          refresh_call_threads();
          last_alone = omp_get_max_threads();
        }
      }
      if (i != 0) others_gone.arrive_and_wait();
      after[static_cast<size_t>(i)] = omp_get_max_threads();
    });
    const int budget = std::min(kOwn, cpus);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(during[static_cast<size_t>(i)], thread_share(kOwn, cpus, n)) << n << " calls, call " << i;
      EXPECT_EQ(after[static_cast<size_t>(i)], kOwn) << n << " calls, call " << i;
    }
    if (n <= budget) {
      EXPECT_LE(std::accumulate(during.begin(), during.end(), 0), budget) << n << " calls";
    }
    EXPECT_EQ(last_alone, kOwn) << n << " calls";
  }
}

// A call made inside another on the same thread is part of it: it neither
// counts again nor puts the thread's setting back early.
TEST(ThreadShare, InnerCallIsPartOfTheOuter) {
  std::barrier both_in(2), inner_done(2);
  int inside = 0, after_inner = 0;
  on_threads(2, [&](int i) {
    const CallThreads outer;
    both_in.arrive_and_wait();
    refresh_call_threads();
    if (i == 0) {
      {
        const CallThreads inner;
        inside = omp_get_max_threads();
      }
      after_inner = omp_get_max_threads();
    }
    inner_done.arrive_and_wait();
  });
  EXPECT_EQ(inside, thread_share(kOwn, allowed_cpus(), 2));
  EXPECT_EQ(after_inner, inside);
}

// Concurrent predict calls: between the heads each runs on its share, the
// results are those of the same calls one after another, and each thread
// ends with its own setting.
TEST(ThreadShare, ConcurrentPredictCallsRunOnTheirShare) {
  TempDir d;
  infer_fixture::RunSpec spec;
  spec.seed = 5;
  spec.keypoint = false;
  infer_fixture::write_run_folder(d.str("run"), spec);
  const OrvaneModel m(d.str("run"));
  const Source src = images({{97, 61}, {333, 217}});
  const Overrides per_call[] = {{}, {{"poly_thresh", 0.7}, {"tag_thresh", 0.2}}, {{"polyline_thresh", 0.3}}};
  constexpr int n = 3;
  std::vector<std::string> serial(n);
  on_threads(1, [&](int) {
    for (int i = 0; i < n; ++i) serial[static_cast<size_t>(i)] = det_text(m.predict(src, per_call[i]));
  });

  std::barrier all_in(n), all_seen(n);
  std::mutex mu;
  std::map<std::thread::id, std::vector<int>> teams;
  std::vector<std::string> got(n);
  std::vector<int> after(n);
  {
    const CheckHook hook([&] {
      thread_local int hits = 0;
      ++hits;
      if (hits == 1) all_in.arrive_and_wait();  // every call has started
      {
        std::lock_guard<std::mutex> lock(mu);
        teams[std::this_thread::get_id()].push_back(omp_get_max_threads());
      }
      if (hits == 2) all_seen.arrive_and_wait();  // none ends before all were seen
    });
    on_threads(n, [&](int i) {
      got[static_cast<size_t>(i)] = det_text(m.predict(src, per_call[i]));
      after[static_cast<size_t>(i)] = omp_get_max_threads();
    });
  }
  const int share = thread_share(kOwn, allowed_cpus(), n);
  ASSERT_EQ(teams.size(), static_cast<size_t>(n));
  for (const auto& [id, seen] : teams) {
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1], share) << "the team between the first two heads";
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)], serial[static_cast<size_t>(i)]) << "call " << i;
    EXPECT_EQ(after[static_cast<size_t>(i)], kOwn) << "call " << i;
  }
}
