// Feeds arbitrary bytes to the allow-list unpickler, with storages of any
// small requested size available under every key, so that the fuzzer reaches
// tensor rebuilding without having to forge an archive.
#include <cstddef>
#include <cstdint>

#include "weights/pickle.h"
#include "weights/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  // The storages made up for one input stay within 1 MB in all, as a file
  // of that size could hold them: beyond that the harness, not the reader,
  // would spend the memory.
  uint64_t made = 0;
  weights::StorageLookup lookup = [&made](const std::string& key, DType dtype, int64_t numel) {
    if (numel > (1 << 16) || key.size() > 16) throw weights::WeightFileError("storage too large for the fuzzer");
    made += static_cast<uint64_t>(numel) * dtype_size(dtype);
    if (made > (uint64_t{1} << 20)) throw weights::WeightFileError("storages too large for the fuzzer");
    auto s = std::make_shared<Storage>();
    s->dtype = dtype;
    s->bytes.assign(static_cast<size_t>(numel) * dtype_size(dtype), '\x5a');
    return std::shared_ptr<const Storage>(s);
  };
  try {
    Value v = weights::unpickle(std::string_view(reinterpret_cast<const char*>(data), size), lookup);
    // Whatever was accepted must also be writable again.
    std::string out;
    weights::pickle(v, [&](const char* p, size_t n) { out.append(p, n); });
  } catch (const weights::WeightFileError&) {
  }
  return 0;
}
