// The latin-1 text codec of bytes values against a byte-at-a-time reference:
// every input is decoded as text (accepted exactly when the reference
// accepts it, to the same bytes, never writing outside its output) and
// encoded as bytes (to the reference's text, which decodes back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "weights/latin1.h"

namespace {

bool reference_decode(std::string_view t, std::string& out) {
  out.clear();
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0xC0) == 0x80) {
      out.push_back(static_cast<char>(((c & 3) << 6) | (static_cast<unsigned char>(t[++i]) & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

std::string reference_encode(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::weights;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Decoding, into a heap buffer of exactly the reported size so that the
  // sanitizer sees any store outside it.
  std::string want;
  bool valid = reference_decode(in, want);
  size_t n = latin1_size_of_utf8(in);
  char* out = static_cast<char*>(std::malloc(n ? n : 1));
  bool ok = utf8_to_latin1(in, out, n);
  if (ok != valid) std::abort();
  if (ok && (n != want.size() || std::memcmp(out, want.data(), n) != 0)) std::abort();
  std::free(out);

  // Encoding, and back.
  std::string text(utf8_size_of_latin1(in), '\0');
  if (latin1_to_utf8(in, text.data()) != text.data() + text.size()) std::abort();
  if (text != reference_encode(in)) std::abort();
  if (latin1_from_utf8(text) != in) std::abort();
  return 0;
}
