// The tester stopped by an interrupt: while the bundle is being unpacked,
// "_model" stays as it was; once it is in place, "_model" is the bundle's;
// no half-made folder is ever left beside it.
#include <filesystem>
#include <set>

#include "common/errors.h"
#include "common/interrupt.h"
#include "tester_env.h"

using namespace tester_env;
namespace fs = std::filesystem;

namespace {

class InterruptTest : public TesterTest {
 protected:
  void TearDown() override {
    orvane::set_interrupt_check({});
    TesterTest::TearDown();
  }

  // Interrupts the `at`-th interrupt check (0: none) of one run; returns
  // how many checks it reached and whether the interrupt ended it.
  std::pair<int, bool> run_until(int at) {
    orvane::master_test::detail::reset_for_testing();  // a run rebases the model paths for the process
    int calls = 0;
    orvane::set_interrupt_check([&calls, at] {
      if (++calls == at) throw orvane::HostInterrupt{};
    });
    bool interrupted = false;
    try {
      EXPECT_EQ(run({"--images", dir.str("images"), "--output", dir.str("out"), "--allow-unsigned"}), 0);
    } catch (const orvane::HostInterrupt&) {
      interrupted = true;
    }
    orvane::set_interrupt_check({});
    return {calls, interrupted};
  }

  std::set<std::string> out_entries() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.str("out"))) names.insert(e.path().filename().string());
    return names;
  }
};

}  // namespace

TEST_F(InterruptTest, BundleStoppedWhileUnpackingLeavesModelFolderAsItWas) {
  infer_fixture::RunSpec spec = fixed_spec();
  spec.polygon_seg = spec.keypoint = false;  // the tag head: two files
  infer_fixture::write_run_folder(dir.str("made"), spec);
  const std::string bundle = infer_fixture::write_bundle_of(dir.str("made"), spec);
  const std::string bundle_tag = read_file(dir.str("made/orvane_tag/best.pt"));
  make_images();
  const std::string model_dir = dir.str("out") + "/_model";
  ::setenv("ORVANE_BUNDLE", bundle.c_str(), 1);

  const int checks = run_until(0).first;
  ASSERT_GT(checks, 0);
  int kept = 0;
  for (int at = 1; at <= checks; ++at) {
    SCOPED_TRACE(at);
    fs::remove_all(model_dir);
    fs::create_directories(model_dir + "/orvane_tag");
    write_file(model_dir + "/orvane_tag/best.pt", "earlier");
    write_file(model_dir + "/notes.txt", "mine");
    EXPECT_TRUE(run_until(at).second);
    const std::string tag = read_file(model_dir + "/orvane_tag/best.pt");
    EXPECT_TRUE(tag == "earlier" || tag == bundle_tag);
    if (tag == "earlier") ++kept;
    EXPECT_EQ(read_file(model_dir + "/notes.txt"), "mine");
    for (const std::string& name : out_entries()) {
      EXPECT_EQ(name.rfind(".orvane-", 0), std::string::npos) << name;  // the bundle's folder went with the run
    }
  }
  // The unpacking itself reaches a check before each of the bundle's two files.
  EXPECT_GE(kept, 2);
}
