/*
 * Readies a run's own output folders by emptying them, and lets a run claim a folder for itself.
 * empty() walks to each folder one descriptor at a time through open_own(), has output_guard judge
 * the whole list, and only then removes contents. refuse_emptying() makes a similar walk but
 * creates and removes nothing. hold_alone() takes a flock on a folder, and holder() looks that
 * lock up in /proc/locks to word a refusal.
 */
#include "common/own_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

[[noreturn]] void refuse_link(const std::string& folder, const std::string& link,
                              const output_guard::Inputs* inputs = output_guard::active()) {
  throw output_guard::OutputIsInput(
      "refusing to empty " + pytext::repr_str(folder) + ": " + pytext::repr_str(link) +
      " is a symbolic link, and a run empties only folders of its own, never through a link; " +
      (inputs != nullptr ? inputs->advice : output_guard::Inputs{}.advice));
}

// Whether the step `part` in the open folder `dir` is a link.
bool is_link_at(int dir, const std::string& part) {
  struct stat st {};
  return ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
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
    // O_NOFOLLOW does not stop "..", which would climb out of `root`, so it is refused by name.
    if (part == "." || part == "..") throw_os_error(EINVAL, folder);
    const auto step = [&] { return ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
    int next = step();
    if (next < 0 && errno == ENOENT) {
      // EEXIST means someone else made the name since the first try; the second open then decides
      // whether what stands there is a real folder.
      if (::mkdirat(dir.fd, part.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(errno, path);
      next = step();
    }
    if (next < 0) {
      // A link and a plain file can fail this open with the same errno, so the link is looked for
      // separately; errno is saved first because that fstatat may overwrite it.
      const int err = errno;
      if (is_link_at(dir.fd, part)) refuse_link(folder, path);
      throw_os_error(err, path);
    }
    dir = Fd(next);
  }
  return dir;
}

// Whether the open folder `dir` holds anything.
bool holds_anything(int dir) {
  alignas(struct dirent64) char buf[1024];
  // The read position is shared with the duplicate given to empty_folder(), so reading has to
  // start over. A failed rewind or read answers true, which makes empty() report an error instead
  // of success.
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
  // All folders are opened before any is emptied: with {"train/images", "val/images"}, a link at
  // "val" stops the run while train/images still has its contents.
  for (const std::string& rel : rels) folders.push_back(open_own(root, rel));
  // None holds or reaches an input of the command in progress.
  if (const output_guard::Inputs* inputs = output_guard::active()) {
    std::vector<std::string> paths_of;
    for (const std::string& rel : rels) paths_of.push_back(paths::join(root, rel));
    output_guard::refuse_removals(*inputs, paths_of);
  }
  for (size_t i = 0; i < rels.size(); ++i) {
    // empty_folder() gets a descriptor of its own, leaving folders[i] for the check below on the
    // very folder that was opened, even if its name now leads elsewhere.
    const int copy = ::fcntl(folders[i].fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw_os_error(errno, paths::join(root, rels[i]));
    temp_items::empty_folder(copy, 32);
    if (holds_anything(folders[i].fd)) throw_os_error(ENOTEMPTY, paths::join(root, rels[i]));
  }
}

void refuse_emptying(const std::string& root, const std::vector<std::string>& rels,
                     const output_guard::Inputs& inputs) {
  const std::string top = root.empty() ? "." : root;
  std::vector<std::string> there;
  for (const std::string& rel : rels) {
    const std::string folder = paths::join(root, rel);
    Fd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string path = root;
    bool exists = dir.fd >= 0;
    for (const std::string& part : paths::components(rel)) {
      if (!exists) break;
      path = paths::join(path, part);
      if (part == "." || part == "..") throw_os_error(EINVAL, folder);
      const int next = ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        const int err = errno;
        // `inputs` is handed on because the default would take its advice from the active command
        // instead.
        if (is_link_at(dir.fd, part)) refuse_link(folder, path, &inputs);
        if (err != ENOENT) throw_os_error(err, path);
        exists = false;
        break;
      }
      dir = Fd(next);
    }
    if (exists) there.push_back(folder);
  }
  output_guard::refuse_removals(inputs, there);
}

std::pair<std::string, std::vector<std::string>> reached_from(const std::string& root, const std::string& folder,
                                                              const std::vector<std::string>& rels) {
  // With root "out" and folder "out/yolo", `below` is "yolo" and "train/images" becomes
  // "yolo/train/images", started from "out". With folder "other" it is "../other", and the result
  // starts from "other" with `rels` unchanged.
  std::string below = root.empty() ? "." : paths::relpath(folder, root);
  // The slash matters: a folder named "..data" lies inside, "../data" does not.
  const bool inside = below != ".." && !below.starts_with("../");
  if (!inside || below == ".") below.clear();
  std::vector<std::string> out;
  for (const std::string& rel : rels) out.push_back(below.empty() ? rel : paths::join(below, rel));
  return {inside && !root.empty() ? root : folder, out};
}

std::optional<Fd> hold_alone(const std::string& dir) {
  Fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.fd < 0) throw_os_error(errno, dir);
  // A flock belongs to the open file description, so a second open of the folder conflicts even
  // within one process; that is how holder() can meet its own pid.
  while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    break;  // no lock on this file system: the run goes on without it
  }
  return f;
}

std::string holder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "another run";
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:5472360 0 EOF": the device as
  // major:minor in hex, the inode in decimal.
  char want[64];
  // Compared with strcmp, so it must match the kernel's text exactly: major 254, minor 0 and inode
  // 5472360 give "fe:00:5472360".
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string locks;
  try {
    locks = files::read_file("/proc/locks");
  } catch (const std::exception&) {
    return "another run";
  }
  long pid = 0;
  for (size_t at = 0; at < locks.size();) {
    size_t end = locks.find('\n', at);
    if (end == std::string::npos) end = locks.size();
    char kind[16] = {}, mode[16] = {}, access[16] = {}, file[64] = {};
    long owner = 0;
    const std::string line = locks.substr(at, end - at);
    at = end + 1;
    // The leading number is skipped and not counted, so a full match gives 5. A waiter's line has
    // "->" before FLOCK, which shifts the fields and fails the match.
    if (std::sscanf(line.c_str(), "%*[^:]: %15s %15s %15s %ld %63s", kind, mode, access, &owner, file) == 5 &&
        std::strcmp(kind, "FLOCK") == 0 && std::strcmp(file, want) == 0) {
      pid = owner;
      break;
    }
  }
  if (pid <= 0) return "another run";
  if (pid == ::getpid()) return "another run in this process";
  std::string comm;
  try {
    // The process may end between the two reads; `comm` then stays empty and only the pid is
    // named.
    comm = files::read_file("/proc/" + std::to_string(pid) + "/comm");
  } catch (const std::exception&) {
  }
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
  return "another run (process " + std::to_string(pid) + (comm.empty() ? "" : ", " + comm) + ")";
}

}  // namespace orvane::own_folders
