#include "common/own_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/files.h"
#include "common/os_error.h"
#include "common/output_guard.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/temp_items.h"

namespace orvane::own_folders {

namespace {

[[noreturn]] void refuse_link(const std::string& folder, const std::string& link) {
  const output_guard::Inputs* inputs = output_guard::active();
  throw output_guard::OutputIsInput(
      "refusing to empty " + pytext::repr_str(folder) + ": " + pytext::repr_str(link) +
      " is a symbolic link, and a run empties only folders of its own, never through a link; " +
      (inputs != nullptr ? inputs->advice : output_guard::Inputs{}.advice));
}

// The folder `root`/`rel`, opened (read-only) through folders that are no
// links, made where missing.
Fd open_own(const std::string& root, const std::string& rel) {
  const std::string top = root.empty() ? "." : root;
  files::make_dirs(top);
  Fd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) throw_os_error(errno, top);
  std::string path = root;
  const std::string folder = paths::join(root, rel);
  for (const std::string& part : paths::components(rel)) {
    path = paths::join(path, part);
    if (part == "." || part == "..") throw_os_error(EINVAL, folder);
    const auto step = [&] { return ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
    int next = step();
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.fd, part.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(errno, path);
      next = step();
    }
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        refuse_link(folder, path);
      }
      throw_os_error(err, path);
    }
    dir = Fd(next);
  }
  return dir;
}

// Whether the open folder `dir` holds anything.
bool holds_anything(int dir) {
  alignas(struct dirent64) char buf[1024];
  if (::lseek(dir, 0, SEEK_SET) != 0) return true;
  const ssize_t n = ::getdents64(dir, buf, sizeof buf);
  for (ssize_t off = 0; off < n;) {
    const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
    off += d->d_reclen;
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return true;
  }
  return n < 0;
}

}  // namespace

void empty(const std::string& root, const std::vector<std::string>& rels) {
  std::vector<Fd> folders;
  folders.reserve(rels.size());
  for (const std::string& rel : rels) folders.push_back(open_own(root, rel));
  for (size_t i = 0; i < rels.size(); ++i) {
    const int copy = ::fcntl(folders[i].fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw_os_error(errno, paths::join(root, rels[i]));
    temp_items::empty_folder(copy, 32);
    if (holds_anything(folders[i].fd)) throw_os_error(ENOTEMPTY, paths::join(root, rels[i]));
  }
}

std::optional<Fd> hold_alone(const std::string& dir) {
  Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.fd < 0) throw_os_error(errno, dir);
  while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    break;  // no lock on this file system: the run goes on without it
  }
  return f;
}

}  // namespace orvane::own_folders
