// Writes that fail, for the tests of every writer: a file-size limit
// (RLIMIT_FSIZE with SIGXFSZ ignored, so that a write past it fails with
// EFBIG; no privileges needed), a full folder (a small tmpfs filled to its
// last page) and a read-only folder (a tmpfs remounted read-only). A case
// runs in a forked child: the limit and the mounts (made in the child's own
// mount namespace) end with it, and the folder is read back in the child,
// before its mounts go. A machine that cannot mount says why, and the test
// skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "capture_output.h"
#include "common/argparse.h"
#include "common/files.h"
#include "common/pytext.h"
#include "in_child.h"

namespace write_failures {

enum class Kind { FileSizeLimit, FullFolder, ReadOnlyFolder };
inline constexpr Kind kKinds[] = {Kind::FileSizeLimit, Kind::FullFolder, Kind::ReadOnlyFolder};

inline const char* name(Kind k) {
  switch (k) {
    case Kind::FileSizeLimit: return "a file-size limit";
    case Kind::FullFolder: return "a full folder";
    case Kind::ReadOnlyFolder: return "a read-only folder";
  }
  return "?";
}

// The host's text of the failure's OSError, before the file's name.
inline std::string reason(Kind k) {
  const int err = k == Kind::FileSizeLimit ? EFBIG : k == Kind::FullFolder ? ENOSPC : EROFS;
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

// The line a program ends with for that failure of `path`, as the host
// prints an uncaught OSError: "OSError: [Errno 27] File too large: 'path'".
inline std::string error_line(Kind k, const std::string& path) {
  return "OSError: " + reason(k) + ": " + orvane::pytext::repr_str(path);
}

// Regular files under a folder: relative path -> content.
using Files = std::map<std::string, std::string>;

inline Files files_under(const std::string& dir) {
  Files out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      out[std::filesystem::relative(it->path(), dir).string()] = orvane::files::read_file(it->path().string());
    }
  }
  return out;
}

struct Outcome {
  std::string skipped;   // why this machine cannot set the failure up; "" when the step ran
  int status = -1;       // the step's status; 1 for an error that escaped it (as a program ends)
  std::string out, err;  // what it printed; an escaped error's last line ends `err`
  Files before, after;   // the folder's files once prepared, and after the step

  // The last line of `err`.
  std::string last_error_line() const {
    std::string_view e = err;
    while (!e.empty() && e.back() == '\n') e.remove_suffix(1);
    const size_t nl = e.rfind('\n');
    return std::string(nl == std::string_view::npos ? e : e.substr(nl + 1));
  }
};

// The file-size limit of a case: a write that would take a file past it
// fails, after the bytes below it were written.
inline constexpr rlim_t kSizeLimit = 16;

namespace detail {

inline void put(std::string& buf, std::string_view s) {
  const uint64_t n = s.size();
  buf.append(reinterpret_cast<const char*>(&n), sizeof n);
  buf.append(s);
}

inline std::string take(std::string_view& buf) {
  uint64_t n = 0;
  if (buf.size() < sizeof n) return {};
  std::memcpy(&n, buf.data(), sizeof n);
  buf.remove_prefix(sizeof n);
  n = std::min<uint64_t>(n, buf.size());
  std::string s(buf.substr(0, n));
  buf.remove_prefix(n);
  return s;
}

inline void put_files(std::string& buf, const Files& f) {
  put(buf, std::to_string(f.size()));
  for (const auto& [k, v] : f) {
    put(buf, k);
    put(buf, v);
  }
}

inline Files take_files(std::string_view& buf) {
  Files f;
  const size_t n = std::stoul("0" + take(buf));
  for (size_t i = 0; i < n; ++i) {
    std::string k = take(buf);
    f[k] = take(buf);
  }
  return f;
}

inline std::string encode(const Outcome& o) {
  std::string buf;
  put(buf, o.skipped);
  put(buf, std::to_string(o.status));
  put(buf, o.out);
  put(buf, o.err);
  put_files(buf, o.before);
  put_files(buf, o.after);
  return buf;
}

inline Outcome decode(std::string_view buf) {
  Outcome o;
  o.skipped = take(buf);
  o.status = std::stoi("0" + take(buf));
  o.out = take(buf);
  o.err = take(buf);
  o.before = take_files(buf);
  o.after = take_files(buf);
  return o;
}

// Fills the mounted folder to its last page.
inline void fill(const std::string& dir) {
  const int fd = ::open((dir + "/zz_filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string page(4096, '\0');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  // The last partial page too, byte by byte.
  while (::write(fd, page.data(), 1) > 0) {
  }
  ::close(fd);
}

// Sets up `kind` over `dir` in this (child) process; "" when done, else why
// it cannot be.
inline std::string set_up(Kind kind, const std::string& dir, const std::function<void(const std::string&)>& prepare,
                          Files& before) {
  if (kind != Kind::FileSizeLimit) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
  }
  prepare(dir);
  if (kind == Kind::FullFolder) fill(dir);
  before = files_under(dir);
  if (kind == Kind::ReadOnlyFolder &&
      ::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m,mode=0755") != 0) {
    return std::string("cannot remount read-only: ") + std::strerror(errno);
  }
  if (kind == Kind::FileSizeLimit) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = kSizeLimit;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  return "";
}

}  // namespace detail

// One case: in a forked child, the folder `dir` (created, empty) is set up
// for the failure, `prepare(dir)` writes the earlier files into it (with no
// limit, before the folder is filled or made read-only), the failure is set,
// and `step(dir)` runs as a program's body runs (an error escaping it is
// printed as the host prints it and gives status 1). The child ends after
// at most `seconds`: a step that waits for ever fails the case, not the run.
inline Outcome run(Kind kind, const std::string& dir, const std::function<void(const std::string&)>& prepare,
                   const std::function<int(const std::string&)>& step, unsigned seconds = 300) {
  std::filesystem::create_directories(dir);
  const test_child::ChildResult r = test_child::run_forked(
      [&] {
        Outcome o;
        try {
          o.skipped = detail::set_up(kind, dir, prepare, o.before);
          if (o.skipped.empty()) {
            test_output::Capture c;
            o.status = orvane::argparse::run_program([&] { return step(dir); });
            o.out = c.out;
            o.err = c.err;
            o.after = files_under(dir);
          }
        } catch (const std::exception& e) {
          o.status = -2;
          o.err = std::string("the case's own set-up failed: ") + e.what();
        }
        return detail::encode(o);
      },
      seconds);
  if (r.signal != 0) {
    Outcome o;
    o.status = -1;
    o.err = "the case's child was killed by signal " + std::to_string(r.signal);
    return o;
  }
  return detail::decode(r.out);
}

// Leftovers of a failed write: files the step left that were not there
// before (a temporary file, a partial new file), and earlier files it
// changed or removed; empty when the folder is as it was. `may_change`
// names files the step may change or add (a log that grows where it stands).
inline std::vector<std::string> changes(const Outcome& o, const std::vector<std::string>& may_change = {}) {
  auto allowed = [&](const std::string& f) {
    return std::find(may_change.begin(), may_change.end(), f) != may_change.end();
  };
  std::vector<std::string> out;
  for (const auto& [f, bytes] : o.before) {
    if (allowed(f)) continue;
    auto it = o.after.find(f);
    if (it == o.after.end()) out.push_back("removed: " + f);
    else if (it->second != bytes) out.push_back("changed: " + f + " (" + std::to_string(it->second.size()) + " bytes)");
  }
  for (const auto& [f, bytes] : o.after) {
    if (!allowed(f) && !o.before.count(f)) out.push_back("left: " + f + " (" + std::to_string(bytes.size()) + " bytes)");
  }
  return out;
}

}  // namespace write_failures
