// Bundle names, keys and head kinds.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/pytext.h"
#include "helpers.h"
#include "orvane_infer/bundle/bundle.h"

using namespace orvane;
using namespace orvane::bundle;

// Names that are empty or falsy in the Python sense (None, "", False, 0) give no name at all,
// while any other value here becomes a file name ending in .pt.
TEST(CleanBundleName, Table) {
  struct Case {
    Value name;
    std::optional<std::string> want;
  };
  // Both slash kinds separate folders and only the last part is kept. An ending counts as .pt in
  // either case, so x.PT stays as it is after trimming, but a.pth is not one and becomes a.pth.pt.
  const Case cases[] = {
      {Value(), std::nullopt},
      {Value(""), std::nullopt},
      {Value(false), std::nullopt},
      {Value(0), std::nullopt},
      {Value("runs/old/model"), "model.pt"},
      {Value("C:\\models\\a.pt"), "a.pt"},
      {Value("  x.PT  "), "x.PT"},
      {Value("a.pth"), "a.pth.pt"},
      {Value("models/"), "models.pt"},
      {Value(7), "7.pt"},
      {Value("orvane_lettuce_v3"), "orvane_lettuce_v3.pt"},
  };
  for (const auto& c : cases) EXPECT_EQ(_clean_bundle_name(c.name), c.want) << pytext::repr(c.name);
}

TEST(CleanBundleName, RefusalsShowTheNameAsPassed) {
  // Each of these leaves no plain file name: blank text, no last part, dot parts, a colon or a
  // NUL. The explicit length 3 matters, because a string built from the bare literal would stop at
  // the NUL and hold just "a".
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "'   '"}, {"/", "'/'"}, {"a/..", "'a/..'"}, {"./", "'./'"}, {"c:x.pt", "'c:x.pt'"},
      {std::string("a\0b", 3), "'a\\x00b'"},
  };
  for (const auto& [name, shown] : cases) {
    try {
      _clean_bundle_name(Value(name));
      // Records the failure without leaving the loop, so the remaining names are still tried.
      ADD_FAILURE() << shown;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "invalid model name " + shown + ": give a plain filename like orvane_lettuce_v3.pt");
    }
  }
}

// The answer comes from the path text. From /r/q to /s/b.pt the way goes up past q and r, then
// down, giving ../../s/b.pt; a path equal to the root gives a single dot.
TEST(RelKey, TextualRelativePaths) {
  EXPECT_EQ(_relkey("/r/a", "/r/a"), ".");
  EXPECT_EQ(_relkey("/r/sub/../x.pt", "/r"), "x.pt");
  EXPECT_EQ(_relkey("/r/a/b.pt", "/r"), "a/b.pt");
  EXPECT_EQ(_relkey("/s/b.pt", "/r/q"), "../../s/b.pt");
  EXPECT_THROW(_relkey("", "/r"), ValueError);
}

TEST(InsideKey, PlainAndThroughLinks) {
  TempDir t;
  write_file(t.path / "run" / "orvane_tag" / "best.pt", "T");
  write_file(t.path / "sib" / "x.pt", "S");
  // The link gives the same file two spellings, which a comparison of the path text alone would
  // take for different places.
  fs::create_directory_symlink(t.path / "run", t.path / "alias");
  EXPECT_EQ(_inside_key(t.str("run/orvane_tag/best.pt"), t.str("run")), "orvane_tag/best.pt");
  // A file outside the root yields no key, rather than one that climbs out with "..".
  EXPECT_EQ(_inside_key(t.str("sib/x.pt"), t.str("run")), std::nullopt);
  EXPECT_EQ(_inside_key(t.str(), t.str("run")), std::nullopt);
  // The root through a link, the file by its real place, and the reverse.
  EXPECT_EQ(_inside_key(t.str("run/orvane_tag/best.pt"), t.str("alias")), "orvane_tag/best.pt");
  EXPECT_EQ(_inside_key(t.str("alias/orvane_tag/best.pt"), t.str("run")), "orvane_tag/best.pt");
}

// The folder matters as well as the file name: train/weights/best.pt is yolo under a head folder
// but tag without one. Matching is case-sensitive, so BEST.pt is unknown.
TEST(KindFor, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"orvane_bb/train/weights/best.pt", "yolo"},
      {"orvane_polygon/train/weights/best.pt", "yolo"},
      {"train/weights/best.pt", "tag"},
      {"orvane_tag/best.pt", "tag"},
      {"orvane_polygon/best_polygon_seg.pt", "seg"},
      {"orvane_keypoint/best_seg.pt", "seg"},
      {"orvane_tag/BEST.pt", "unknown"},
      {"orvane_tag/checkpoint_ep5.pt", "unknown"},
  };
  for (const auto& [key, kind] : cases) EXPECT_EQ(_kind_for(key), kind) << key;
}
