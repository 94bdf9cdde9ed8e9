// Checkpoints: form, round trip, refusal of other files; the YOLO
// constructor's model sources; the logger.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/errors.h"
#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/logger.h"
#include "detector/version.h"
#include "detector/yolo.h"
#include "capture_output.h"
#include "temp_dir.h"
#include "test_values.h"
#include "weights/weights_file.h"

#include "detector_test_util.h"

using namespace orvane;
using namespace orvane::detector;
using detector_test_util::noise_image;
using test_output::Capture;
namespace fs = std::filesystem;

namespace {

// The data folder is found from the fixtures macro by dropping its last component: a value of
// tests/fixtures would give tests/cpp/orvane_detector/data. With a slash at its end, parent_path()
// would drop only that slash and the path would be wrong.
const fs::path kData = fs::path(ORVANE_TEST_FIXTURES).parent_path() / "cpp" / "orvane_detector" / "data";

// The host-side test at the end compares this dict with exactly imgsz 64, task and epochs 1, so a
// key added here has to be added to its script too. Integers go in as int64_t, the type they are
// read back with.
Dict train_args(int64_t imgsz, const std::string& task) {
  Dict d;
  d.set(Value("imgsz"), Value(imgsz));
  d.set(Value("task"), Value(task));
  d.set(Value("epochs"), Value(int64_t{1}));
  return d;
}

}  // namespace

// Writes a checkpoint twice to the same path: first with an EMA in full precision, where
// everything must come back exactly, then without an EMA in half precision, where values may
// differ by rounding only.
TEST(Checkpoint, FormAndRoundTrip) {
  TempDir tmp;
  at::manual_seed(3);
  auto model = build_model(load_description("yolov8n-seg.yaml"), 2);
  model->names = {{0, "cat"}, {1, "dog"}};
  // The EMA has to be a separate copy: if it shared tensors with the model, the shift below would
  // move both and the comparison could not tell which entry was loaded.
  auto ema = copy_model(*model);
  {
    // Make the EMA differ so that loading shows which one it took.
    at::NoGradGuard ng;
    // An in-place change of a leaf tensor that requires gradients throws unless gradient recording
    // is off, hence the guard.
    for (auto& p : ema->parameters()) p.add_(0.01);
  }
  CheckpointParts parts;
  parts.epoch = 4;
  parts.best_fitness = Value(0.5);
  parts.model = model.get();
  parts.ema = ema.get();
  parts.updates = Value(int64_t{12});
  parts.train_args = train_args(64, "segment");
  parts.train_metrics = Value(Dict{});
  // Full precision is needed for the at::equal checks below. It has to be asked for: the last test
  // leaves this field alone and finds float16 weights in its file.
  parts.half = false;
  Value ck = make_checkpoint(parts);
  // Nothing here creates the weights folder, so the save has to make it.
  const fs::path path = tmp.path / "weights" / "best.pt";
  save_checkpoint(ck, path.string());
  ASSERT_TRUE(fs::exists(path));
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "best.pt");  // no partial file left behind

  // The stored form, read back as plain data.
  Value raw = weights::load(path.string());
  const Dict& d = raw.as<Dict>();
  // The order of the keys is part of the form. The optional train_metrics comes last, so a file
  // without it still begins with the nine keys the host-side script expects.
  EXPECT_EQ(test_values::keys(d), (std::vector<std::string>{"date", "version", "epoch", "best_fitness", "model", "ema",
                                                             "updates", "optimizer", "train_args", "train_metrics"}));
  EXPECT_EQ(d.find("version")->as<std::string>(), version());
  EXPECT_EQ(d.find("epoch")->as<int64_t>(), 4);
  EXPECT_TRUE(d.find("optimizer")->is_none());
  // Local isoformat(): the fraction only when the microseconds are not zero.
  EXPECT_TRUE(std::regex_match(d.find("date")->as<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
  const Dict& rec = d.find("model")->as<Dict>();
  EXPECT_EQ(test_values::keys(rec), (std::vector<std::string>{"class", "yaml", "names", "stride", "state_dict"}));
  EXPECT_EQ(rec.find("class")->as<std::string>(), "SegmentationModel");
  // Class indexes are stored as integer keys, so the lookup needs an int64_t Value and not the
  // text "1".
  EXPECT_EQ(rec.find("names")->as<Dict>().find(Value(int64_t{1}))->as<std::string>(), "dog");
  const Dict& sd = rec.find("state_dict")->as<Dict>();
  EXPECT_EQ(sd.items.front().first.as<std::string>(), "model.0.conv.weight");
  EXPECT_TRUE(sd.find("model.22.cv3.0.2.weight") != nullptr);
  EXPECT_TRUE(is_detector_checkpoint(raw));

  // Loading takes the EMA, bit for bit, and predicts exactly as it did.
  LoadedCheckpoint lc = load_checkpoint(path.string());
  EXPECT_EQ(lc.model->class_name(), "SegmentationModel");
  EXPECT_EQ(lc.model->names, model->names);
  EXPECT_EQ(lc.train_args.find("imgsz")->as<int64_t>(), 64);
  // Entries are paired by position, so this also requires that the loaded model lists its state in
  // the same order as the EMA.
  auto a = state_dict(*lc.model), b = state_dict(*ema);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_TRUE(at::equal(a[i].second, b[i].second)) << a[i].first;
  }
  YOLO loaded(path.string());
  YOLO direct(ema, train_args(64, "segment"));
  EXPECT_EQ(loaded.imgsz(), 64);
  EXPECT_EQ(loaded.task(), "segment");
  EXPECT_EQ(loaded.checkpoint_path(), path.string());
  PredictOptions o;
  // Fresh weights give hardly any confident detections. The very low threshold lets some boxes
  // through, and the size check below keeps the comparison from passing on two empty results.
  o.conf = 0.0001;
  auto r1 = loaded.predict(noise_image(60, 70, 5), o)[0];
  auto r2 = direct.predict(noise_image(60, 70, 5), o)[0];
  ASSERT_GT(r1.boxes->size(), 0u);
  EXPECT_EQ(r1.boxes->xyxy, r2.boxes->xyxy);
  EXPECT_EQ(r1.boxes->conf, r2.boxes->conf);
  EXPECT_EQ(r1.masks->xy, r2.masks->xy);

  // Without an EMA the model entry is used; half weights load as float.
  parts.ema = nullptr;
  parts.half = true;
  // An absent part is stored in one of two ways: unset train_metrics leave out their key, while a
  // null EMA keeps its key with None as the value.
  parts.train_metrics.reset();
  save_checkpoint(make_checkpoint(parts), path.string());
  Value raw2 = weights::load(path.string());
  EXPECT_TRUE(raw2.as<Dict>().find("ema")->is_none());
  EXPECT_FALSE(raw2.as<Dict>().contains("train_metrics"));
  LoadedCheckpoint lc2 = load_checkpoint(path.string());
  auto c = state_dict(*lc2.model), m = state_dict(*model);
  for (size_t i = 0; i < c.size(); ++i) {
    // The type is compared with the model's own entry rather than with float, so integer buffers
    // such as batch counters must keep their type as well.
    EXPECT_EQ(c[i].second.scalar_type(), m[i].second.scalar_type());
    // Rounding to float16 changes a normal value by at most about 0.0005 of its size, which fits
    // the tolerance. The EMA's shift of 0.01 does not: for a weight of 0.5 the limit is 0.001 +
    // 0.0005 = 0.0015.
    EXPECT_TRUE(at::allclose(c[i].second, m[i].second, 1e-3, 1e-3)) << c[i].first;
  }
}

TEST(Checkpoint, RefusesOtherFiles) {
  TempDir tmp;
  struct Case {
    fs::path file;
    const char* says;
  };
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read below.
  std::ofstream(tmp.path / "garbage.pt") << "this is not a zip archive";
  Dict wrong_record;
  Dict rec;
  // The record has the entries that mark a model, so it gets past the check of the form and fails
  // only when its empty description is built.
  rec.set(Value("class"), Value("DetectionModel"));
  rec.set(Value("yaml"), Value(Dict{}));
  rec.set(Value("state_dict"), Value(Dict{}));
  wrong_record.set(Value("model"), Value(rec));
  weights::save(Value(wrong_record), (tmp.path / "empty_yaml.pt").string());
  // A real description whose weights are missing.
  Dict half_record;
  Dict rec2;
  rec2.set(Value("class"), Value("DetectionModel"));
  rec2.set(Value("yaml"), load_description("yolov8n.yaml"));
  rec2.set(Value("state_dict"), Value(Dict{}));
  half_record.set(Value("model"), Value(rec2));
  weights::save(Value(half_record), (tmp.path / "no_weights.pt").string());

  const Case cases[] = {
      {kData / "pickled_module.pt", "pickled Python model objects are refused"},
      {kData / "hostile.pt", "pickled Python model objects are refused"},
      {kData / "not_a_checkpoint.pt", "expected a dict whose 'model' entry is a model record"},
      {tmp.path / "garbage.pt", "is not a detector checkpoint"},
      {tmp.path / "empty_yaml.pt", "cannot be built"},
      {tmp.path / "no_weights.pt", "missing keys: model.0.conv.weight"},
  };
  for (const auto& c : cases) {
    try {
      YOLO y(c.file.string());
      // Reached only when the constructor did not throw. An exception of an unrelated type is not
      // caught here and ends the test as failed, with the remaining cases untried.
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.file << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.file.string()), std::string::npos) << e.what();
    }
  }
  // The path is fixed and lies outside the temporary folder. Nothing here removes it, so a file
  // once left there fails every later run until it is deleted.
  EXPECT_FALSE(fs::exists("/tmp/orvane_pwned"));
  EXPECT_THROW(load_checkpoint((tmp.path / "missing.pt").string()), FileNotFoundError);
}

TEST(Checkpoint, ModelSources) {
  // A stock weight name that is no file: the description with fresh
  // weights and a WARNING that names the missing weights.
  {
    Capture cap;
    // The name is relative, so the test relies on no yolov8n.pt standing in the working directory.
    YOLO y("yolov8n.pt");
    EXPECT_EQ(y.task(), "detect");
    EXPECT_EQ(y.model()->nc(), 80);
    EXPECT_EQ(y.imgsz(), 640);
    EXPECT_TRUE(y.checkpoint().is_none());
    EXPECT_NE(cap.all.find("WARNING"), std::string::npos);
    EXPECT_NE(cap.all.find("yolov8n.pt"), std::string::npos);
  }
  {
    Capture cap;
    YOLO y("yolov8n-seg.yaml");
    EXPECT_EQ(y.task(), "segment");
    EXPECT_EQ(cap.all, "");
  }
  // The fallback to a description is for stock names only: another missing .pt path is an error,
  // and so is an unknown description.
  EXPECT_THROW(YOLO("no/such/best.pt"), FileNotFoundError);
  EXPECT_THROW(YOLO("no_such.yaml"), FileNotFoundError);
  // The same name loads above without a task, so the error comes from asking for segmentation with
  // a detection model.
  EXPECT_THROW(YOLO("yolov8n.pt", "segment"), ValueError);
}

TEST(Logger, LevelAndGuard) {
  Capture cap;
  const LogLevel before = logger_level();
  log_info("one");
  {
    LoggerLevelGuard quiet(LogLevel::Warning);
    log_info("hidden");
    log_warning("shown");
    try {
      // Guards nest. Unwinding destroys this one before the handler runs, and it restores the
      // Warning level it found, not the level from the start of the test.
      LoggerLevelGuard quieter(LogLevel::Error);
      throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(logger_level(), LogLevel::Warning);
  }
  EXPECT_EQ(logger_level(), before);
  log_info("two");
  EXPECT_EQ(cap.all, "one\nWARNING: shown\ntwo\n");
  // Overriding the class count is announced unless quietened.
  cap.clear();
  build_model(load_description("yolov8n.yaml"), 3, /*verbose=*/true);
  EXPECT_EQ(cap.all, "Classes: 3 (the description's nc=80 is replaced)\n");
  cap.clear();
  {
    LoggerLevelGuard quiet(LogLevel::Warning);
    build_model(load_description("yolov8n.yaml"), 3, true);
  }
  EXPECT_EQ(cap.all, "");
}

TEST(Checkpoint, ReadableAsPlainDataByTheHostsLoader) {
  // The host's loader reads the file, and its pickle names no class beyond
  // the tensor-rebuilding ones: data only, no model objects. (This torch's
  // weights-only loader cannot read floats, so the check is made here.)
  if (std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-torch missing";
  TempDir tmp;
  auto model = build_model(load_description("yolov8n.yaml"), 2);
  CheckpointParts parts;
  parts.model = model.get();
  parts.train_args = train_args(64, "detect");
  const fs::path path = tmp.path / "best.pt";
  save_checkpoint(make_checkpoint(parts), path.string());
  // STACK_GLOBAL takes module and name from the stack, so the script remembers the last two
  // strings pushed and joins them. The weight's first dimension of 2 is the class count, and the
  // names '0' and '1' are what a model has when none are set. Running statistics and batch
  // counters are left out of the sum because they are buffers, which parameter_count() does not
  // include.
  const std::string script =
      "import sys, torch, zipfile, pickletools\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "pkl = z.read([n for n in z.namelist() if n.endswith('/data.pkl')][0])\n"
      "names = set(); last = []\n"
      "for op, arg, pos in pickletools.genops(pkl):\n"
      "    if op.name in ('SHORT_BINUNICODE', 'BINUNICODE'): last = (last + [arg])[-2:]\n"
      "    if op.name == 'GLOBAL': names.add(arg.replace(' ', '.'))\n"
      "    if op.name == 'STACK_GLOBAL': names.add('.'.join(last))\n"
      "allowed = {'collections.OrderedDict', 'torch._utils._rebuild_tensor_v2', 'torch.HalfStorage',\n"
      "           'torch.FloatStorage', 'torch.LongStorage'}\n"
      "assert names <= allowed, names\n"
      "c = torch.load(sys.argv[1], map_location='cpu')\n"
      "m = c['model']\n"
      "assert list(c)[:9] == ['date','version','epoch','best_fitness','model','ema','updates','optimizer','train_args']\n"
      "assert m['class'] == 'DetectionModel' and m['names'] == {0: '0', 1: '1'}\n"
      "sd = m['state_dict']\n"
      "assert sd['model.22.cv3.0.2.weight'].shape == (2, 64, 1, 1)\n"
      "assert sd['model.22.cv3.0.2.weight'].dtype == torch.float16\n"
      "assert m['stride'].tolist() == [8.0, 16.0, 32.0]\n"
      "assert sum(v.numel() for k, v in sd.items() if 'running' not in k and 'num_batches' not in k) == " +
      std::to_string(model->parameter_count()) + "\n"
      "assert c['train_args'] == {'imgsz': 64, 'task': 'detect', 'epochs': 1}\n";
  std::ofstream(tmp.path / "check.py") << script;
  const std::string cmd = "/usr/bin/python3 " + (tmp.path / "check.py").string() + " " + path.string();
  // A failed assert or a load error makes Python exit with a non-zero status, which system()
  // passes on, so 0 means that every check in the script held.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}
