// An open descriptor owned by a scope: closed when the scope ends, handed on
// by moving.
#pragma once

#include <unistd.h>

namespace orvane {

struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace orvane
