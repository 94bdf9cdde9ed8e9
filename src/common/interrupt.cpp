#include "common/interrupt.h"

#include <memory>
#include <mutex>
#include <utility>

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

}  // namespace orvane
