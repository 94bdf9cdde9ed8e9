// Texts holding lone surrogates or undecodable file-name bytes (class names,
// tag names and the bundle's own texts travel in weight files): written as
// the host pickles the same str, read back as the same text, and the same
// str in the host's torch.
#include <gtest/gtest.h>

#include "weights/weights_file.h"
#include "weights_test_util.h"

using namespace orvane;
using namespace wt;

namespace {

// The texts as the system holds them and as the host's str shows them.
const std::pair<std::string, const char*> kPickledTexts[] = {
    {"car", "car"},
    {"bad\xFF.png", "bad\\udcff.png"},                  // an undecodable file-name byte
    {"\xED\xA0\x80" "day", "\\ud800day"},               // a lone surrogate from a JSON escape
    {"\x80\xED\xB2\x80", "\\udc80\\udced\\udcb2\\udc80"},  // U+DC80's own form is three bytes
    {"\xF0\x9F\x9A\x97" "car", "\\U0001f697car"},
};

Value pickled_texts_value() {
  List l;
  for (const auto& [text, py] : kPickledTexts) l.items.emplace_back(text);
  return Value(std::move(l));
}

TEST(PickledTexts, ReadBackUnchanged) {
  const Value back = weights::load_bytes(weights::save_bytes(pickled_texts_value()));
  ASSERT_EQ(back.as<List>().items.size(), std::size(kPickledTexts));
  for (size_t i = 0; i < std::size(kPickledTexts); ++i) {
    EXPECT_EQ(back.as<List>().items[i].as<std::string>(), kPickledTexts[i].first);
  }
}

TEST(PickledTexts, AreTheHostsStrs) {
  weights::save(pickled_texts_value(), (temp_dir() / "texts.pt").string());
  std::string want = "[";
  for (const auto& [text, py] : kPickledTexts) want += std::string(want.size() > 1 ? ", " : "") + "'" + py + "'";
  want += "]";
  std::string out;
  ASSERT_EQ(run_python("import torch\n"
                       "v = torch.load('texts.pt', weights_only=True)\n"
                       "assert v == " + want + ", ascii(v)\n"
                       "torch.save(v, 'texts_py.pt')\n",
                       out),
            0)
      << out;
  // And what the host pickles of those strs reads as the same texts here.
  const Value back = weights::load((temp_dir() / "texts_py.pt").string());
  for (size_t i = 0; i < std::size(kPickledTexts); ++i) {
    EXPECT_EQ(back.as<List>().items[i].as<std::string>(), kPickledTexts[i].first);
  }
}

}  // namespace
