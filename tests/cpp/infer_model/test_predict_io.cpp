// What prediction reads and writes: images that cannot be read or are above
// the pixel limit are named once and skipped while the rest are predicted;
// every image gets a drawing of its own, none of which replaces an input; a
// drawing that cannot be written is named and counted; and the host's
// interrupt check runs between images and between heads.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <opencv2/imgcodecs.hpp>

#include "capture_output.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "fixture.h"
#include "orvane_infer/cli/cli.h"
#include "orvane_infer/model/model.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_images.h"

using namespace orvane;
using namespace orvane::model;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] const int kPredictIoThreads = (at::set_num_threads(1), 1);

using test_images::noise_image;
using test_output::Capture;

// Fixed weights, three heads (polygons, keypoints, tags): outputs known
// whatever the image.
struct Run {
  TempDir dir;
  std::string root = dir.str("run");
  Run() {
    infer_fixture::RunSpec spec;
    spec.fixed = true;
    spec.bbox = false;
    spec.polyline = false;
    infer_fixture::write_run_folder(root, spec);
  }
};

const Run& run_folder() {
  static Run r;
  return r;
}

const OrvaneModel& loaded() {
  static const OrvaneModel m(run_folder().root, [] {
    ModelOptions o;
    o.device = "cpu";
    return o;
  }());
  return m;
}

std::string fixture(const std::string& name) { return std::string(ORVANE_TEST_FIXTURES) + "/images/" + name; }

std::vector<std::string> item_names(const Results& r) {
  std::vector<std::string> out;
  for (const ResultItem& it : r.items()) out.push_back(it.name);
  return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kOverDefault =
    "20000 x 20000 pixels, above the limit of 178956970 pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)";
const std::string kNoImage = "not an image of a format the system reads (or its header is damaged)";
const std::string kNoDecode = "its image data cannot be decoded";

// A folder of two readable images around every kind of input that gives no
// image: decompression bombs (the header asks for 20000 x 20000 pixels) and
// files that are no image, in the order the walk meets them.
struct MixedFolder {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> skipped;  // file name, reason
  MixedFolder() {
    cv::imwrite(dir.str("aaa_first.png"), noise_image(20, 24, 1));
    const std::vector<std::tuple<std::string, std::string, std::string>> bad = {
        {"bomb.jpg", "bomb_20000x20000.jpg", kOverDefault},
        {"bomb.png", "bomb_20000x20000.png", kOverDefault},
        {"empty.jpg", "unreadable/empty.jpg", "the file is empty"},
        // Formats OpenCV does not decode, and a TIFF whose directory its
        // TIFF library refuses (no strip offsets): no image, whatever the
        // header asks for.
        {"gif.jpg", "unreadable/gif.jpg", kNoImage},
        {"psd.jpg", "unreadable/psd.jpg", kNoImage},
        {"text.jpg", "unreadable/text.jpg", kNoImage},
        {"tiff_width_twice.tif", "tiff_width_twice.tif", kNoImage},
        {"truncated.jpg", "unreadable/truncated_header.jpg", kNoImage},
    };
    for (const auto& [name, from, reason] : bad) {
      fs::copy_file(fixture(from), dir.path / name);
      skipped.emplace_back(name, reason);
    }
    // A PNG cut in its image data: sized, then nothing to decode.
    cv::imwrite(dir.str("cut.png"), noise_image(20, 24, 4));
    fs::resize_file(dir.path / "cut.png", fs::file_size(dir.path / "cut.png") / 2);
    skipped.insert(skipped.begin() + 2, {"cut.png", kNoDecode});
    cv::imwrite(dir.str("zzz_last.png"), noise_image(16, 12, 2));
  }
  std::string warnings() const {
    std::string s;
    for (const auto& [name, reason] : skipped) s += "WARNING: skipped image '" + dir.str(name) + "': " + reason + "\n";
    return s;
  }
};

// Sets ORVANE_MAX_IMAGE_PIXELS (or removes it) for one scope.
struct LimitSetting {
  explicit LimitSetting(const char* value) { ::setenv("ORVANE_MAX_IMAGE_PIXELS", value, 1); }
  ~LimitSetting() { ::unsetenv("ORVANE_MAX_IMAGE_PIXELS"); }
};

}  // namespace

TEST(PredictInputs, ImagesThatGiveNoImageAreNamedOnceAndTheRestPredicted) {
  MixedFolder f;
  Capture c;
  const Results r = loaded().predict(Source::from_path(f.dir.str()));
  EXPECT_EQ(item_names(r), (std::vector<std::string>{"aaa_first.png", "zzz_last.png"}));
  EXPECT_FALSE(r.at(0).empty());
  EXPECT_EQ(c.err, f.warnings());
  EXPECT_EQ(c.out, "");
  ASSERT_EQ(r.skipped().size(), f.skipped.size());
  for (size_t i = 0; i < f.skipped.size(); ++i) {
    EXPECT_EQ(r.skipped()[i].path, f.dir.str(f.skipped[i].first));
    EXPECT_EQ(r.skipped()[i].reason, f.skipped[i].second);
  }
  // The same inputs one by one in a list, the bomb as a single file too.
  c.clear();
  const Results one = loaded().predict(Source::list({Source::from_path(f.dir.str("bomb.jpg")),
                                                    Source::from_path(f.dir.str("aaa_first.png"))}));
  EXPECT_EQ(item_names(one), std::vector<std::string>{"aaa_first.png"});
  EXPECT_EQ(c.err, "WARNING: skipped image '" + f.dir.str("bomb.jpg") + "': " + kOverDefault + "\n");
}

TEST(PredictInputs, ThePixelLimitIsSetInTheEnvironmentWhenChecked) {
  TempDir d;
  cv::imwrite(d.str("a.png"), noise_image(20, 24, 3));  // 480 pixels
  struct Case {
    const char* limit;
    size_t items;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"480", 1, ""},
      {"479", 0, "WARNING: skipped image '" + d.str("a.png") +
                     "': 24 x 20 pixels, above the limit of 479 pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)\n"},
  };
  for (const Case& k : cases) {
    LimitSetting limit(k.limit);
    Capture c;
    EXPECT_EQ(loaded().predict(Source::from_path(d.str())).size(), k.items) << k.limit;
    EXPECT_EQ(c.err, k.err) << k.limit;
  }
  // A setting that is no number fails the call, not the image.
  LimitSetting bad("lots");
  EXPECT_THROW(loaded().predict(Source::from_path(d.str())), ValueError);
}

TEST(PredictCli, TheSummaryCountsWhatWasLeftOutAndTheRestIsWritten) {
  MixedFolder f;
  TempDir out;
  Capture c;
  ASSERT_EQ(cli::main({"predict", "--model", run_folder().root, "--source", f.dir.str(), "--output", out.str("o"),
                       "--allow-unsigned", "--device", "cpu"}),
            0);
  size_t n = 0;
  for (const char* name : {"aaa_first.png", "zzz_last.png"}) {
    n += loaded().predict(Source::from_path(f.dir.str(name))).at(0).size();
  }
  EXPECT_EQ(c.out, "\n2 image(s), 9 unreadable, " + std::to_string(n) + " detection(s) -> " + out.str("o") + "\n");
  EXPECT_EQ(c.err, std::string(cli::UNSIGNED_WARNING) + "\n" + f.warnings());
  EXPECT_EQ(files_in(out.path / "o" / "annotated"), (std::vector<std::string>{"aaa_first.jpg", "zzz_last.jpg"}));
  const std::string cvat = test_files::read_file(out.path / "o" / "predictions_cvat.xml");
  EXPECT_NE(cvat.find("name=\"zzz_last.png\""), std::string::npos);
  EXPECT_EQ(cvat.find("bomb"), std::string::npos);
}

// A source that gives no image ends the command with status 1 and writes
// nothing: the exports of an earlier run in the output folder stay.
TEST(PredictCli, NoImageReadEndsTheCommandAndKeepsEarlierExports) {
  TempDir d;
  fs::create_directories(d.path / "empty");
  fs::create_directories(d.path / "texts");
  test_files::write_file(d.str("texts/notes.txt"), "not an image");
  fs::create_directories(d.path / "unreadable");
  fs::copy_file(fixture("unreadable/empty.jpg"), d.path / "unreadable" / "empty.jpg");
  fs::copy_file(fixture("unreadable/text.jpg"), d.path / "unreadable" / "text.jpg");
  fs::create_directories(d.path / "large");
  cv::imwrite(d.str("large/a.png"), noise_image(20, 24, 1));
  cv::imwrite(d.str("large/b.png"), noise_image(16, 12, 2));
  struct Case {
    std::string source;
    const char* limit;  // ORVANE_MAX_IMAGE_PIXELS, or nullptr
    std::string why;
  };
  const Case cases[] = {
      {d.str("empty"), nullptr, d.str("empty") + " holds no image file"},
      {d.str("texts"), nullptr, d.str("texts") + " holds no image file"},
      {d.str("unreadable"), nullptr,
       "none of the 2 image file(s) of " + d.str("unreadable") + " could be read (each is named above)"},
      {d.str("unreadable/text.jpg"), nullptr,
       "none of the 1 image file(s) of " + d.str("unreadable/text.jpg") + " could be read (each is named above)"},
      {d.str("large"), "100",
       "none of the 2 image file(s) of " + d.str("large") + " could be read (each is named above)"},
  };
  const fs::path out = d.path / "out";
  fs::create_directories(out / "annotated");
  test_files::write_file((out / "predictions_cvat.xml").string(), "earlier cvat");
  test_files::write_file((out / "predictions_coco.json").string(), "earlier coco");
  test_files::write_file((out / "annotated" / "a.jpg").string(), "earlier drawing");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.source);
    std::optional<LimitSetting> limit;
    if (k.limit != nullptr) limit.emplace(k.limit);
    Capture c;
    try {
      cli::main({"predict", "--model", run_folder().root, "--source", k.source, "--output", out.string(),
                 "--allow-unsigned", "--device", "cpu"});
      ADD_FAILURE() << "no refusal";
    } catch (const cli::SystemExit& e) {
      EXPECT_EQ(e.message, "nothing to predict: " + k.why + "; nothing was written to " + out.string());
    }
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(files_in(out), (std::vector<std::string>{"annotated", "predictions_coco.json", "predictions_cvat.xml"}));
    EXPECT_EQ(files_in(out / "annotated"), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(test_files::read_file(out / "predictions_cvat.xml"), "earlier cvat");
    EXPECT_EQ(test_files::read_file(out / "predictions_coco.json"), "earlier coco");
  }
}

// Outputs that would replace an input of the run: refused before anything is
// predicted or written, whichever way the paths name them.
TEST(PredictOutputs, NothingWrittenReplacesAnInput) {
  struct Case {
    const char* what;
    std::string source;   // relative to the test folder
    std::string output;
    std::string written;  // the output named in the refusal
    std::string input;    // the input it would replace
  };
  const std::vector<Case> cases = {
      {"drawings into the folder predicted", "p/annotated", "p", "p/annotated/a.jpg", "p/annotated/a.jpg"},
      {"the output reached through a link", "p/annotated", "link", "link/annotated/a.jpg", "p/annotated/a.jpg"},
      {"the source reached through a link", "link/annotated", "p", "p/annotated/a.jpg", "link/annotated/a.jpg"},
      {"an export named as the image predicted", "p/predictions_coco.json", "p", "p/predictions_coco.json",
       "p/predictions_coco.json"},
  };
  for (const Case& k : cases) {
    TempDir d;
    fs::create_directories(d.path / "p" / "annotated");
    cv::imwrite(d.str("p/annotated/a.jpg"), noise_image(20, 20, 1));
    cv::imwrite(d.str("p/annotated/a.png"), noise_image(20, 20, 2));
    std::vector<uchar> png;
    cv::imencode(".png", noise_image(10, 10, 3), png);
    test_files::write_file(d.path / "p" / "predictions_coco.json", std::string(png.begin(), png.end()));
    fs::create_directory_symlink(d.path / "p", d.path / "link");
    const std::string before_jpg = test_files::read_file(d.path / "p" / "annotated" / "a.jpg");
    const std::string before_json = test_files::read_file(d.path / "p" / "predictions_coco.json");
    const std::string message = "refusing to write '" + d.str(k.written) + "': it would replace '" + d.str(k.input) +
                                "', an input image of this prediction; choose another output folder";
    Capture c;
    try {
      cli::main({"predict", "--model", run_folder().root, "--source", d.str(k.source), "--output", d.str(k.output),
                 "--allow-unsigned", "--device", "cpu"});
      ADD_FAILURE() << k.what << ": no refusal";
    } catch (const cli::SystemExit& e) {
      EXPECT_EQ(e.message, message) << k.what;
    }
    // The same through the result set: refused before anything is written.
    const Results r = loaded().predict(Source::from_path(d.str(k.source)));
    try {
      r.save(d.str(k.output));
      ADD_FAILURE() << k.what << ": save wrote";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message) << k.what;
    }
    EXPECT_EQ(test_files::read_file(d.path / "p" / "annotated" / "a.jpg"), before_jpg) << k.what;
    EXPECT_EQ(test_files::read_file(d.path / "p" / "predictions_coco.json"), before_json) << k.what;
    EXPECT_FALSE(fs::exists(d.path / "p" / "predictions_cvat.xml")) << k.what;
    EXPECT_EQ(files_in(d.path / "p" / "annotated"), (std::vector<std::string>{"a.jpg", "a.png"})) << k.what;
  }
}

TEST(PredictOutputs, AnInputThatCouldNotBeReadIsNotReplacedEither) {
  TempDir d;
  fs::create_directories(d.path / "p" / "annotated");
  test_files::write_file(d.path / "p" / "annotated" / "a.jpg", "not an image");
  cv::imwrite(d.str("p/annotated/a.png"), noise_image(20, 20, 2));
  Capture c;
  const Results r = loaded().predict(Source::from_path(d.str("p/annotated")));
  EXPECT_EQ(item_names(r), std::vector<std::string>{"a.png"});
  EXPECT_THROW(r.save(d.str("p")), ValueError);
  EXPECT_EQ(test_files::read_file(d.path / "p" / "annotated" / "a.jpg"), "not an image");
}

// One drawing per predicted image, named as names are made distinct; the
// exports keep the images' own names.
TEST(PredictOutputs, EveryImageHasADrawingOfItsOwn) {
  TempDir d;
  fs::create_directories(d.path / "src");
  // Sizes tell the drawings apart.
  cv::imwrite(d.str("src/x.png"), noise_image(10, 11, 1));
  cv::imwrite(d.str("src/x.jpg"), noise_image(10, 12, 2));
  cv::imwrite(d.str("src/x.bmp"), noise_image(10, 13, 3));
  cv::imwrite(d.str("image.png"), noise_image(10, 15, 5));
  const cv::Mat a = noise_image(10, 14, 4), b = noise_image(10, 16, 6);
  struct Case {
    Source source;
    std::vector<std::string> names, drawings;
    std::vector<int> widths;
  };
  const std::vector<Case> cases = {
      {Source::from_path(d.str("src")), {"x.bmp", "x.jpg", "x.png"}, {"x.jpg", "x_1.jpg", "x_2.jpg"}, {13, 12, 11}},
      {Source::list({Source::from_image(a), Source::from_path(d.str("image.png")), Source::from_image(b)}),
       {"image", "image.png", "image_1"},
       {"image.jpg", "image_1.jpg", "image_1_1.jpg"},
       {14, 15, 16}},
  };
  for (const Case& k : cases) {
    const Results r = loaded().predict(k.source);
    EXPECT_EQ(item_names(r), k.names);
    EXPECT_EQ(r.drawing_names(), k.drawings);
    TempDir out;
    r.save(out.str());
    std::vector<std::string> sorted = k.drawings;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(files_in(out.path / "annotated"), sorted);
    for (size_t i = 0; i < k.drawings.size(); ++i) {
      EXPECT_EQ(cv::imread((out.path / "annotated" / k.drawings[i]).string()).cols, k.widths[i]) << k.drawings[i];
    }
    const std::string cvat = test_files::read_file(out.path / "predictions_cvat.xml");
    for (const std::string& n : k.names) EXPECT_NE(cvat.find("name=\"" + n + "\""), std::string::npos) << n;
  }
}

TEST(PredictOutputs, ADrawingThatCannotBeWrittenIsNamedAndCounted) {
  TempDir d;
  fs::create_directories(d.path / "in");
  cv::imwrite(d.str("in/wide.png"), noise_image(2, 65501, 1));
  cv::imwrite(d.str("in/small.png"), noise_image(8, 8, 2));
  Capture c;
  const Results r = loaded().predict(Source::from_path(d.str("in")));
  SaveOutcome outcome;
  r.save(d.str("out"), &outcome);
  EXPECT_EQ(outcome.drawings_not_written, 1u);
  EXPECT_EQ(c.err, "WARNING: the drawing of 'wide.png' was not written to '" + d.str("out/annotated/wide.jpg") +
                       "': a JPEG holds at most 65500 pixels a side, the image is 65501 x 2\n");
  EXPECT_EQ(files_in(d.path / "out" / "annotated"), std::vector<std::string>{"small.jpg"});
  EXPECT_NE(test_files::read_file(d.path / "out" / "predictions_coco.json").find("\"width\": 65501"),
            std::string::npos);
  c.clear();
  ASSERT_EQ(cli::main({"predict", "--model", run_folder().root, "--source", d.str("in"), "--output", d.str("cli"),
                       "--allow-unsigned", "--device", "cpu"}),
            0);
  size_t n = 0;
  for (const auto& it : r.items()) n += it.dets.size();
  EXPECT_EQ(c.out, "\n2 image(s), " + std::to_string(n) + " detection(s), 1 drawing(s) not written -> " +
                       d.str("cli") + "\n");
}

// The check that a host installs for Ctrl-C runs before every image and
// between the heads of one; when it throws, the call ends there.
TEST(PredictInterrupts, TheCheckRunsBetweenImagesAndBetweenHeads) {
  const cv::Mat img = noise_image(12, 12, 1);
  const Source two = Source::list({Source::from_image(img), Source::from_image(img)});
  const OrvaneModel& model = loaded();  // loading checks too: done before counting
  int calls = 0;
  set_interrupt_check([&] { ++calls; });
  const Results r = model.predict(two);
  // One check before each image and one before each head after the first
  // (boxes, polygons, keypoints, polylines, tags), present or not.
  EXPECT_EQ(calls, 10);
  calls = 0;
  TempDir out;
  r.save(out.str());
  EXPECT_EQ(calls, 2);  // one before each drawing

  struct Stop {};
  for (int at : {1, 3, 6}) {
    calls = 0;
    set_interrupt_check([&] {
      if (++calls == at) throw HostInterrupt{std::make_exception_ptr(Stop{})};
    });
    EXPECT_THROW(loaded().predict(two), HostInterrupt) << at;
    EXPECT_EQ(calls, at) << "nothing after the interrupt";
  }
  set_interrupt_check({});
}
