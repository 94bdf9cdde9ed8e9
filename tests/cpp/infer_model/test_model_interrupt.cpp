// An interrupt while a model is built from a bundle: the unpacking reaches a
// check before every file and the loading before every head, and wherever
// the interrupt comes the temporary folder goes with the half-built model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/interrupt.h"
#include "fixture.h"
#include "orvane_infer/model/model.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The entries of the temporary folder (private to this test program).
std::vector<std::string> tmp_entries() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string n = e.path().filename().string();
    if (n.rfind("orvane_test_", 0) != 0) out.push_back(n);
  }
  return out;
}

// An interrupt check that counts its calls and interrupts the `at`-th (0:
// never); removed when it goes.
struct CountingCheck {
  int calls = 0;
  explicit CountingCheck(int at) {
    orvane::set_interrupt_check([this, at] {
      if (++calls == at) throw orvane::HostInterrupt{};
    });
  }
  ~CountingCheck() { orvane::set_interrupt_check({}); }
};

}  // namespace

TEST(ModelInterrupt, EveryCheckWhileBuildingFromABundleLeavesNoFolder) {
  TempDir dir;
  infer_fixture::RunSpec spec;
  spec.fixed = true;
  spec.polygon_seg = spec.keypoint = spec.polyline = false;  // a detector and a tag head: three files
  infer_fixture::write_run_folder(dir.str("run"), spec);
  const std::string bundle = infer_fixture::write_bundle_of(dir.str("run"), spec);
  orvane::model::ModelOptions cpu;
  cpu.device = "cpu";
  const auto before = tmp_entries();

  int checks = 0;
  {
    CountingCheck count(0);
    orvane::model::OrvaneModel m(bundle, cpu);
    checks = count.calls;
    EXPECT_EQ(m.tasks(), (std::vector<std::string>{"bbox", "tag"}));
  }
  EXPECT_EQ(tmp_entries(), before);
  // One check after the bundle is read, one before each of its files and
  // one before each head is loaded.
  EXPECT_GE(checks, 6);
  for (int at = 1; at <= checks; ++at) {
    SCOPED_TRACE(at);
    CountingCheck interrupt(at);
    EXPECT_THROW(orvane::model::OrvaneModel(bundle, cpu), orvane::HostInterrupt);
    EXPECT_EQ(tmp_entries(), before);
  }
}
