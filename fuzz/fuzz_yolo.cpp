// Feeds arbitrary bytes to the YOLO reader through the public load path.
//
// The input is split at its first NUL byte: the bytes before it are the
// data.yaml, the bytes after it the label file labels/a.txt (an input
// without a NUL is a data.yaml alone, with an empty label file). They are
// written into a scratch dataset folder that also holds images/a.png, a
// valid 4 x 3 PNG, so that the reader gets as far as the label lines.
//
// A data.yaml may name any folder on the machine as an image source, and the
// reader then walks it: that is its job, but a fuzzer that writes "train: /"
// would time out on the machine's whole disk. Inputs whose data.yaml could
// spell a path out of the scratch folder (a '/', "..", or an escape that
// makes '.' or '/') are therefore passed over.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/loaders.h"

namespace {

const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x00, 0x00, 0x91, 0x9f, 0xf1, 0x1a, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x40, 0x01, 0x00, 0x00, 0x0f, 0x00,
    0x01, 0xb5, 0x56, 0x29, 0x3e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The value of the `digits` hex digits at text[i], or -1.
long hex_at(std::string_view text, size_t i, size_t digits) {
  if (i + digits > text.size()) return -1;
  long v = 0;
  for (size_t k = i; k < i + digits; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// True when the YAML text could spell a path that leaves its folder.
bool may_leave_folder(std::string_view yaml) {
  if (yaml.find('/') != std::string_view::npos || yaml.find("..") != std::string_view::npos) return true;
  for (size_t i = yaml.find('\\'); i != std::string_view::npos; i = yaml.find('\\', i + 1)) {
    if (i + 1 >= yaml.size()) break;
    char c = yaml[i + 1];
    size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    long v = digits ? hex_at(yaml, i + 2, digits) : -1;
    if (c == '/' || v == '.' || v == '/') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = orvane::fuzz::bytes_of(data, size);
  const size_t nul = input.find('\0');
  const std::string_view yaml = input.substr(0, nul);
  const std::string_view labels = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  if (may_leave_folder(yaml)) return 0;

  const std::string root = orvane::fuzz::scratch_path("dataset");
  orvane::fuzz::put_file(root + "/data.yaml", yaml);
  orvane::fuzz::put_file(root + "/labels/a.txt", labels);
  orvane::fuzz::put_file(root + "/images/a.png", std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng));
  try {
    orvane::data::load_dataset(root + "/data.yaml", "", "", [](const std::string&) {});
  } catch (const orvane::Error&) {
  }
  orvane::fuzz::clear_scratch();
  return 0;
}
