#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/os_error.h"
#include "common/paths.h"

namespace orvane::files {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string read_file(const std::string& path) {
  paths::check_no_nul(path);
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw_os_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

void write_all(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    done += static_cast<size_t>(n);
  }
}

void write_file(const std::string& path, std::string_view data, bool sync, bool no_follow) {
  paths::check_no_nul(path);
  Fd f;
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  f.fd = ::open(path.c_str(), flags, 0666);
  if (f.fd < 0) throw_os_error(errno, path);
  write_all(f.fd, data, path);
  if (sync && ::fsync(f.fd) != 0) throw_os_error(errno, path);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw_os_error(errno, path);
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
