// The replay's own check: an entry that does what its input names, so that
// each bound and each kind of failure is seen to trip (the inputs are in
// tests/fixtures/fuzz_replay, each named for the verdict it must get). White
// space after the word pads an input to the size its memory bound is
// reckoned on.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"

namespace {

volatile unsigned g_sink = 0;
char* volatile g_leak = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string word(reinterpret_cast<const char*>(data), size);
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
  if (word == "spin") {
    for (;;) g_sink = g_sink + 1;
  } else if (word == "grow") {
    // Touched pages, 16 MB at a time, up to 4 GB.
    std::vector<char*> blocks;
    for (int i = 0; i < 256; ++i) {
      char* b = new char[16 << 20];
      std::memset(b, i, 16 << 20);
      blocks.push_back(b);
    }
    for (char* b : blocks) delete[] b;
  } else if (word.starts_with("touch ")) {
    // "touch N": N MB held and touched, then freed.
    const size_t mb = std::strtoul(word.c_str() + 6, nullptr, 10);
    char* b = new char[mb << 20];
    std::memset(b, 1, mb << 20);
    g_sink = b[(mb << 20) - 1];
    delete[] b;
  } else if (word == "huge") {
    char* b = new char[size_t{1536} << 20];
    b[0] = 1;
    g_sink = b[0];
    delete[] b;
  } else if (word == "overflow") {
    std::vector<char> v(8);
    volatile size_t at = 8;
    g_sink = v.data()[at];
  } else if (word == "signed") {
    volatile int big = INT_MAX;
    g_sink = big + 1;
  } else if (word == "leak") {
    g_leak = new char[100];
    g_leak = nullptr;
  } else if (word == "foreign") {
    throw std::out_of_range("probe index 7");
  } else if (word == "unknown") {
    throw 7;
  } else if (word == "typed") {
    // The project's errors are each entry's own to catch.
    try {
      throw orvane::ValueError("refused");
    } catch (const orvane::Error&) {
    }
  } else if (word == "abort") {
    std::abort();
  }
  return 0;
}
