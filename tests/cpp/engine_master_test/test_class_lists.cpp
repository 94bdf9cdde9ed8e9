// The tester's loaders check a class list against the classifier its
// checkpoint stores before they build a network for it: a names list or a
// class list of another length is refused with what each holds.
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "tester_env.h"
#include "weights/weights_file.h"

using namespace orvane;
using namespace tester_env;

namespace {

const std::string kCostly = std::string(ORVANE_TEST_FIXTURES) + "/costly/";

class ClassListTest : public TesterTest {
 protected:
  // What the tester says when it stops on `bundle`.
  std::string refusal(const std::string& bundle, const std::string& images) {
    ::setenv("ORVANE_BUNDLE", bundle.c_str(), 1);
    master_test::detail::reset_for_testing();  // a run keeps the folders it set
    try {
      run({"--images", images, "--output", dir.str("out"), "--allow-unsigned"});
    } catch (const RuntimeError& e) {
      return e.what();
    }
    return "(tested)";
  }
};

}  // namespace

TEST_F(ClassListTest, BundleHeadsRefusedBeforeBuilding) {
  const std::string images = make_images();
  struct Case {
    const char* bundle;
    std::string message;
  };
  const std::string model = dir.str("out") + "/_model";
  const Case cases[] = {
      // 1,000 names over a classifier of 2 rows.
      {"tag_names_past_rows.pt", "tag names file " + model + "/orvane_tag/tag_names.json lists 1000 names, but the "
                                 "tag classifier in " + model + "/orvane_tag/best.pt stores 2 rows (head.4.weight)"},
      // A keypoint checkpoint listing 3 classes over a classifier of 2.
      {"seg_classes_past_rows.pt", "segmentation checkpoint " + model + "/orvane_keypoint/best_seg.pt lists 3 "
                                   "classes, but its classifier stores 2 rows (classifier.weight)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(refusal(kCostly + c.bundle, images), c.message);
  }
}

TEST_F(ClassListTest, TagCountAskedForMustFitTheStoredRows) {
  Dict sd;
  auto storage = std::make_shared<Storage>();
  storage->bytes.assign(2 * 1280 * 4, '\0');
  TensorValue rows;
  rows.storage = storage;
  rows.shape = {2, 1280};
  rows.stride = {1280, 1};
  sd.set("head.4.weight", Value(rows));
  Dict ckpt;
  ckpt.set("model_state_dict", Value(sd));
  const std::string path = dir.str("tag.pt");
  weights::save(Value(ckpt), path);
  try {
    master_test::load_tag_model(path, 3, c10::kCPU);
    ADD_FAILURE() << "loaded";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "the tag classifier in " + path +
                                         " stores 2 rows (head.4.weight), not one for each of the 3 tags asked for");
  }
}
