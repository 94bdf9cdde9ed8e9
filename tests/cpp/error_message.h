// What a failing call says: the message of the error of the type a check
// expects, for comparing with the complete expected text.
#pragma once

#include <string>

namespace test_errors {

// The message of the error of type E that fn raises; "<no error>" when it
// raises none.
template <typename E, typename F>
std::string message_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace test_errors
