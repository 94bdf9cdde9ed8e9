/*
 * Maps a file for reading at construction and unmaps it at destruction; the descriptor is closed
 * in between, since a mapping outlives it. An empty file keeps a null address and size zero,
 * because mmap refuses length zero, and both release() and the destructor test for that.
 */
#include "weights/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace orvane::weights {

MappedFile::MappedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    throw_os_error(e, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw_os_error(EISDIR, path);
  }
  size_ = static_cast<size_t>(st.st_size);
  if (size_ > 0) {
    addr_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr_ == MAP_FAILED) {
      int e = errno;
      addr_ = nullptr;
      ::close(fd);
      throw_os_error(e, path);
    }
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (addr_) ::munmap(addr_, size_);
}

void MappedFile::release(std::string_view range) const {
  if (!addr_ || range.empty()) return;
  auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(range.data());
  auto end = begin + range.size();
  // With 4096-byte pages, the range 5000..13000 shrinks to 8192..12288.
  begin = (begin + page - 1) / page * page;  // whole pages inside the range only
  end = end / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace orvane::weights
