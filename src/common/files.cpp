#include "common/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "common/errors.h"
#include "common/fd.h"
#include "common/interrupt.h"
#include "common/os_error.h"
#include "common/output_guard.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/temp_folders.h"

namespace orvane::files {
namespace {

// The process's file-creation mask, read without changing it where the
// system reports it.
mode_t current_umask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

OpenedFile::OpenedFile(OpenedFile&& o) noexcept
    : fd(o.fd), reported_size(o.reported_size), error(o.error), other_kind(o.other_kind) {
  o.fd = -1;
}

OpenedFile::~OpenedFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of an unknown kind";
}

}  // namespace

const char* other_kind(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return nullptr;
  return kind_of(st.st_mode);
}

namespace {

thread_local ReadLog* t_read_log = nullptr;

}  // namespace

ReadLog::ReadLog() : previous_(t_read_log) { t_read_log = this; }

ReadLog::~ReadLog() { t_read_log = previous_; }

OpenedFile open_regular(const std::string& path) {
  paths::check_no_nul(path);
  OpenedFile f;
  // O_NONBLOCK: opening a FIFO no one writes to, or a line waiting for its
  // carrier, returns at once; whatever it opened is then refused below. The
  // flag does nothing to the reads of a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    f.error = errno;
    // A socket, or a device without its driver, cannot be opened at all: it
    // is refused as what it is, not by the open's error.
    f.other_kind = other_kind(path);
    if (f.other_kind) f.error = 0;
    return f;
  }
  f.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    f.error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    f.error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    f.other_kind = kind_of(st.st_mode);
  } else {
    f.reported_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (ReadLog* log = t_read_log) {
      log->entries_.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), path});
    }
    return f;
  }
  ::close(fd);
  f.fd = -1;
  return f;
}

void refuse(const OpenedFile& f, const std::string& path) {
  if (f.other_kind) throw OSError(std::string("Not a regular file (") + f.other_kind + "): " + pytext::repr_str(path));
  throw_os_error(f.error, path);
}

namespace {

// `path` opened for writing, made when missing, without emptying it, as
// open(path, "w") opens it but never waiting: O_NONBLOCK, so a FIFO without
// a reader or a line waiting for its carrier never holds the open, and what
// is not a regular file is then refused as what it is, nothing written.
// `st` is the opened file's.
Fd open_regular_for_writing(const std::string& path, int extra_flags, struct stat& st) {
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags, 0666);
  if (f.fd < 0) {
    const int err = errno;
    OpenedFile other;
    other.other_kind = other_kind(path);
    if (other.other_kind) refuse(other, path);
    throw_os_error(err, path);
  }
  if (::fstat(f.fd, &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) {
    OpenedFile other;
    other.other_kind = kind_of(st.st_mode);
    refuse(other, path);
  }
  return f;
}

}  // namespace

namespace {

[[noreturn]] void refuse_growth(const OpenedFile& f, const std::string& path) {
  throw OSError("File holds more than " + std::to_string(kPastReportedSize >> 20) + " MiB past the size it reports (" +
                std::to_string(f.reported_size) + " bytes): " + pytext::repr_str(path));
}

// The bytes of the open regular file `f` from its start: up to its end, or
// the first `limit` bytes when it holds more (`*whole` false then).
std::string read_opened(const OpenedFile& f, const std::string& path, size_t limit, bool* whole) {
  const uint64_t most = f.reported_size + kPastReportedSize;
  // Straight into the result, as large as the file says it is; past that (a
  // file that grew, or one that reports no size) through a small buffer. A
  // large scratch buffer per call cost more than the read of a small file:
  // its pages are fresh every time.
  std::string out(static_cast<size_t>(std::min<uint64_t>(f.reported_size, limit)), '\0');
  size_t used = 0;
  char more[16384];
  *whole = true;
  for (;;) {
    const bool inside = used < out.size();
    if (!inside && used >= limit) {
      *whole = false;
      break;
    }
    ssize_t n = inside ? ::read(f.fd, out.data() + used, out.size() - used)
                       : ::read(f.fd, more, std::min(sizeof more, limit - used));
    if (n < 0) {
      if (errno == EINTR) {
        check_signal();  // a pipe's wait ends with the first signal
        continue;
      }
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    if (inside) {
      used += static_cast<size_t>(n);
    } else {
      out.append(more, static_cast<size_t>(n));
      used = out.size();
      if (used > most) refuse_growth(f, path);
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

std::string read_file(const std::string& path) {
  OpenedFile f = open_regular(path);
  if (f.fd < 0) refuse(f, path);
  bool whole = true;
  return read_opened(f, path, SIZE_MAX, &whole);
}

std::optional<std::string> read_file_if_regular(const std::string& path) {
  OpenedFile f = open_regular(path);
  if (f.other_kind) return std::nullopt;
  if (f.fd < 0) refuse(f, path);
  bool whole = true;
  return read_opened(f, path, SIZE_MAX, &whole);
}

namespace {

// Writes all of `data` to `fd`; false when it fails.
bool write_fully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the open regular file `f`, from its start, into `out`, bounded as
// read_opened reads it, writing at most `room` bytes; the bytes copied, or
// nullopt when `out` does not take them (memory is short) or the file holds
// more than `room`. A read error is the host's OSError naming `path`.
std::optional<uint64_t> copy_opened(const OpenedFile& f, const std::string& path, int out, uint64_t room) {
  const uint64_t most = f.reported_size + kPastReportedSize;
  uint64_t used = 0;
  // The kernel copies page by page where it can; where it cannot (or fails)
  // a buffer takes over, which also tells a read error from a write error.
  bool in_kernel = true;
  char buf[16384];
  for (;;) {
    if (used == room) {
      // No write past the room (it would end the process): the file must
      // end here to be held.
      unsigned char more;
      ssize_t k;
      do k = ::pread(f.fd, &more, 1, static_cast<off_t>(used));
      while (k < 0 && errno == EINTR);
      if (k < 0) throw_os_error(errno, path);
      return k == 0 ? std::optional<uint64_t>(used) : std::nullopt;
    }
    const size_t want = static_cast<size_t>(std::min({most + 1 - used, room - used, uint64_t{1} << 30}));
    ssize_t n;
    if (in_kernel) {
      n = ::sendfile(out, f.fd, nullptr, want);
      if (n < 0 && errno != EINTR) {
        in_kernel = false;
        continue;
      }
    } else {
      n = ::read(f.fd, buf, std::min(sizeof buf, want));
      if (n > 0 && !write_fully(out, buf, static_cast<size_t>(n))) return std::nullopt;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) return used;
    used += static_cast<uint64_t>(n);
    if (used > most) refuse_growth(f, path);
  }
}

const char kNoBytes[] = "";

// How many bytes the process may write to one file: past the file-size
// limit (ulimit -f) a write ends the process (SIGXFSZ). 0 when it cannot
// tell.
uint64_t room_to_write() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0) return 0;
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

}  // namespace

HeldFile::HeldFile(HeldFile&& o) noexcept
    : fd_(o.fd_),
      map_(o.map_),
      size_(o.size_),
      mapped_private_(o.mapped_private_),
      path_(std::move(o.path_)),
      memory_(std::move(o.memory_)) {
  o.fd_ = -1;
  o.map_ = nullptr;
  o.size_ = 0;
  o.mapped_private_ = false;
  o.path_.clear();
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    map_ = o.map_;
    size_ = o.size_;
    mapped_private_ = o.mapped_private_;
    path_ = std::move(o.path_);
    memory_ = std::move(o.memory_);
    o.fd_ = -1;
    o.map_ = nullptr;
    o.size_ = 0;
    o.mapped_private_ = false;
    o.path_.clear();
  }
  return *this;
}

HeldFile::~HeldFile() { release(); }

char* HeldFile::writable_bytes() {
  if (!map_) return memory_.empty() ? nullptr : memory_.data();
  if (size_ == 0) return nullptr;
  if (!mapped_private_) {
    // A sealed file refuses a shared writable mapping, not a private one.
    void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) return nullptr;
    ::munmap(const_cast<char*>(map_), size_);
    map_ = static_cast<const char*>(m);
    mapped_private_ = true;
  }
  return const_cast<char*>(map_);
}

void HeldFile::release() noexcept {
  if (map_ && size_ > 0) ::munmap(const_cast<char*>(map_), size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  map_ = nullptr;
  size_ = 0;
  mapped_private_ = false;
  path_.clear();
}

HeldFile hold_file(const std::string& path) {
  OpenedFile f = open_regular(path);
  if (f.fd < 0) refuse(f, path);
  HeldFile h;
  // A file the file-size limit lets this process write whole is held in an
  // anonymous file; a larger one (also one grown past the limit while it
  // is copied) in memory.
  const uint64_t room = room_to_write();
  if (f.reported_size <= room && room > 0) h.fd_ = ::memfd_create("orvane-held-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (h.fd_ >= 0) {
    const std::optional<uint64_t> copied = copy_opened(f, path, h.fd_, room);
    // Sealed, the bytes stay as they were read, whoever else opens the file.
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (copied && ::fcntl(h.fd_, F_ADD_SEALS, kSeals) == 0) {
      h.size_ = static_cast<size_t>(*copied);
      if (h.size_ == 0) {
        h.map_ = kNoBytes;
      } else {
        void* m = ::mmap(nullptr, h.size_, PROT_READ, MAP_SHARED, h.fd_, 0);
        if (m != MAP_FAILED) h.map_ = static_cast<const char*>(m);
      }
    }
    if (h.map_) {
      std::string p = "/proc/self/fd/" + std::to_string(h.fd_);
      if (::access(p.c_str(), R_OK) == 0) h.path_ = std::move(p);
      return h;
    }
    h.release();
    if (::lseek(f.fd, 0, SEEK_SET) != 0) throw_os_error(errno, path);
  }
  bool whole = true;
  h.memory_ = read_opened(f, path, SIZE_MAX, &whole);
  return h;
}

std::string read_small_file(const std::string& path, size_t limit) {
  // A pipe is opened once, and waiting: opened without waiting first, it
  // would be found to have no writer yet (an empty read), or its writer, let
  // in and left, would find no reader.
  const char* kind = other_kind(path);
  if (kind == nullptr || std::string_view(kind) == "a socket") return read_file(path);
  OpenedFile f;
  // Waiting for the writer ends with the first signal.
  while ((f.fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)) < 0 && errno == EINTR) check_signal();
  if (f.fd < 0) throw_os_error(errno, path);
  bool whole = true;
  std::string out = read_opened(f, path, limit + 1, &whole);
  if (out.size() > limit) {
    throw OSError("File holds more than " + std::to_string(limit) + " bytes: " + pytext::repr_str(path));
  }
  return out;
}

std::optional<std::string> read_file_head(const std::string& path, size_t limit, bool* whole) {
  OpenedFile f = open_regular(path);
  if (f.other_kind) return std::nullopt;
  if (f.fd < 0) refuse(f, path);
  // A file that reports a size within the limit is read whole, even when it
  // grew past the limit since.
  const bool small = f.reported_size > 0 && f.reported_size <= limit;
  return read_opened(f, path, small ? SIZE_MAX : limit, whole);
}

void write_all(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        check_signal();  // a full pipe's wait ends with the first signal
        continue;
      }
      throw_os_error(errno, path);
    }
    // A signal that came once part was written cuts the write short.
    if (static_cast<size_t>(n) < data.size() - done) check_signal();
    done += static_cast<size_t>(n);
  }
}

void write_file(const std::string& path, std::string_view data, bool sync, bool no_follow) {
  replace_atomically(path, data, {.as_overwrite = !no_follow, .keep_existing_mode = true, .sync = sync});
}

void write_new_file(const std::string& path, std::string_view data, unsigned mode, bool sync) {
  paths::check_no_nul(path);
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (f.fd < 0) throw_os_error(errno, path);
  struct stat made {};
  const bool known = ::fstat(f.fd, &made) == 0;
  try {
    write_all(f.fd, data, path);
    if (sync && ::fsync(f.fd) != 0) throw_os_error(errno, path);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) throw_os_error(errno, path);
  } catch (...) {
    // This call made it; what someone else put at the name since stays.
    struct stat now {};
    if (known && ::stat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
      ::unlink(path.c_str());
    }
    throw;
  }
}

namespace {

// What fills the new content: a writer given the open descriptor (and the
// path its errors name), or one given a path it opens itself.
struct Fill {
  std::function<void(int fd, const std::string& named)> by_fd{};
  std::function<void(const std::string& path)> by_path{};
};

// Where a replacement of `path` lands.
struct Destination {
  std::string file;              // what is renamed over: `path`, or the file a link at `path` leads to
  std::optional<mode_t> mode{};  // the permission bits of the file replaced, when there was one
  // A link that led to nothing: opening it made the file it names, which
  // goes again when the write fails (when it is still that file, empty).
  bool created = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the file the open of a dangling link made, when it is still that
// file and empty: what someone else put there since stays.
void remove_made(const Destination& d) noexcept {
  struct stat now {};
  if (d.created && ::stat(d.file.c_str(), &now) == 0 && now.st_dev == d.dev && now.st_ino == d.ino &&
      now.st_size == 0) {
    ::unlink(d.file.c_str());
  }
}

// The name of the regular file open at `fd` (`st` its status), which the
// kernel reached from the link `path`: the name the kernel keeps for the
// descriptor, else the link resolved; either only when it still names that
// file.
std::string name_of_opened(int fd, const struct stat& st, const std::string& path) {
  const auto names_it = [&](const std::string& name) {
    struct stat now {};
    return !name.empty() && name[0] == '/' && ::stat(name.c_str(), &now) == 0 && same_file(now, st);
  };
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    std::string name(buf, static_cast<size_t>(n));
    if (names_it(name)) return name;
  }
  // Without /proc: every step of the link exists now, so resolving it by
  // hand reaches what the kernel reached, which is checked.
  std::string name = paths::realpath(path);
  if (names_it(name)) return name;
  throw OSError("The file a link leads to changed while it was opened: " + pytext::repr_str(path));
}

// Where an overwrite of `path` lands, decided by the kernel: what exists
// there is opened for writing as open(path, "w") opens it (without emptying
// it), so that every refusal of that open is the write's own error: a
// folder, a link loop, a file this process may not write, a link through a
// missing folder or a file ("nope/../f", "plain.txt/../f"), a link the
// kernel's protection of sticky folders forbids following. A link is
// written through to the file the kernel opened; a dangling one only where
// the kernel follows it, creating what it names as that open does.
Destination overwrite_destination(const std::string& path) {
  Destination d;
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0) {
    // Nothing at the name: the rename makes the file; a missing or
    // forbidden folder is the error of making the temporary file beside it.
    if (errno != ENOENT) throw_os_error(errno, path);
    if (path.ends_with('/')) {
      // A name ending in "/" names a folder, which an open for writing
      // refuses (EISDIR) without making anything.
      Fd refused;
      refused.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
      throw_os_error(refused.fd < 0 ? errno : EISDIR, path);
    }
    d.file = path;
    return d;
  }
  const bool link = S_ISLNK(at.st_mode);
  if (link) {
    // Whether the link leads to something, asked of the kernel without
    // opening that something (a FIFO would wait for its reader). Where it
    // does not, the open below makes what the link names, where it can, or
    // gives its own refusal (which may differ from this look's).
    const int probe = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
    } else {
      d.created = true;
    }
  }
  struct stat st {};
  Fd f = open_regular_for_writing(path, 0, st);
  d.dev = st.st_dev;
  d.ino = st.st_ino;
  if (!d.created) d.mode = static_cast<mode_t>(st.st_mode & 0777);
  if (!link) {
    d.file = path;
    return d;
  }
  // (A file made here that was moved away while opened has no name left
  // to remove it by.)
  d.file = name_of_opened(f.fd, st, path);
  return d;
}

// The one temporary-file-and-rename.
void replace_with(const std::string& path, const Fill& fill, const Replacement& how) {
  paths::check_no_nul(path);
  output_guard::check(path);
  Destination dest = how.as_overwrite ? overwrite_destination(path) : Destination{.file = path};
  const std::string& file = dest.file;

  // Permission bits only: a set-user-ID, set-group-ID or sticky bit someone
  // else gave the replaced file is not handed to this process's new file.
  mode_t mode = 0;
  struct stat st {};
  if (how.mode) mode = static_cast<mode_t>(*how.mode);
  else if (dest.mode) mode = *dest.mode;
  else if (how.keep_existing_mode && !how.as_overwrite && ::stat(file.c_str(), &st) == 0) mode = st.st_mode & 0777;
  else mode = 0666 & ~current_umask();

  // Removes the temporary file on every way out that did not rename it, and
  // the file a dangling link's open made; a process ended at once by a
  // second signal removes both too, and what a process ended outright
  // leaves goes with the next sweep of the folder. The made file is let go
  // just before the rename, which replaces it.
  std::string temp;
  struct Cleanup {
    const std::string& temp;
    const Destination& dest;
    bool made_temp = false;
    temp_folders::Held held{};
    temp_folders::Held held_made{dest.created ? temp_folders::hold_file(dest.file) : -1};
    bool armed = true;
    ~Cleanup() {
      if (armed) {
        if (made_temp) ::unlink(temp.c_str());
        remove_made(dest);
      }
    }
  } cleanup{temp, dest};

  Fd f;
  int held = -1;
  f.fd = temp_folders::make_file_beside(file, temp, held);
  if (f.fd < 0) throw_os_error(errno, path);  // no temporary file to name
  const std::string& named = how.errors_name_temp ? temp : path;
  cleanup.made_temp = true;
  cleanup.held = temp_folders::Held(held);

  if (fill.by_path) fill.by_path(temp);
  else fill.by_fd(f.fd, named);
  // A writer given the path may have put a new file there (replaced it whole
  // in its turn): what the path names is what is renamed, so its mode is set.
  struct stat by_fd {}, by_path {};
  if (::fstat(f.fd, &by_fd) == 0 && ::stat(temp.c_str(), &by_path) == 0 && !same_file(by_fd, by_path)) {
    ::close(f.fd);
    f.fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) throw_os_error(errno, named);
    cleanup.held = temp_folders::Held(temp_folders::hold_file(temp));
  }
  // A file system without permission bits keeps its own; that is no failure.
  (void)::fchmod(f.fd, mode);
  if (how.sync && ::fsync(f.fd) != 0) throw_os_error(errno, named);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw_os_error(errno, named);
  if (how.before_rename) how.before_rename();
  cleanup.held_made.release();
  if (::rename(temp.c_str(), file.c_str()) != 0) throw_os_error(errno, named);
  cleanup.armed = false;
}

}  // namespace

std::string replaced_name(const std::string& temp) {
  const std::string base = paths::basename(temp);
  const size_t mark = std::string_view(".orvane-tmp-XXXXXX-").size();
  return base.size() > mark ? base.substr(mark) : base;
}

void replace_atomically(const std::string& path, const TempWriter& write, const Replacement& how) {
  replace_with(path, {.by_path = write}, how);
}

void replace_atomically(const std::string& path, std::string_view data, const Replacement& how) {
  replace_with(path, {.by_fd = [&](int fd, const std::string& named) { write_all(fd, data, named); }}, how);
}

void replace_atomically(const std::string& path, const DescriptorWriter& write, const Replacement& how) {
  replace_with(path, {.by_fd = write}, how);
}

GrowingFile::GrowingFile(const std::string& path, bool append) : path_(path) {
  paths::check_no_nul(path);
  output_guard::check(path);
  // Opened as an overwrite's destination is (without waiting, a regular
  // file only), and emptied only once it is known to be one.
  struct stat st {};
  Fd f = open_regular_for_writing(path, append ? O_APPEND : 0, st);
  if (!append && ::ftruncate(f.fd, 0) != 0) throw_os_error(errno, path);
  fd_ = f.fd;
  f.fd = -1;
}

GrowingFile::GrowingFile(GrowingFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

GrowingFile& GrowingFile::operator=(GrowingFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

GrowingFile::~GrowingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void GrowingFile::write(std::string_view text) {
  if (fd_ < 0) throw ValueError("I/O operation on closed file.");
  write_all(fd_, text, path_);
}

void GrowingFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_os_error(errno, path_);
}

void append_file(const std::string& path, std::string_view text) {
  GrowingFile f(path, /*append=*/true);
  f.write(text);
  f.close();
}

void make_dirs(const std::string& dir) {
  paths::check_no_nul(dir);
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw_os_error(EEXIST, dir);
  }
  // As the host: only a missing parent is made; a file in the way makes the
  // mkdir below fail with the error the file system gives (ENOTDIR).
  std::string parent = paths::dirname(dir);
  if (!parent.empty() && parent != dir && ::stat(parent.c_str(), &st) != 0) make_dirs(parent);
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(errno, dir);
}

}  // namespace orvane::files
