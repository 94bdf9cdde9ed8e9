// OrvaneModel and Results end to end, over tiny networks in a run folder and
// its bundle; the orvane-infer command logic.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include <torch/cuda.h>

#include "capture_output.h"
#include "common/errors.h"
#include "common/pytext.h"
#include "fixture.h"
#include "golden.h"
#include "orvane_infer/cli/cli.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/signing/signing.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_images.h"
#include "weights/weights_file.h"

using namespace orvane;
using namespace orvane::model;
namespace fs = std::filesystem;

namespace {

// The comma expression runs set_num_threads during static initialisation, before any test starts.
// The constant exists for that side effect alone, hence maybe_unused.
[[maybe_unused]] const int kThreads = (at::set_num_threads(1), 1);

using test_images::noise_image;

// Both the prefix and the suffix must match, so other temporary entries are not counted. Tests
// take one list before and one after an action and compare them to show that no unpacked bundle
// was left behind.
std::vector<std::string> temp_model_folders() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".orvane-tmp-", 0) == 0 && n.ends_with("-orvane_model")) out.push_back(n);
  }
  // Directory iteration has no fixed order; without sorting, two equal snapshots could compare as
  // different.
  std::sort(out.begin(), out.end());
  return out;
}

using test_output::Capture;

// Two run folders shared by the tests: random weights and fixed weights, each
// with its bundle; a key pair that signed a third bundle.
struct World {
  TempDir dir;
  // The two keys are the paths generate_keypair returns first; tests add ".pub" to reach the
  // public half.
  std::string random_root, random_bundle, fixed_root, fixed_bundle, signed_bundle, key, other_key;
  World() {
    infer_fixture::RunSpec r;
    r.seed = 7;
    random_root = dir.str("random");
    infer_fixture::write_run_folder(random_root, r);
    random_bundle = infer_fixture::write_bundle_of(random_root, r);
    infer_fixture::RunSpec f;
    f.fixed = true;
    fixed_root = dir.str("fixed");
    infer_fixture::write_run_folder(fixed_root, f);
    fixed_bundle = infer_fixture::write_bundle_of(fixed_root, f);
    // Holds back whatever the signing calls print until the constructor ends.
    Capture quiet;
    key = signing::generate_keypair(dir.str("key")).first;
    other_key = signing::generate_keypair(dir.str("other")).first;
    // Built from the same fixed folder and spec as fixed_bundle, under a file name of its own, so
    // the two bundles differ by the signature and not by their weights.
    signed_bundle = infer_fixture::write_bundle_of(fixed_root, f, "signed.pt", key);
  }
};

// Destroyed at exit, so each test process removes its folder (ctest runs
// every test in a process of its own, and a run folder pair is ~900 MB).
World& world() {
  static World w;
  return w;
}

// Pins the device so that results do not depend on whether the machine has a GPU.
ModelOptions cpu() {
  ModelOptions o;
  o.device = "cpu";
  return o;
}

// One repr per line, so comparing two texts compares the keys, their order and the printed digits
// of every detection at once, and a failure shows the records themselves.
std::string det_text(const std::vector<Value>& dets) {
  std::string s;
  for (const Value& d : dets) s += pytext::repr(d) + "\n";
  return s;
}

}  // namespace

TEST(ModelLoading, FolderAndBundleLoadTheSameHeads) {
  OrvaneModel folder(world().fixed_root, cpu());
  EXPECT_EQ(folder.tasks(), (std::vector<std::string>{"bbox", "keypoint_seg", "polygon_seg", "polyline_seg", "tag"}));
  EXPECT_EQ(folder.class_names(),
            (std::vector<std::string>{"car", "person", "field", "road", "tree", "fence", "night", "rain"}));
  // "road" is the fourth class in the list above, so it takes palette entry 3: colours go by class
  // position.
  EXPECT_EQ(folder.color_map.get("road"), draw::kPalette[3]);
  EXPECT_EQ(folder.root, world().fixed_root);
  // A folder is used in place: root is the path that was given and there is no temporary folder to
  // own.
  EXPECT_EQ(folder.temp_folder(), "");

  const auto before = temp_model_folders();
  // Declared outside the block so that the path can still be checked after the model's destructor
  // has run.
  std::string tmp;
  {
    OrvaneModel b(world().fixed_bundle, cpu());
    tmp = b.temp_folder();
    EXPECT_EQ(b.root, tmp);
    EXPECT_EQ(fs::path(tmp).filename().string().rfind(".orvane-tmp-", 0), 0u) << tmp;
    EXPECT_TRUE(tmp.ends_with("-orvane_model")) << tmp;
    EXPECT_TRUE(fs::is_directory(tmp));
    EXPECT_EQ(b.tasks(), folder.tasks());
    EXPECT_EQ(b.class_names(), folder.class_names());
    const cv::Mat img = noise_image(40, 48, 1);
    // Equal detections on the same image show that packing and unpacking kept the weights, beyond
    // the matching task and class lists.
    EXPECT_EQ(det_text(b.predict(Source::from_image(img)).at(0)),
              det_text(folder.predict(Source::from_image(img)).at(0)));
  }
  EXPECT_FALSE(fs::exists(tmp));  // removed with the object
  // The model deletes what it unpacked itself, never a run folder the caller passed in.
  EXPECT_TRUE(fs::is_directory(world().fixed_root));
  EXPECT_EQ(temp_model_folders(), before);
}

TEST(ModelLoading, Refusals) {
  // Taken before the first refusal and compared at the end, so one check covers all the failed
  // loads in this test.
  const auto before = temp_model_folders();
  ModelOptions keyed = cpu();
  keyed.verify_key = signing::KeyArg::path("");  // even an empty key
  try {
    OrvaneModel m(world().fixed_root, keyed);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "verify_key/require_signature only apply to a bundle file; an already-unpacked directory carries "
                 "no signature.");
  }
  try {
    OrvaneModel m("no/such/model.pt", cpu());
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "model source not found: no/such/model.pt");
  }
  ModelOptions bad_device;
  bad_device.device = "toaster";
  EXPECT_THROW(OrvaneModel("no/such/model.pt", bad_device), RuntimeError);  // the device is resolved first

  TempDir only_tag;
  fs::create_directories(only_tag.path / "orvane_tag");
  // This one file does not make a usable sub-model. A tag head on its own is not the reason:
  // StoredTagThresholdsWinOverTheKnob loads a complete run folder that has no other head.
  fs::copy_file(fs::path(world().fixed_root) / kTagRel, only_tag.path / kTagRel);
  try {
    OrvaneModel m(only_tag.str(), cpu());
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "No orvane sub-models found under " + only_tag.str() +
                                         ". Expected a bundle produced by training (orvane_model.pt) or its "
                                         "unpacked folder.");
  }
  // A signed bundle pinned to another key, and an unsigned one that must be
  // signed: refused, with no temporary folder left behind.
  ModelOptions wrong = cpu();
  wrong.verify_key = signing::KeyArg::path(world().other_key + ".pub");
  EXPECT_THROW(OrvaneModel(world().signed_bundle, wrong), RuntimeError);
  ModelOptions require = cpu();
  require.require_signature = true;
  EXPECT_THROW(OrvaneModel(world().fixed_bundle, require), RuntimeError);
  ModelOptions right = cpu();
  right.verify_key = signing::KeyArg::path(world().key + ".pub");
  // The same bundle was refused above with the other key, so the refusal came from the key and not
  // from the bundle. The model is a temporary, destroyed at the end of this statement, so its
  // folder is gone before the final comparison.
  EXPECT_NO_THROW(OrvaneModel(world().signed_bundle, right));
  EXPECT_EQ(temp_model_folders(), before);
}

// A seg checkpoint whose entries are not what training writes: the key or the
// kind found, named in full.
TEST(ModelLoading, SegCheckpointEntries) {
  TempDir t;
  struct Case {
    const char* name;
    Value ckpt;
    // Selects which of the two catch blocks the case must land in: a TypeError for an entry of the
    // wrong kind, a KeyError for a missing one.
    bool type_error;
    const char* message;
  };
  Dict no_config;
  no_config.set("state_dict", Dict{});
  Dict int_config;
  int_config.set("config", 3);
  Dict cfg_without_classes;
  cfg_without_classes.set("backbone", "hrnet_w18");
  Dict partial;
  // This checkpoint has no state_dict either, so the expected "classes" message also shows that
  // the config is examined first.
  partial.set("config", cfg_without_classes);
  const std::vector<Case> cases = {
      {"no config", Value(no_config), false, "config"},
      {"config is an int", Value(int_config), true, "a checkpoint entry is a mapping, not 'int'"},
      {"no classes", Value(partial), false, "classes"},
      {"checkpoint is a list", Value(List{}), true, "a checkpoint entry is a mapping, not 'list'"},
  };
  for (const Case& c : cases) {
    const std::string path = t.str("seg.pt");
    weights::save(c.ckpt, path);
    try {
      // Called directly, so a lone checkpoint file is enough and no run folder has to be built
      // around it.
      _load_seg(path, c10::Device(c10::kCPU));
      // Records the failure and goes on, where FAIL would return and leave the remaining cases
      // untested.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TypeError& e) {
      EXPECT_TRUE(c.type_error) << c.name;
      EXPECT_STREQ(e.what(), c.message) << c.name;
    } catch (const KeyError& e) {
      EXPECT_FALSE(c.type_error) << c.name;
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(Predict, SameDetectionsFromArrayFileFolderAndList) {
  OrvaneModel m(world().random_root, cpu());
  TempDir d;
  const cv::Mat img = noise_image(48, 64, 3);
  // PNG is lossless, so the file decodes to the same pixels as the array. A JPEG here would change
  // the image and could change the detections.
  cv::imwrite(d.str("x.png"), img);
  // Random weights give weak answers, so the thresholds are lowered until something is detected.
  const Overrides low{{"yolo_conf", 0.001}, {"poly_min_area", 1.0}, {"kp_thresh", 0.3}};
  Results a = m.predict(Source::from_image(img), low);
  Results f = m.predict(Source::from_path(d.str("x.png")), low);
  Results dir = m.predict(Source::from_path(d.str()), low);
  Results l = m.predict(Source::list({Source::from_path(d.str("x.png")), Source::from_image(img)}), low);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(l.size(), 2u);
  const std::string want = det_text(a.at(0));
  // Without this check the comparisons below could pass by matching empty texts.
  EXPECT_FALSE(a.at(0).empty());
  EXPECT_EQ(det_text(f.at(0)), want);
  EXPECT_EQ(det_text(dir.at(0)), want);
  EXPECT_EQ(det_text(l.at(0)), want);
  // Negative indices count from the end, so -1 is the second of the two inputs.
  EXPECT_EQ(det_text(l.at(-1)), want);
  EXPECT_EQ(a.items()[0].name, "image");
  EXPECT_EQ(f.items()[0].name, "x.png");
  EXPECT_EQ(pytext::repr(a.items()[0].meta), "{'width': 64, 'height': 48}");
  // The types come in head order: boxes, polygons, keypoints, polylines, tags.
  std::string order;
  for (const Value& v : a.at(0)) order += v.as<Dict>().find("type")->as<std::string>()[0];
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](char x, char y) {
    const std::string rank = "bpkt";
    auto r = [&](char c) { return c == 'p' ? 1 : rank.find(c); };
    return r(x) < r(y);
  })) << order;
}

TEST(Predict, NamesWalkOrderAndSkips) {
  OrvaneModel m(world().fixed_root, cpu());
  TempDir d;
  const cv::Mat img = noise_image(20, 24, 4);
  fs::create_directories(d.path / "one");
  fs::create_directories(d.path / "two");
  fs::create_directories(d.path / "walk" / "sub");
  // Names that probe the folder walk: upper and lower case, an upper-case extension, a dot file
  // whose whole name is ".jpg", a file in a subfolder and a name that is not UTF-8.
  for (const char* n : {"walk/B.png", "walk/a.jpg", "walk/d.JPG", "walk/.jpg", "walk/sub/e.png", "walk/\xff.png",
                        "one/a.jpg", "two/a.jpg", "two/a_1.jpg"}) {
    cv::imwrite(d.str(n), img);
  }
  test_files::write_file(d.path / "walk" / "c.txt", "x");
  // The extension is right but the content cannot be decoded, so the file passes the name filter
  // and is dropped on reading.
  test_files::write_file(d.path / "walk" / "z.png", "not an image");

  Results walk = m.predict(Source::from_path(d.str("walk")));
  std::vector<std::string> names;
  for (const auto& it : walk.items()) names.push_back(it.name);
  // A name that is not UTF-8 is read like any other.
  EXPECT_EQ(names, (std::vector<std::string>{"B.png", "a.jpg", "d.JPG", "\xff.png"}));

  Results arrays = m.predict(Source::list({Source::from_image(img), Source::from_image(img), Source::from_image(img)}));
  names.clear();
  for (const auto& it : arrays.items()) names.push_back(it.name);
  EXPECT_EQ(names, (std::vector<std::string>{"image", "image_1", "image_2"}));

  // a.jpg, a.jpg, then an input whose own name is a_1.jpg: no shared name.
  Results clash = m.predict(Source::list({Source::from_path(d.str("one")), Source::from_path(d.str("two"))}));
  names.clear();
  for (const auto& it : clash.items()) names.push_back(it.name);
  // The second a.jpg becomes a_1.jpg. The third input is really called a_1.jpg, but that name is
  // now taken, so it gets a suffix in turn and becomes a_1_1.jpg.
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "a_1.jpg", "a_1_1.jpg"}));
  EXPECT_NE(clash.items()[0].path, clash.items()[1].path);

  // An unreadable image named directly is skipped as in a folder and gives empty results; a path
  // that does not exist throws, as checked below.
  EXPECT_EQ(m.predict(Source::from_path(d.str("walk/z.png"))).size(), 0u);
  EXPECT_EQ(m.predict(Source::list({})).size(), 0u);
  try {
    m.predict(Source::from_path(d.str("missing.png")));
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "predict source not found: '" + d.str("missing.png") + "'");
  }
  try {
    // The source does not exist either, so a TypeError shows that override names are checked
    // before the source. The unknown names are reported in sorted order, and one without a value
    // is still refused.
    m.predict(Source::from_path("nope"), {{"poly_thresh", 0.1}, {"zeta", 1.0}, {"alpha", std::nullopt}});
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "predict() got unexpected keyword argument(s) ['alpha', 'zeta']. Per-call overrides must be one of: "
                 "poly_thresh, poly_epsilon, poly_min_area, kp_thresh, polyline_thresh, polyline_gap_bridge, "
                 "tag_thresh, yolo_conf, yolo_iou.");
  }
}

TEST(Predict, OverridesAreSnapshotsAndRunConcurrently) {
  OrvaneModel m(world().fixed_root, cpu());
  const cv::Mat img = noise_image(40, 48, 5);
  auto count = [](const Results& r, const char* type) {
    int n = 0;
    for (const Value& v : r.at(0)) n += v.as<Dict>().find("type")->as<std::string>() == type;
    return n;
  };
  const Results plain = m.predict(Source::from_image(img));
  EXPECT_EQ(count(plain, "polygon"), 1);
  EXPECT_EQ(count(plain, "keypoint"), 1);
  EXPECT_EQ(count(plain, "tag"), 1);  // logits 2 and -2 against 0.5
  EXPECT_EQ(count(plain, "bbox"), 0);
  // An override without a value falls back to the model's own setting.
  EXPECT_EQ(det_text(m.predict(Source::from_image(img), {{"poly_epsilon", std::nullopt}}).at(0)),
            det_text(plain.at(0)));
  // Strict for polygons and keypoints, lax for tags: the fixed tag logits 2 and -2 are
  // probabilities of about 0.88 and 0.12, so 0.5 lets one through and 0.01 lets both.
  const Overrides strict{{"poly_thresh", 0.999}, {"kp_thresh", 0.999}, {"tag_thresh", 0.01}};
  std::string a, b;
  // Both threads share one model, one with overrides and one without. If an override were written
  // into the model, the plain calls could pick it up and b would differ. Each thread writes its
  // own string, which is read after the joins, so no lock is needed.
  std::thread t1([&] {
    for (int i = 0; i < 3; ++i) a = det_text(m.predict(Source::from_image(img), strict).at(0));
  });
  std::thread t2([&] {
    for (int i = 0; i < 3; ++i) b = det_text(m.predict(Source::from_image(img)).at(0));
  });
  t1.join();
  t2.join();
  EXPECT_EQ(b, det_text(plain.at(0)));
  const Results s = m.predict(Source::from_image(img), strict);
  EXPECT_EQ(a, det_text(s.at(0)));
  EXPECT_EQ(count(s, "polygon"), 0);
  EXPECT_EQ(count(s, "keypoint"), 0);
  EXPECT_EQ(count(s, "tag"), 2);
  EXPECT_DOUBLE_EQ(m.poly_thresh, 0.5);  // the model is unchanged
}

TEST(Predict, StoredTagThresholdsWinOverTheKnob) {
  TempDir d;
  infer_fixture::RunSpec spec;
  spec.fixed = true;
  // Turns off every other head, leaving a run folder with tags alone.
  spec.bbox = spec.polygon_seg = spec.keypoint = spec.polyline = false;
  // The fixed logits 2 and -2 give about 0.88 and 0.12. Neither reaches 0.95 and both pass 0.01,
  // so "night" must go and "rain" must stay.
  spec.tag_thresholds = std::vector<double>{0.95, 0.01};
  infer_fixture::write_run_folder(d.str(), spec);
  OrvaneModel m(d.str(), cpu());
  EXPECT_EQ(m.tasks(), std::vector<std::string>{"tag"});
  const cv::Mat img = noise_image(16, 16, 6);
  const std::string want = det_text(m.predict(Source::from_image(img)).at(0));
  // If the knob were used, 0.99 would remove both tags and the text would change.
  EXPECT_EQ(det_text(m.predict(Source::from_image(img), {{"tag_thresh", 0.99}}).at(0)), want);
  EXPECT_NE(want.find("'rain'"), std::string::npos);
  EXPECT_EQ(want.find("'night'"), std::string::npos);
}

TEST(Results, SaveMatchesGoldenFiles) {
  OrvaneModel m(world().fixed_root, cpu());
  TempDir d;
  cv::imwrite(d.str("field.png"), noise_image(40, 48, 9));
  Results r = m.predict(Source::list({Source::from_path(d.str("field.png")), Source::from_image(noise_image(30, 20, 2))}));
  const std::string out = d.str("out/nested");
  // Neither "out" nor "nested" exists yet: save creates the whole path and returns the folder it
  // was given.
  EXPECT_EQ(r.save(out), out);
  const fs::path golden_dir = fs::path(ORVANE_TEST_FIXTURES) / "infer";
  const std::string cvat = test_files::read_file(fs::path(out) / "predictions_cvat.xml");
  const std::string coco = test_files::read_file(fs::path(out) / "predictions_coco.json");
  EXPECT_EQ(cvat, golden::text(golden_dir / "golden_cvat.xml", cvat));
  EXPECT_EQ(coco, golden::text(golden_dir / "golden_coco.json", coco));
  // Drawings are written as JPEG whatever the input format, so field.png becomes field.jpg. Here
  // they are only checked for being readable.
  for (const char* n : {"field.jpg", "image.jpg"}) {
    const cv::Mat a = cv::imread((fs::path(out) / "annotated" / n).string());
    ASSERT_FALSE(a.empty()) << n;
  }
  // noise_image takes rows then columns, while cv::Size is width then height, so 30 by 20 reads
  // back as (20, 30).
  EXPECT_EQ(cv::imread((fs::path(out) / "annotated" / "image.jpg").string()).size(), cv::Size(20, 30));
}

TEST(Results, FileInputsAreReadAgainForDrawing) {
  OrvaneModel m(world().fixed_root, cpu());
  TempDir d;
  cv::imwrite(d.str("p.png"), noise_image(24, 24, 1));
  // The lambda ends the life of cd before plot() is called below, so the relative name has to have
  // been resolved while the working directory was still d.
  Results r = [&] {
    test_files::ChangeDir cd(d.path);
    return m.predict(Source::from_path("p.png"));
  }();
  // The relative path was resolved at predict time.
  EXPECT_EQ(r.items()[0].path, "p.png");
  EXPECT_EQ(r.plot().size(), cv::Size(24, 24));
  // There is one result, so 0 and -1 are the valid indices.
  EXPECT_THROW(r.plot(1), IndexError);
  EXPECT_EQ(r.plot(-1).size(), cv::Size(24, 24));
  // plot() reads the image from disk again, so deleting the file makes it fail, even though it
  // worked a moment ago.
  fs::remove(d.path / "p.png");
  try {
    r.plot();
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(),
                 "source image for 'p.png' is no longer readable at 'p.png' (moved/deleted since predict?)");
  }
  // The exports use the stored detections and sizes, not pixels, so they still work after the
  // source has gone.
  EXPECT_NO_THROW(r.to_coco());
  EXPECT_NO_THROW(r.to_cvat());
  // Writing to a given path does not create missing parent folders, unlike save.
  EXPECT_THROW(r.to_cvat(d.str("no/such/dir/x.xml")), FileNotFoundError);
  // Empty results still save both exports and an empty folder.
  Results none = m.predict(Source::list({}));
  none.save(d.str("empty"));
  EXPECT_TRUE(fs::is_directory(d.path / "empty" / "annotated"));
  EXPECT_TRUE(fs::is_empty(d.path / "empty" / "annotated"));
  EXPECT_NE(test_files::read_file(d.path / "empty" / "predictions_coco.json").find("\"images\": []"), std::string::npos);
  // The default index has nothing to refer to when there are no results.
  EXPECT_THROW(none.plot(), IndexError);
}

TEST(Cli, TensorLibraryErrorsComeWithoutTheirBacktrace) {
  // The test needs the request for "cuda" to fail, which it would not do on a machine with a
  // usable device.
  if (torch::cuda::is_available()) GTEST_SKIP() << "a CUDA device is usable here";
  Capture c;
  try {
    // --allow-unsigned gets past the signature refusal, so that the error comes from the tensor
    // library and not from the command's own check.
    cli::main({"predict", "--model", world().fixed_root, "--source", "x", "--allow-unsigned", "--device", "cuda"});
    FAIL();
  } catch (const RuntimeError& e) {
    const std::string what = e.what();
    EXPECT_FALSE(what.empty());
    // These two phrases mark the C++ backtrace that the tensor library adds to its messages; the
    // text before it has to survive, hence the check that the message is not empty.
    EXPECT_EQ(what.find("frame #"), std::string::npos) << what;
    EXPECT_EQ(what.find("Exception raised from"), std::string::npos) << what;
  }
}

TEST(Cli, RefusalsOptionErrorsAndOutputs) {
  // The Capture is not used inside; taking it as a parameter means that one must exist at every
  // call, so the command's output is held back.
  auto run = [](std::vector<std::string> args, Capture&) { return cli::main(args); };
  {
    Capture c;
    try {
      // The model is a valid folder, but no option says how to treat its signature, so the command
      // stops with the refusal text.
      run({"predict", "--model", world().fixed_root, "--source", "x"}, c);
      FAIL();
    } catch (const cli::SystemExit& e) {
      EXPECT_EQ(e.message, cli::REFUSAL);
    }
    try {
      run({"predict", "--model", world().fixed_root, "--source", "x", "--verify-key", ""}, c);
      FAIL();
    } catch (const cli::SystemExit&) {
    }
  }
  {
    Capture c;
    try {
      run({}, c);
      FAIL();
    } catch (const ArgparseExit& e) {
      // Status 2 with the usage on stderr is the argparse convention for a bad command line.
      EXPECT_EQ(e.status, 2);
    }
    EXPECT_NE(c.err.find("usage: orvane-infer"), std::string::npos);
  }
  TempDir d;
  cv::imwrite(d.str("in/a.png"), noise_image(20, 20, 1));
  fs::create_directories(d.path / "in");
  cv::imwrite(d.str("in/a.png"), noise_image(20, 20, 1));
  {
    Capture c;
    // --dev is accepted as an unambiguous prefix of --device, as argparse does.
    EXPECT_EQ(run({"predict", "--model", world().fixed_root, "--source", d.str("in"), "--output", d.str("out"),
                   "--allow-unsigned", "--dev", "cpu"},
                  c),
              0);
    EXPECT_EQ(c.err, std::string(cli::UNSIGNED_WARNING) + "\n");
    OrvaneModel m(world().fixed_root, cpu());
    // The expected count comes from the library itself, so the summary line is checked against
    // real predictions and not a fixed number.
    const size_t n = m.predict(Source::from_path(d.str("in"))).at(0).size();
    // The fixed heads answer on any image (its polyline map, above the
    // threshold everywhere, thins to no line on a square this small).
    EXPECT_GE(n, 3u);
    EXPECT_EQ(c.out, "\n1 image(s), " + std::to_string(n) + " detection(s) -> " + d.str("out") + "\n");
    EXPECT_TRUE(fs::exists(d.path / "out" / "annotated" / "a.jpg"));
  }
  {
    Capture c;
    // --allow-unsigned does not cancel --require-signature: the folder carries no signature, so
    // loading fails.
    EXPECT_THROW(run({"predict", "--model", world().fixed_root, "--source", d.str("in"), "--allow-unsigned",
                      "--require-signature"},
                     c),
                 RuntimeError);
    EXPECT_EQ(c.err, "");  // verification asked for: no warning
  }
  {
    Capture c;
    EXPECT_THROW(run({"predict", "--model", world().signed_bundle, "--source", d.str("in"), "--verify-key",
                      world().other_key + ".pub", "--device", "cpu"},
                     c),
                 RuntimeError);
    EXPECT_EQ(run({"verify", world().signed_bundle, "--key", world().key + ".pub"}, c), 0);
    // The same Capture was live during the failed predict above, so this also shows that the
    // failure printed nothing to stdout.
    EXPECT_EQ(c.out, "OK: " + world().signed_bundle + " is signed by " + world().key + ".pub\n");
    // A failed verification is thrown as an error, not returned as a status.
    EXPECT_THROW(run({"verify", world().fixed_bundle, "--key", world().key + ".pub"}, c), RuntimeError);
  }
}

namespace {

// ctest runs test processes side by side, and these tests count the model's
// temporary folders: each process gets a temporary folder of its own.
class PrivateTempDir : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "orvane_model_test_tmp_XXXXXX").string();
    // On failure dir_ stays empty and TMPDIR unchanged: the tests then run in the shared temporary
    // folder and TearDown has nothing to remove.
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  // Empty means that no folder was made; TearDown relies on this before it deletes anything.
  std::string dir_;
};

// Registered during static initialisation, so SetUp runs before the first test. GoogleTest takes
// ownership of the object, which must therefore not be deleted here.
const auto* const kPrivateTempDir = ::testing::AddGlobalTestEnvironment(new PrivateTempDir);

}  // namespace
