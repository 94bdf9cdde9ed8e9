// Bundles that name far more than they hold: each is refused at the cost of
// reading it, before any network is built for it, with or without a key.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/signing/signing.h"

using namespace orvane;

namespace {

const std::string kCostly = std::string(ORVANE_TEST_FIXTURES) + "/costly/";

std::string load_error(const std::string& file, const model::ModelOptions& o) {
  try {
    model::OrvaneModel m(kCostly + file, o);
  } catch (const Error& e) {
    return e.what();
  }
  return "(loaded)";
}

}  // namespace

TEST(CostlyBundles, HeadsRefusedBeforeBuilding) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"tag_names_past_rows.pt",
       "/orvane_tag/tag_names.json lists 1000 names, but the tag classifier in "},
      {"tag_view_past_storage.pt", "pickle's tensors show more data than the file holds"},
      {"seg_classes_past_rows.pt", " lists 3 classes, but its classifier stores 2 rows (classifier.weight)"},
      {"detector_wide_convolutions.pt", "weights do not fit the model: missing keys: model.0.conv.weight"},
      {"detector_large_kernels.pt", "weights do not fit the model: missing keys: model.0.conv.weight"},
  };
  model::ModelOptions o;
  o.device = "cpu";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string msg = load_error(c.file, o);
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

TEST(CostlyBundles, RefusedWithAKeyAtTheCostOfReading) {
  // Zip members sharing one region inside the payload's train_meta: refused
  // as the file is read, whether a key, a signature or nothing is asked for.
  const std::string file = kCostly + "train_meta_overlapping_members.pt";
  const std::string overlap = "zip members archive/data/0 and archive/data/1 overlap";
  const auto key = signing::KeyArg::bytes(std::string(32, '\1'));
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    try {
      bundle::load_bundle(file, how == 0 ? std::optional<signing::KeyArg>(key) : std::nullopt, how == 1);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), file + ": " + overlap);
    }
  }
}
