// The polyline tool checks the checkpoint's class list against the stored
// classifier before it builds a network: a list of another length is
// refused with what each holds.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "fixture.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "temp_dir.h"

using namespace orvane;

TEST(LoadSegModelClassList, RefusedBeforeBuilding) {
  TempDir dir;
  struct Case {
    std::vector<std::string> classes;
    int64_t stored;
  };
  for (const Case& c : {Case{{"a", "b", "c"}, 2}, Case{{"a"}, 2}}) {
    SCOPED_TRACE(c.classes.size());
    polyline_fixture::CkptSpec spec;
    spec.classes = c.classes;
    spec.logits.assign(c.classes.size(), 1.0f);
    spec.net_classes = c.stored;
    const std::string path = dir.str("best_seg.pt");
    polyline_fixture::write_checkpoint(path, spec);
    try {
      test_polyline_seg::load_seg_model(path, c10::Device(c10::kCPU));
      ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "segmentation checkpoint " + path + " lists " +
                                           std::to_string(c.classes.size()) +
                                           " classes, but its classifier stores 2 rows (classifier.weight)");
    }
  }
}
