// The zip layer of torch-format weight files: stored (uncompressed) members
// only, CRC-32 checked, zip64 where sizes or offsets pass 4 GiB. The writer
// lays members out as torch's own writer does (data descriptors, an "FB"
// padding field aligning every member's data to 64 bytes, a zip64 end
// record always present).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::weights::zip {

struct Entry {
  std::string name;
  uint64_t data_offset = 0;  // where the member's bytes begin in the archive
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Reads the central directory of `archive` and checks every member's local
// header and extent. Throws WeightFileError (no file name in the message).
std::vector<Entry> read_directory(std::string_view archive);

// Told of successive stretches of the archive that a pass has finished
// with (a mapped archive can drop their pages).
using Passed = std::function<void(std::string_view)>;

// The bytes of one member, CRC-checked.
std::string_view member(std::string_view archive, const Entry& entry, const Passed& checked = {});

// A copy of one member's bytes, CRC-checked in the same pass.
std::string member_copy(std::string_view archive, const Entry& entry, const Passed& copied = {});

// Streams an archive to `out`, member by member.
class Writer {
 public:
  using Sink = std::function<void(const char* data, size_t n)>;
  // Sizes and offsets at or above `zip64_from` take the zip64 forms; tests
  // lower it to exercise those forms on small members.
  explicit Writer(Sink out, uint64_t zip64_from = 0xFFFFFFFFull);

  // Starts a member of exactly `size` bytes, then data(...) until complete.
  void begin(const std::string& name, uint64_t size);
  void data(const char* p, size_t n);
  void end();
  void add(const std::string& name, std::string_view bytes);
  // Writes the central directory and end records.
  void finish();

  uint64_t offset() const { return offset_; }

 private:
  struct Written {
    std::string name;
    uint64_t header_offset, size;
    uint32_t crc;
  };
  void put(const void* p, size_t n);

  Sink out_;
  uint64_t zip64_from_;
  uint64_t offset_ = 0;
  std::vector<Written> written_;
  bool open_ = false;
  uint64_t expected_ = 0, got_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace orvane::weights::zip
