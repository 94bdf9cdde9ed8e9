// Weight files that name far more than they hold: the reader refuses them at
// the cost of reading them, and still takes ordinary sharing (tied weights,
// a small broadcast view).
#include <gtest/gtest.h>

#include <string>

#include "weights_test_util.h"

using namespace orvane;

namespace {

const std::string kCostly = std::string(ORVANE_TEST_FIXTURES) + "/costly/";

}  // namespace

TEST(WeightsCostly, RefusedWithTheirReason) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      // 20 storage records on one 4 kB region.
      {"overlapping_members.pt", "zip members archive/data/0 and archive/data/1 overlap"},
      // 700,000,000 elements with stride 0 over one stored element.
      {"view_past_storage.pt", "pickle's tensors show more data than the file holds"},
      // One 64 kB storage shown by 100 tensors.
      {"one_storage_many_views.pt", "pickle's tensors show more data than the file holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kCostly + c.file;
    try {
      weights::load(path);
      ADD_FAILURE() << "accepted";
    } catch (const weights::WeightFileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(WeightsCostly, SharingExpandsNoFurtherThanTheFileAllows) {
  // Each level lists the level below twice: a pickle of 2 + 8n bytes expands
  // to 2^n values. Far fewer than a million are still far more than it holds.
  auto doublings = [](int levels) {
    std::string body = "]" + wt::text("x") + "a";
    for (int i = 0; i < levels; ++i) body += std::string("q\0(h\0h\0l", 8);
    return wt::archive(wt::pickle(body));
  };
  for (int levels : {17, 19}) {
    SCOPED_TRACE(levels);
    try {
      weights::load_bytes(doublings(levels));
      ADD_FAILURE() << "accepted";
    } catch (const weights::WeightFileError& e) {
      EXPECT_NE(std::string(e.what()).find("pickle expands to too many objects through shared references"),
                std::string::npos)
          << e.what();
    }
  }
  // A list that names one shared text once for each of its entries loads:
  // each reference takes bytes of its own.
  std::string many = "(" + wt::text("train") + "q\x01";
  for (int i = 0; i < 100000; ++i) many += "h\x01";
  const Value v = weights::load_bytes(wt::archive(wt::pickle(many + "l")));
  EXPECT_EQ(v.as<List>().items.size(), 100001u);
}

TEST(WeightsCostly, OrdinarySharingLoads) {
  const Value v = weights::load(kCostly + "tied_weights.pt");
  const Dict& d = v.as<Dict>();
  const auto& a = d.find("a")->as<TensorValue>();
  const auto& b = d.find("b")->as<TensorValue>();
  EXPECT_EQ(a.storage, b.storage);
  EXPECT_EQ(d.find("bias")->as<TensorValue>().numel(), 1000);
}

TEST(WeightsCostly, MemberRunningIntoTheDirectory) {
  // A member whose size runs past its data into the central directory.
  std::string a = wt::archive(wt::pickle("N"), {{"data/0", std::string(100, 'x')}});
  auto entries = weights::zip::read_directory(a);
  const std::string name = "archive/data/0";
  const size_t pos = a.find(name, entries.back().data_offset);
  ASSERT_NE(pos, std::string::npos);
  const size_t hdr = pos - 46;
  const weights::zip::Entry* member = nullptr;
  for (const auto& e : entries)
    if (e.name == name) member = &e;
  ASSERT_NE(member, nullptr);
  // Within the archive (not truncated), past the start of the directory.
  const std::string longer = wt::le(a.size() - member->data_offset - 1, 4);
  a.replace(hdr + 20, 4, longer);
  a.replace(hdr + 24, 4, longer);
  try {
    weights::load_bytes(a);
    ADD_FAILURE() << "accepted";
  } catch (const weights::WeightFileError& e) {
    EXPECT_NE(std::string(e.what()).find("zip member archive/data/0 runs into the central directory"),
              std::string::npos)
        << e.what();
  }
}
