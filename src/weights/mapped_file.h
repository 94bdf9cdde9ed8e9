// A whole file mapped read-only into memory, so that reading a weight file
// holds the file's bytes once (in the page cache) plus the one copy the
// values take.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::weights {

class MappedFile {
 public:
  // Throws FileNotFoundError, IsADirectoryError, PermissionError or OSError.
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view data() const { return {static_cast<const char*>(addr_), size_}; }
  // Tells the kernel a range has been copied out and its pages may go.
  void release(std::string_view range) const;

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace orvane::weights
