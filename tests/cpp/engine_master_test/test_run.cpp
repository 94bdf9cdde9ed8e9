// The tester's run end to end on tiny fixed-weight run folders and bundles:
// console lines, processing order, the five output files against goldens,
// the refusals and the bundle's safe loading.
#include <cstring>
#include <filesystem>
#include <regex>

#include "common/errors.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/cli/cli.h"
#include "orvane_infer/signing/signing.h"
#include "tester_env.h"

using namespace orvane;
using namespace tester_env;
namespace fs = std::filesystem;

namespace {

// Time-dependent figures masked so the text can be compared with a golden.
std::string mask_times(std::string s) {
  s = std::regex_replace(s, std::regex("Total time       : [0-9]+:[0-9]{2}:[0-9]{2}"), "Total time       : <T>");
  s = std::regex_replace(s, std::regex("Avg per image    : [0-9]+\\.[0-9]{2}s"), "Avg per image    : <A>s");
  s = std::regex_replace(s, std::regex("Date         : [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}"),
                         "Date         : <D>");
  return s;
}

class RunTest : public TesterTest {};

TEST_F(RunTest, RunFolderGivesTheGoldenConsoleAndFiles) {
  infer_fixture::write_run_folder(dir.str("run"), fixed_spec());
  const std::string images = make_images();
  const std::string output = dir.str("out");
  ASSERT_EQ(run({"--images", images, "--output", output}), 0);
  EXPECT_EQ(console.err, "");
  const std::string root = dir.str();
  expect_golden("run_console.txt", mask_times(replace_all(console.out, root, "<TMP>")));
  // Records end in CR LF; the label with a comma is quoted.
  expect_golden("per_image_stats.csv", read_file(output + "/per_image_stats.csv"));
  expect_golden("polygon_diagnostic.csv", read_file(output + "/polygon_diagnostic.csv"));
  EXPECT_NE(read_file(output + "/polygon_diagnostic.csv").find("\"field, wet\""), std::string::npos);
  expect_golden("summary_report.txt", mask_times(replace_all(read_file(output + "/summary_report.txt"), root, "<TMP>")));
  expect_golden("predictions_coco.json", read_file(output + "/predictions_coco.json"));
  expect_golden("predictions_cvat.xml", read_file(output + "/predictions_cvat.xml"));
  // One annotated image per readable input, under its own name.
  for (const char* n : {"B.png", "a.jpeg", "b.jpg"}) EXPECT_TRUE(fs::exists(output + "/annotated/" + n)) << n;
  EXPECT_FALSE(fs::exists(output + "/annotated/bad.png"));
  // The run replaced the folders for the rest of the process.
  EXPECT_EQ(master_test::settings().IMAGES_DIR, images);
  EXPECT_EQ(master_test::settings().OUTPUT_DIR, output);
}

TEST_F(RunTest, NoModelsFoundIsARefusalAndWritesNoFile) {
  make_images();
  ::setenv("TEST_IMG_DIR", dir.str("images").c_str(), 1);
  ::setenv("TEST_OUTPUT_DIR", dir.str("out").c_str(), 1);
  master_test::detail::reset_for_testing();
  // Nothing was tested: status 1 with the message on standard error.
  try {
    run({});
    ADD_FAILURE() << "no refusal";
  } catch (const cli::SystemExit& e) {
    EXPECT_EQ(e.message, "  ERROR: No models found. Check paths in USER SETTINGS.");
  }
  const std::string expected =
      "\n--- Loading models ---\n"
      "  \u2717 Bbox model      : not found \u2014 skipped\n"
      "  \u2717 Polygon model   : not found \u2014 skipped\n"
      "  \u2717 Keypoint model  : not found \u2014 skipped\n"
      "  \u2717 Polyline model  : not found \u2014 skipped\n"
      "  \u2717 Tag model       : not found \u2014 skipped\n"
      "\n";
  ASSERT_GE(console.out.size(), expected.size());
  EXPECT_EQ(console.out.substr(console.out.size() - expected.size()), expected);
  // A run with nothing to test makes nothing: no output folder, no annotated/.
  EXPECT_FALSE(fs::exists(dir.str("out")));
}

// The detectors and the tag head run at INPUT_SIZE (32 here): one note names
// the heads trained at another size, and the size to set when they agree.
TEST_F(RunTest, ANoteNamesTheHeadsTrainedAtAnotherSize) {
  struct Case {
    const char* name;
    bool bbox;          // the detector fixture is trained at 64
    int64_t tag_input;  // the tag head's
    const char* note;   // nullptr: none
  };
  const Case cases[] = {
      {"every head at INPUT_SIZE", false, 32, nullptr},
      {"the tag head alone", false, 96,
       "  NOTE: heads run at INPUT_SIZE 32 here, and some were trained at another size (tag at 96); set "
       "INPUT_SIZE=96 to test them at the size they were trained at\n"},
      {"two sizes", true, 96,
       "  NOTE: heads run at INPUT_SIZE 32 here, and some were trained at another size (bbox at 64, tag at 96); "
       "set INPUT_SIZE to test them at the size they were trained at\n"},
      {"one size", true, 64,
       "  NOTE: heads run at INPUT_SIZE 32 here, and some were trained at another size (bbox at 64, tag at 64); "
       "set INPUT_SIZE=64 to test them at the size they were trained at\n"},
  };
  const std::string images = make_images();
  for (const Case& c : cases) {
    infer_fixture::RunSpec spec = fixed_spec();
    spec.bbox = c.bbox;
    spec.tag_input = c.tag_input;
    const std::string run_dir = dir.str("run");
    fs::remove_all(run_dir);
    infer_fixture::write_run_folder(run_dir, spec);
    console.clear();
    ASSERT_EQ(run({"--images", images, "--output", dir.str("out")}), 0) << c.name;
    const size_t at = console.out.find("  NOTE: heads run at INPUT_SIZE");
    if (c.note == nullptr) {
      EXPECT_EQ(at, std::string::npos) << c.name;
      continue;
    }
    // Once, after the models' lines and before the images are run.
    EXPECT_EQ(console.out.substr(at, std::strlen(c.note)), c.note) << c.name;
    EXPECT_EQ(console.out.find("  NOTE:", at + 1), std::string::npos) << c.name;
    EXPECT_LT(console.out.find("--- Loading models ---"), at) << c.name;
    EXPECT_GT(console.out.find("--- Running inference ---"), at) << c.name;
  }
}

TEST_F(RunTest, RefusalsOfTheImageFolderAndTheImageList) {
  struct Case {
    std::string images;
    std::string message;
  };
  fs::create_directories(dir.str("odd"));
  write_file(dir.str("odd/A.JPG"), "x");
  write_file(dir.str("odd/b.tif"), "x");
  write_file(dir.str("file.png"), "x");
  const std::vector<Case> cases = {
      {"", "  ERROR: images folder not found: ''\n  Pass --images DIR, or set TEST_IMG_DIR / IMG_DIR."},
      {dir.str("file.png"), "  ERROR: images folder not found: '" + dir.str("file.png") +
                                "'\n  Pass --images DIR, or set TEST_IMG_DIR / IMG_DIR."},
      {dir.str("odd"), "  ERROR: no images with extensions ['.bmp', '.jpeg', '.jpg', '.png', '.tiff'] found in: " +
                           dir.str("odd")},
  };
  for (const Case& c : cases) {
    master_test::detail::reset_for_testing();
    if (!c.images.empty()) master_test::settings().IMAGES_DIR = c.images;
    master_test::settings().OUTPUT_DIR = dir.str("out_refused");
    try {
      run({"--images", ""});  // an empty value keeps the setting
      ADD_FAILURE() << "no refusal for " << c.images;
    } catch (const cli::SystemExit& e) {
      EXPECT_EQ(e.message, c.message);
    }
    // Both checks come before anything is created.
    EXPECT_FALSE(fs::exists(dir.str("out_refused"))) << c.images;
  }
}

// No image read: nothing tested, status 1, and an earlier run's outputs stay.
TEST_F(RunTest, NoImageReadIsARefusalAndReplacesNoOutput) {
  infer_fixture::RunSpec spec = fixed_spec();
  spec.polygon_seg = spec.keypoint = false;  // the tag head alone
  infer_fixture::write_run_folder(dir.str("run"), spec);
  fs::create_directories(dir.str("unread"));
  write_file(dir.str("unread/a.png"), "not a png");
  write_file(dir.str("unread/b.jpg"), "");
  fs::create_directories(dir.str("out"));
  for (const char* name : {"predictions_cvat.xml", "predictions_coco.json", "summary_report.txt"}) {
    write_file(dir.str("out/") + name, std::string("earlier ") + name);
  }
  try {
    run({"--images", dir.str("unread"), "--output", dir.str("out")});
    ADD_FAILURE() << "no refusal";
  } catch (const cli::SystemExit& e) {
    EXPECT_EQ(e.message, "  ERROR: none of the 2 image(s) in " + dir.str("unread") + " could be read; the files in " +
                             dir.str("out") + " are left as they were");
  }
  EXPECT_NE(console.out.find("  Skipping unreadable: a.png\n  Skipping unreadable: b.jpg\n"), std::string::npos);
  for (const char* name : {"predictions_cvat.xml", "predictions_coco.json", "summary_report.txt"}) {
    EXPECT_EQ(read_file(dir.str("out/") + name), std::string("earlier ") + name);
  }
  EXPECT_FALSE(fs::exists(dir.str("out/per_image_stats.csv")));
}

TEST_F(RunTest, FolderWithPatternCharactersIsTakenLiterally) {
  infer_fixture::RunSpec spec = fixed_spec();
  spec.polygon_seg = spec.keypoint = false;  // the tag head alone
  infer_fixture::write_run_folder(dir.str("run"), spec);
  fs::create_directories(dir.str("set1"));
  fs::create_directories(dir.str("set[1]"));
  cv::imwrite(dir.str("set1/decoy.png"), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  cv::imwrite(dir.str("set[1]/real.png"), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  ASSERT_EQ(run({"--images", dir.str("set[1]"), "--output", dir.str("out")}), 0);
  EXPECT_NE(console.out.find("  real.png "), std::string::npos);
  EXPECT_EQ(console.out.find("decoy"), std::string::npos);
  EXPECT_NE(console.out.find("  Images : 1 found\n"), std::string::npos);
}

class BundleTest : public TesterTest {
 protected:
  // A tag-only bundle made elsewhere; SAVE_DIR holds no model of its own.
  std::string make_bundle() {
    infer_fixture::RunSpec spec = fixed_spec();
    spec.polygon_seg = spec.keypoint = false;
    infer_fixture::write_run_folder(dir.str("made"), spec);
    return infer_fixture::write_bundle_of(dir.str("made"), spec);
  }
};

TEST_F(BundleTest, UnverifiedBundleIsRefusedBeforeAnythingIsCreated) {
  const std::string bundle = make_bundle();
  make_images();
  ::setenv("ORVANE_BUNDLE", ("  " + bundle + " ").c_str(), 1);
  try {
    run({"--images", dir.str("images"), "--output", dir.str("out")});
    ADD_FAILURE() << "no refusal";
  } catch (const cli::SystemExit& e) {
    EXPECT_EQ(e.message, cli::REFUSAL);
  }
  EXPECT_FALSE(fs::exists(dir.str("out")));
  // An unsigned bundle with a signature required fails in the loader.
  EXPECT_THROW(run({"--images", dir.str("images"), "--output", dir.str("out"), "--require-signature"}),
               RuntimeError);
  EXPECT_FALSE(fs::exists(dir.str("out/_model/orvane_tag")));
}

TEST_F(BundleTest, AllowedBundleIsUnpackedIntoAnEmptyFolderAndTested) {
  const std::string bundle = make_bundle();
  make_images();
  // A head left by an earlier bundle must not load as this bundle's.
  fs::create_directories(dir.str("out/_model/orvane_bb/train/weights"));
  write_file(dir.str("out/_model/orvane_bb/train/weights/best.pt"), "stale");
  ::setenv("ORVANE_BUNDLE", bundle.c_str(), 1);
  ASSERT_EQ(run({"--images", dir.str("images"), "--output", dir.str("out"), "--allow-unsigned"}), 0);
  EXPECT_EQ(console.err, std::string(cli::UNSIGNED_WARNING) + "\n");
  const std::string model_root = dir.str("out") + "/_model";
  EXPECT_NE(console.out.find("  Model bundle : " + bundle + " \u2192 " + model_root + "\n"), std::string::npos);
  EXPECT_NE(console.out.find("  \u2717 Bbox model      : not found \u2014 skipped\n"), std::string::npos);
  EXPECT_NE(console.out.find("  \u2713 Tag model       : " + model_root + "/orvane_tag/best.pt (2 tags)\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(model_root + "/orvane_bb"));
  EXPECT_EQ(master_test::settings().TAG_NAMES_PATH, model_root + "/orvane_tag/tag_names.json");
  EXPECT_NE(read_file(dir.str("out/summary_report.txt")).find("    \u2713  tag\n"), std::string::npos);
}

TEST_F(BundleTest, FilesTheUserKeepsInsideModelFolderAreNeverDeleted) {
  const std::string bundle = make_bundle();
  const std::string bytes = read_file(bundle);
  make_images();
  const std::string model_dir = dir.str("out") + "/_model";
  fs::create_directories(model_dir + "/orvane_bb/train/weights");
  write_file(model_dir + "/orvane_bb/train/weights/best.pt", "stale");
  fs::create_directories(model_dir + "/orvane_tag");
  fs::copy_file(bundle, model_dir + "/orvane_tag/mine.pt");
  write_file(model_dir + "/orvane_bb/key.pub", "key");
  fs::create_symlink(model_dir + "/orvane_tag/mine.pt", dir.str("link.pt"));
  // A second output whose head entries are themselves the named files: a
  // signed bundle saved as "orvane_tag" and its key as "orvane_bb".
  const auto [priv, pub] = signing::generate_keypair(dir.str("keys/k"));
  infer_fixture::RunSpec spec = fixed_spec();
  spec.polygon_seg = spec.keypoint = false;
  const std::string signed_bundle = infer_fixture::write_bundle_of(dir.str("made"), spec, "signed.pt", priv);
  const std::string heads_dir = dir.str("out2") + "/_model";
  fs::create_directories(heads_dir);
  fs::copy_file(signed_bundle, heads_dir + "/orvane_tag");
  fs::copy_file(pub, heads_dir + "/orvane_bb");
  const std::string signed_bytes = read_file(signed_bundle);
  const std::string pub_bytes = read_file(pub);
  fs::create_symlink(heads_dir + "/orvane_tag", dir.str("link2.pt"));
  // Image folders that are, or lie inside, a head folder of a third output.
  const std::string images_dir = dir.str("out3") + "/_model";
  make_images("out3/_model/orvane_tag");
  make_images("out3/_model/orvane_bb/train");
  // A signed bundle whose tag head lies under "tags", an entry of its own
  // that is no head folder of the tester: its key kept as "tags" of one
  // output, the bundle itself and images under "tags" of another.
  infer_fixture::write_run_folder(dir.str("made_tags"), spec);
  fs::rename(dir.str("made_tags/orvane_tag"), dir.str("made_tags/tags"));
  orvane::bundle::WriteOptions tags_options;
  tags_options.log_fn = [](const std::string&) {};
  tags_options.sign_key = signing::KeyArg::path(priv);
  const std::string tags_bundle =
      *orvane::bundle::write_bundle(dir.str("made_tags"), {{"tag", dir.str("made_tags/tags/best.pt")}}, tags_options);
  const std::string entry_dir = dir.str("out4") + "/_model";
  fs::create_directories(entry_dir);
  fs::copy_file(pub, entry_dir + "/tags");
  const std::string entry_dir2 = dir.str("out5") + "/_model";
  fs::create_directories(entry_dir2 + "/tags");
  fs::copy_file(tags_bundle, entry_dir2 + "/tags/b.pt");
  make_images("out5/_model/tags/pics");
  const std::string tags_bytes = read_file(tags_bundle);
  // Named files inside the head folders that the bundle replaces, or that
  // are such a folder's very name: refused before anything is created or
  // removed. Under an entry of the bundle's own (known once it is read):
  // refused before anything is removed.
  const std::string inside = " lies inside ";
  const std::string inside_hint = "Move it out of that folder";
  const std::string is = " is the head folder ";
  const std::string is_hint = "Move it elsewhere";
  const std::string is_entry = " is the bundle's entry ";
  struct Case {
    std::string bundle;
    std::vector<std::string> extra;
    std::string named;
    std::string how;
    std::string folder;
    std::string hint;
    std::string output = "out";
    std::string images = "images";
  };
  const std::vector<Case> cases = {
      {model_dir + "/orvane_tag/mine.pt", {"--allow-unsigned"}, "the bundle " + model_dir + "/orvane_tag/mine.pt",
       inside, model_dir + "/orvane_tag", inside_hint},
      {dir.str("link.pt"), {"--allow-unsigned"}, "the bundle " + dir.str("link.pt"), inside,
       model_dir + "/orvane_tag", inside_hint},
      {bundle, {"--verify-key", model_dir + "/orvane_bb/key.pub"},
       "the --verify-key file " + model_dir + "/orvane_bb/key.pub", inside, model_dir + "/orvane_bb", inside_hint},
      {heads_dir + "/orvane_tag", {"--verify-key", heads_dir + "/orvane_bb"}, "the bundle " + heads_dir + "/orvane_tag",
       is, heads_dir + "/orvane_tag", is_hint, "out2"},
      {signed_bundle, {"--verify-key", heads_dir + "/orvane_bb"}, "the --verify-key file " + heads_dir + "/orvane_bb",
       is, heads_dir + "/orvane_bb", is_hint, "out2"},
      {dir.str("link2.pt"), {"--allow-unsigned"}, "the bundle " + dir.str("link2.pt"), is, heads_dir + "/orvane_tag",
       is_hint, "out2"},
      {dir.str("out2") + "/./_model/../_model/orvane_tag", {"--verify-key", pub},
       "the bundle " + dir.str("out2") + "/./_model/../_model/orvane_tag", is, heads_dir + "/orvane_tag", is_hint,
       "out2"},
      {bundle, {"--allow-unsigned"}, "the --images folder " + images_dir + "/orvane_tag", is,
       images_dir + "/orvane_tag", is_hint, "out3", "out3/_model/orvane_tag"},
      {bundle, {"--allow-unsigned"}, "the --images folder " + images_dir + "/orvane_bb/train", inside,
       images_dir + "/orvane_bb", inside_hint, "out3", "out3/_model/orvane_bb/train"},
      {tags_bundle, {"--verify-key", entry_dir + "/tags"}, "the --verify-key file " + entry_dir + "/tags", is_entry,
       entry_dir + "/tags", is_hint, "out4"},
      {entry_dir2 + "/tags/b.pt", {"--verify-key", pub}, "the bundle " + entry_dir2 + "/tags/b.pt", inside,
       entry_dir2 + "/tags", inside_hint, "out5"},
      {tags_bundle, {"--verify-key", pub}, "the --images folder " + entry_dir2 + "/tags/pics", inside,
       entry_dir2 + "/tags", inside_hint, "out5", "out5/_model/tags/pics"},
  };
  for (const Case& c : cases) {
    ::setenv("ORVANE_BUNDLE", c.bundle.c_str(), 1);
    std::vector<std::string> argv = {"--images", dir.str(c.images), "--output", dir.str(c.output)};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    try {
      run(argv);
      ADD_FAILURE() << "no refusal for " << c.bundle;
    } catch (const cli::SystemExit& e) {
      EXPECT_EQ(e.message, "  ERROR: " + c.named + c.how + c.folder +
                               ", which the run replaces with the bundle's files.\n"
                               "  " + c.hint + ", or pass another --output.");
    }
    EXPECT_EQ(read_file(model_dir + "/orvane_tag/mine.pt"), bytes);
    EXPECT_EQ(read_file(model_dir + "/orvane_bb/key.pub"), "key");
    EXPECT_EQ(read_file(heads_dir + "/orvane_tag"), signed_bytes);
    EXPECT_EQ(read_file(heads_dir + "/orvane_bb"), pub_bytes);
    EXPECT_EQ(read_file(entry_dir + "/tags"), pub_bytes);
    EXPECT_EQ(read_file(entry_dir2 + "/tags/b.pt"), tags_bytes);
    for (const char* images : {"out3/_model/orvane_tag", "out3/_model/orvane_bb/train", "out5/_model/tags/pics"}) {
      EXPECT_TRUE(fs::exists(dir.str(images) + "/b.jpg")) << images;
    }
    EXPECT_FALSE(fs::exists(dir.str("out/annotated")));
    EXPECT_FALSE(fs::exists(dir.str("out2/annotated")));
    EXPECT_FALSE(fs::exists(dir.str("out3/annotated")));
  }
  // A bundle kept elsewhere in "_model" is tested from there and stays; the earlier heads go.
  fs::rename(model_dir + "/orvane_tag/mine.pt", model_dir + "/mine.pt");
  fs::create_directories(model_dir + "/notes");
  write_file(model_dir + "/notes/a.txt", "mine");
  ::setenv("ORVANE_BUNDLE", (model_dir + "/mine.pt").c_str(), 1);
  ASSERT_EQ(run({"--images", dir.str("images"), "--output", dir.str("out"), "--allow-unsigned"}), 0);
  EXPECT_EQ(read_file(model_dir + "/mine.pt"), bytes);
  EXPECT_EQ(read_file(model_dir + "/notes/a.txt"), "mine");
  EXPECT_TRUE(fs::exists(model_dir + "/orvane_tag/best.pt"));
  EXPECT_FALSE(fs::exists(model_dir + "/orvane_tag/mine.pt"));
  EXPECT_FALSE(fs::exists(model_dir + "/orvane_bb"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.str("out"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_model", "annotated", "per_image_stats.csv", "polygon_diagnostic.csv",
                                             "predictions_coco.json", "predictions_cvat.xml", "summary_report.txt"}));
}

TEST_F(BundleTest, BundleThatFailsToLoadLeavesModelFolderAsItWas) {
  make_images();
  const std::string model_dir = dir.str("out") + "/_model";
  fs::create_directories(model_dir + "/orvane_tag");
  write_file(model_dir + "/orvane_tag/best.pt", "earlier");
  write_file(dir.str("broken.pt"), "not a bundle");
  ::setenv("ORVANE_BUNDLE", dir.str("broken.pt").c_str(), 1);
  EXPECT_ANY_THROW(run({"--images", dir.str("images"), "--output", dir.str("out"), "--allow-unsigned"}));
  EXPECT_EQ(read_file(model_dir + "/orvane_tag/best.pt"), "earlier");
  EXPECT_EQ(read_file(dir.str("broken.pt")), "not a bundle");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.str("out"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_model"}));  // no half-made folder left beside it, no annotated/
}

TEST_F(BundleTest, ModelPathOutsideSaveDirIsRefused) {
  const std::string bundle = make_bundle();
  make_images();
  config::set("TAG_SAVE_DIR", Value(dir.str("elsewhere/orvane_tag")));
  master_test::detail::reset_for_testing();
  ::setenv("ORVANE_BUNDLE", bundle.c_str(), 1);
  try {
    run({"--images", dir.str("images"), "--output", dir.str("out"), "--allow-unsigned"});
    ADD_FAILURE() << "no refusal";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("TAG_MODEL_PATH"), std::string::npos) << e.what();
  }
}

TEST_F(BundleTest, BlankBundleVariableMeansNoBundle) {
  make_images();
  ::setenv("ORVANE_BUNDLE", "   ", 1);
  EXPECT_THROW(run({"--images", dir.str("images"), "--output", dir.str("out")}), cli::SystemExit);  // no model
  EXPECT_FALSE(fs::exists(dir.str("out/_model")));
  EXPECT_NE(console.out.find("  \u2717 Tag model       : not found \u2014 skipped\n"), std::string::npos);
}

}  // namespace
