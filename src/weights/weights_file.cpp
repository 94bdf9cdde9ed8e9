#include "weights/weights_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <unordered_map>

#include "common/files.h"
#include "common/interrupt.h"
#include "common/os_error.h"
#include "weights/archive.h"
#include "weights/mapped_file.h"
#include "weights/pickle.h"
#include "weights/zip_archive.h"

namespace orvane::weights {
namespace {

// Reads the archive in `data`; `source` names it in messages; `release`
// (may be empty) is told which bytes have been copied out.
Value load_archive(std::string_view data, const std::string& source,
                   const std::function<void(std::string_view)>& release) {
  try {
    auto entries = zip::read_directory(data);
    std::unordered_map<std::string_view, const zip::Entry*> by_name;
    for (const auto& e : entries) by_name.emplace(e.name, &e);

    // One top folder holds data.pkl (named after the file by torch.save).
    std::string top;
    int found = 0;
    for (const auto& e : entries) {
      const std::string& n = e.name;
      if (n.size() > 9 && n.compare(n.size() - 9, 9, "/data.pkl") == 0 && n.find('/') == n.size() - 9) {
        top = n.substr(0, n.size() - 8);
        ++found;
      }
    }
    if (found == 0) throw WeightFileError("not a torch weight file (the archive holds no data.pkl)");
    if (found > 1) throw WeightFileError("the archive holds more than one data.pkl");
    auto record = [&](const std::string& name) -> const zip::Entry* {
      auto it = by_name.find(top + name);
      return it == by_name.end() ? nullptr : it->second;
    };
    if (const auto* e = record("byteorder")) {
      auto order = zip::member(data, *e);
      if (order != "little")
        throw WeightFileError("byte order '" + std::string(order.substr(0, 16)) + "' is not supported (only little)");
    }
    if (const auto* e = record("version")) {
      auto v = zip::member(data, *e);
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
      if (v.empty() || v.size() > 4 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoi(std::string(v)) < 1 || std::stoi(std::string(v)) > 10)
        throw WeightFileError("archive format version '" + std::string(v.substr(0, 16)) + "' is not supported");
    }

    // The pickle's pages go as the check passes them: they are touched
    // again only as the unpickler reads them.
    const auto* pkl = record("data.pkl");
    std::string_view pickle_bytes = zip::member(data, *pkl, release);
    if (release) release(pickle_bytes);  // the pages straddling the stretches

    StorageLookup lookup = [&](const std::string& key, DType dtype, int64_t numel) {
      const auto* e = record("data/" + key);
      if (!e) throw WeightFileError("storage record data/" + key + " is missing from the archive");
      int64_t nbytes;
      if (__builtin_mul_overflow(numel, static_cast<int64_t>(dtype_size(dtype)), &nbytes) ||
          static_cast<uint64_t>(nbytes) != e->size)
        throw WeightFileError("storage record data/" + key + " holds " + std::to_string(e->size) + " bytes, but " +
                              std::to_string(numel) + " elements of " + dtype_storage_name(dtype) + " need " +
                              (nbytes < 0 ? std::string("more") : std::to_string(nbytes)));
      auto st = std::make_shared<Storage>();
      st->dtype = dtype;
      st->bytes = zip::member_copy(data, *e, release);
      if (release) release(data.substr(e->data_offset, e->size));  // the pages straddling the stretches
      return std::shared_ptr<const Storage>(std::move(st));
    };
    return unpickle(pickle_bytes, lookup, release);
  } catch (const WeightFileError& e) {
    throw WeightFileError(source + ": " + e.what());
  }
}

// The top folder torch.save gives a file's archive: its name without the
// last extension ("model" for ".../model.pt"); "archive" when that is empty.
std::string archive_name(const std::string& path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  size_t end = path.size();
  for (size_t i = end; i > start; --i)
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  std::string name = path.substr(start, end - start);
  return name.empty() ? "archive" : name;
}

}  // namespace

void write_archive(const Value& value, const std::string& top, const zip::Writer::Sink& sink, uint64_t zip64_from) {
  // The pickle is measured first (the zip header must know whether the
  // zip64 form applies), then streamed into the archive. This keeps memory
  // at the values alone, however large the bytes they hold.
  PickleSize size = pickle_size(value);

  zip::Writer zw(sink, zip64_from);
  zw.begin(top + "/data.pkl", size.bytes);
  std::function<void(const char*, size_t)> into = [&](const char* p, size_t n) { zw.data(p, n); };
  auto storages = pickle(value, into, &size);
  zw.end();
  zw.add(top + "/byteorder", "little");
  // torch.save writes the records in the string order of their keys.
  std::sort(storages.begin(), storages.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (const auto& s : storages) zw.add(top + "/data/" + s.key, s.storage->bytes);
  zw.add(top + "/version", "3\n");
  zw.finish();
}

Value load(const std::string& path) {
  MappedFile file(path);
  return load_archive(file.data(), path, [&](std::string_view r) { file.release(r); });
}

Value load_bytes(std::string_view data) { return load_archive(data, "weight data", {}); }

namespace {

// The archive of `value` (its top folder `top`) written to the open `fd` in
// large pieces: a storage comes whole, but headers and pickle opcodes a few
// bytes at a time. Errors name `named`.
void write_to(const Value& value, const std::string& top, int fd, const std::string& named) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::string pending;
  pending.reserve(kChunk);
  write_archive(value, top, [&](const char* p, size_t n) {
    // A native program's first SIGINT or SIGTERM ends a long write here, a
    // chunk later at most; its writer removes the file cut short.
    check_signal();
    if (pending.size() + n > kChunk) {
      files::write_all(fd, pending, named);
      pending.clear();
    }
    if (n >= kChunk) files::write_all(fd, std::string_view(p, n), named);
    else pending.append(p, n);
  }, 0xFFFFFFFFull);
  files::write_all(fd, pending, named);
}

}  // namespace

void save(const Value& value, const std::string& path) {
  files::replace_atomically(
      path, [&](int fd, const std::string& named) { write_to(value, archive_name(path), fd, named); },
      {.as_overwrite = true, .sync = false});
}

void save_into(const Value& value, const std::string& temp_path, const std::string& top, const std::string& named) {
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, named);
  try {
    write_to(value, top, fd, named);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_os_error(errno, named);
}

std::string save_bytes(const Value& value) {
  std::string out;
  write_archive(value, "archive", [&](const char* p, size_t n) { out.append(p, n); }, 0xFFFFFFFFull);
  return out;
}

bool is_torch_zip(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[4] = {};
  size_t n = std::fread(head, 1, 4, f);
  std::fclose(f);
  return n == 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
}

}  // namespace orvane::weights
