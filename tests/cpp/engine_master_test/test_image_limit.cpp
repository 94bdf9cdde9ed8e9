// The batch tester and the images it cannot take: one above the pixel limit
// is skipped with the reason while the rest are tested, and drawings that
// would replace the images themselves are refused before anything is made.
#include <filesystem>

#include "common/errors.h"
#include "orvane_infer/cli/cli.h"
#include "tester_env.h"

using namespace orvane;
using namespace tester_env;
namespace fs = std::filesystem;

namespace {

class ImageLimitTest : public TesterTest {};

}  // namespace

TEST_F(ImageLimitTest, AnImageAboveTheLimitIsSkippedWithTheReasonAndTheRestTested) {
  infer_fixture::write_run_folder(dir.str("run"), fixed_spec());
  const std::string images = make_images();
  const std::string bomb = images + "/bomb.jpg";
  fs::copy_file(std::string(ORVANE_TEST_FIXTURES) + "/images/bomb_20000x20000.jpg", bomb);
  ASSERT_EQ(run({"--images", images, "--output", dir.str("out")}), 0);
  EXPECT_NE(console.out.find("  Skipping unreadable: bad.png\n  "), std::string::npos) << console.out;
  EXPECT_NE(console.out.find("  Skipping unreadable: bomb.jpg\n    image '" + bomb +
                             "': 20000 x 20000 pixels, above the limit of 178956970 pixels (set "
                             "ORVANE_MAX_IMAGE_PIXELS to raise it)\n"),
            std::string::npos)
      << console.out;
  for (const char* n : {"B.png", "a.jpeg", "b.jpg"}) EXPECT_TRUE(fs::exists(dir.str("out/annotated/") + n)) << n;
  EXPECT_FALSE(fs::exists(dir.str("out/annotated/bomb.jpg")));
  EXPECT_EQ(read_file(dir.str("out/predictions_cvat.xml")).find("bomb"), std::string::npos);
}

TEST_F(ImageLimitTest, DrawingsThatWouldReplaceTheImagesAreRefused) {
  infer_fixture::write_run_folder(dir.str("run"), fixed_spec());
  const std::string images = make_images("out/annotated");
  fs::create_directory_symlink(dir.str("out"), dir.str("link"));
  const std::string before = read_file(images + "/b.jpg");
  for (const std::string& output : {dir.str("out"), dir.str("link")}) {
    try {
      run({"--images", images, "--output", output});
      ADD_FAILURE() << "no refusal for " << output;
    } catch (const cli::SystemExit& e) {
      EXPECT_EQ(e.message, "  ERROR: the annotated images would replace the images: " + output +
                               "/annotated is the images folder " + images + "\n  Pass another --output DIR.");
    }
    EXPECT_EQ(read_file(images + "/b.jpg"), before);
    EXPECT_FALSE(fs::exists(dir.str("out/predictions_cvat.xml")));
  }
}
