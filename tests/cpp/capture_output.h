// What the system prints while a test step runs, standard output and
// standard error apart; the previous sink is back afterwards, also when the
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

inline Captured capture(const std::function<void()>& fn) {
  Captured c;
  auto old = orvane::set_output_sink([&](orvane::Stream s, std::string_view t) {
    (s == orvane::Stream::Out ? c.out : c.err) += t;
  });
  try {
    fn();
  } catch (...) {
    orvane::set_output_sink(old);
    throw;
  }
  orvane::set_output_sink(old);
  return c;
}

}  // namespace test_output
