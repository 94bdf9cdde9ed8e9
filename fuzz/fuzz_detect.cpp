// Feeds arbitrary bytes to format detection: written as a file under each
// name detection tells apart (.xml, .json, .yaml, no extension), then as the
// annotation files of a folder (one .xml and one .json), which detection
// sniffs one after the other.
#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/loaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = orvane::fuzz::bytes_of(data, size);
  auto detect = [](const std::string& path) {
    try {
      orvane::data::detect_format(path);
    } catch (const orvane::Error&) {
    }
  };
  for (const char* name : {"a.xml", "a.json", "a.yaml", "a"}) {
    const std::string path = orvane::fuzz::scratch_path(name);
    orvane::fuzz::put_file(path, bytes);
    detect(path);
  }
  const std::string folder = orvane::fuzz::scratch_path("folder");
  orvane::fuzz::put_file(folder + "/a.xml", bytes);
  orvane::fuzz::put_file(folder + "/a.json", bytes);
  detect(folder);
  orvane::fuzz::clear_scratch();
  return 0;
}
