// What the system prints while a test step runs, standard output and
// standard error apart (and together, in the order written, for checks that
// do not care which); the previous sink is back afterwards, also when the
// step throws.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/output.h"

namespace test_output {

struct Captured {
  std::string out, err;
};

// Captures for as long as it lives; `clear()` starts over mid-scope.
class Capture {
 public:
  std::string out, err, all;

  Capture() {
    old_ = orvane::set_output_sink([this](orvane::Stream s, std::string_view t) {
      (s == orvane::Stream::Out ? out : err) += t;
      all += t;
    });
  }
  ~Capture() { orvane::set_output_sink(old_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void clear() {
    out.clear();
    err.clear();
    all.clear();
  }

 private:
  orvane::OutputSink old_;
};

inline Captured capture(const std::function<void()>& fn) {
  Capture c;
  fn();
  return {std::move(c.out), std::move(c.err)};
}

}  // namespace test_output
