// Whole trainings of n-scale detect and segment models on a tiny generated
// dataset: run folder, results.csv, callbacks, stripped checkpoints that
// predict; settings from keyword values; failures.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/cuda.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "capture_output.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/pytext.h"
#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/one_sample_batch.h"
#include "detector/train.h"
#include "shapes_dataset.h"
#include "temp_dir.h"
#include "test_files.h"
#include "weights/weights_file.h"
#include "write_failures.h"

using namespace orvane;
using namespace orvane::detector;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TrainSettings tiny(const std::string& data, const fs::path& project) {
  TrainSettings s;
  s.data = data;
  s.epochs = 2;
  s.imgsz = 96;
  s.batch = 4;
  s.workers = 2;
  s.device = "cpu";
  s.project = project.string();
  s.name = "train";
  s.exist_ok = true;
  s.seed = 0;
  s.verbose = false;
  s.save_period = 1;
  return s;
}

// One epoch of batches of two at 32 px: what the tests of a single odd image
// need.
TrainSettings one_epoch_at_32(const std::string& data, const fs::path& project) {
  TrainSettings s = tiny(data, project);
  s.epochs = 1;
  s.imgsz = 32;
  s.batch = 2;
  return s;
}

}  // namespace

TEST(Train, DetectAndSegmentRunsWriteTheRunFolder) {
  struct Case {
    std::string start;
    bool segment;
    bool box_labels;
    int imgsz;
  };
  const Case cases[] = {
      {"yolov8n.yaml", false, true, 96},
      {"yolov8n-seg.yaml", true, false, 90},  // 90 is rounded up to 96
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    TempDir tmp;
    const std::string data = shapes::write_dataset(tmp.path / "data", 12, 4, 96, 7, c.box_labels);
    YOLO start(c.start);
    TrainSettings s = tiny(data, tmp.path / "head");
    s.imgsz = c.imgsz;
    if (c.segment) {
      s.overlap_mask = true;
      s.mask_ratio = 2;
      s.optimizer = "AdamW";
    }
    Trainer t(start, s);
    std::vector<std::pair<int, int>> seen;
    t.add_callback("on_fit_epoch_end", [&](Trainer& tr) { seen.emplace_back(tr.epoch, tr.epochs); });
    test_output::Capture cap;
    TrainResult r = t.train();

    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}));
    if (c.imgsz != 96) {
      EXPECT_NE(cap.all.find("training at 96"), std::string::npos) << cap.all;
    }
    const fs::path run = tmp.path / "head" / "train";
    EXPECT_EQ(fs::path(r.save_dir), run);
    EXPECT_TRUE(fs::exists(run / "weights" / "best.pt"));
    EXPECT_TRUE(fs::exists(run / "weights" / "last.pt"));
    EXPECT_TRUE(fs::exists(run / "weights" / "epoch1.pt"));
    EXPECT_TRUE(fs::exists(run / "args.yaml"));

    auto lines = read_lines(run / "results.csv");
    ASSERT_EQ(lines.size(), 3u);
    const std::string header =
        c.segment ? "epoch,train/box_loss,train/seg_loss,train/cls_loss,train/dfl_loss,metrics/precision(B),"
                    "metrics/recall(B),metrics/mAP50(B),metrics/mAP50-95(B),metrics/precision(M),metrics/recall(M),"
                    "metrics/mAP50(M),metrics/mAP50-95(M),val/box_loss,val/seg_loss,val/cls_loss,val/dfl_loss,"
                    "lr/pg0,lr/pg1,lr/pg2"
                  : "epoch,train/box_loss,train/cls_loss,train/dfl_loss,metrics/precision(B),metrics/recall(B),"
                    "metrics/mAP50(B),metrics/mAP50-95(B),val/box_loss,val/cls_loss,val/dfl_loss,lr/pg0,lr/pg1,lr/pg2";
    EXPECT_EQ(lines[0], header);
    EXPECT_EQ(lines[1].substr(0, 2), "1,");
    EXPECT_EQ(lines[2].substr(0, 2), "2,");
    EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), ','), std::count(header.begin(), header.end(), ','));

    // Finished checkpoints: EMA weights in half precision under "model",
    // nothing to resume from.
    for (const char* f : {"best.pt", "last.pt"}) {
      Value ck = weights::load((run / "weights" / f).string());
      const Dict& d = ck.as<Dict>();
      EXPECT_EQ(d.find("epoch")->as<int64_t>(), -1);
      EXPECT_TRUE(d.find("ema")->is_none());
      EXPECT_TRUE(d.find("optimizer")->is_none());
      EXPECT_TRUE(d.find("updates")->is_none());
      const Dict& sd = d.find("model")->as<Dict>().find("state_dict")->as<Dict>();
      EXPECT_EQ(sd.items.front().second.as<TensorValue>().dtype(), DType::Float16);
      EXPECT_EQ(d.find("train_args")->as<Dict>().find("imgsz")->as<int64_t>(), 96);
    }
    // The periodic checkpoint keeps its training state.
    EXPECT_EQ(weights::load((run / "weights" / "epoch1.pt").string()).as<Dict>().find("epoch")->as<int64_t>(), 0);

    YOLO best((run / "weights" / "best.pt").string());
    EXPECT_EQ(best.task(), c.segment ? "segment" : "detect");
    EXPECT_EQ(best.names().at(2), "triangle");
    EXPECT_EQ(best.imgsz(), 96);
    cv::Mat img = cv::imread((tmp.path / "data" / "val" / "images" / "img12.png").string());
    PredictOptions po;
    po.conf = 0.0;
    po.device = "cpu";
    auto res = best.predict(img, po);
    ASSERT_EQ(res.size(), 1u);
    ASSERT_TRUE(res[0].boxes.has_value());
    EXPECT_FALSE(res[0].boxes->empty());
    if (c.segment) {
      EXPECT_TRUE(res[0].masks.has_value());
    }
  }
}

TEST(Train, PretrainedStartTransfersMatchingTensors) {
  auto three = build_model(load_description("yolov8n.yaml"), 3);
  auto two = build_model(load_description("yolov8n.yaml"), 2);
  auto [copied, total] = transfer_matching(*three, *two);
  // Only the three levels' class convolutions (weight and bias) differ.
  EXPECT_EQ(total, static_cast<int64_t>(state_dict(*two).size()));
  EXPECT_EQ(copied, total - 6);
  const auto a = state_dict(*three), b = state_dict(*two);
  EXPECT_TRUE(a[0].second.equal(b[0].second));

  TempDir tmp;
  const std::string data = shapes::write_dataset(tmp.path / "data", 4, 2, 64, 3, true);
  CheckpointParts parts;
  parts.model = three.get();
  parts.train_args.set(Value("imgsz"), Value(int64_t{64}));
  parts.train_args.set(Value("task"), Value("detect"));
  save_checkpoint(make_checkpoint(parts), (tmp.path / "start.pt").string());
  YOLO start((tmp.path / "start.pt").string());
  TrainSettings s = tiny(data, tmp.path / "head");
  s.epochs = 1;
  s.imgsz = 64;
  s.verbose = true;
  Trainer t(start, s);
  test_output::Capture cap;
  t.train();
  EXPECT_NE(cap.all.find("Start weights: " + std::to_string(total) + " of " + std::to_string(total) + " tensors"), std::string::npos)
      << cap.all;
}

TEST(Train, LastBatchOfOneSampleIsLeftOutWhereBatchNormRefusesIt) {
  // 5 training images in batches of 2 leave a last batch of one. At 32 px
  // the deepest maps are 1 x 1, where batch norm refuses a single sample;
  // at 64 px (2 x 2) it accepts one.
  struct Case {
    int imgsz;
    bool with_callback;
    int want_skips;
  };
  const Case cases[] = {{32, true, 1}, {32, false, 1}, {64, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.imgsz) + (c.with_callback ? " with callback" : " without"));
    TempDir tmp;
    const std::string data = shapes::write_dataset(tmp.path / "data", 5, 2, c.imgsz, 11, true);
    YOLO start("yolov8n.yaml");
    TrainSettings s = tiny(data, tmp.path / "head");
    s.epochs = 1;
    s.imgsz = c.imgsz;
    s.batch = 2;
    s.verbose = true;
    Trainer t(start, s);
    int skips = 0;
    if (c.with_callback) t.add_callback(TrainEvent::BatchSkipped, [&](Trainer&) { ++skips; });
    test_output::Capture cap;
    const TrainResult r = t.train();
    EXPECT_EQ(r.epochs_run, 1);
    EXPECT_TRUE(fs::exists(r.last));
    const size_t at = cap.out.find(kOneSampleBatchSkipped);
    if (c.with_callback) {
      EXPECT_EQ(skips, c.want_skips);
      EXPECT_EQ(at, std::string::npos) << cap.out;  // the callback says it
    } else {
      ASSERT_NE(at, std::string::npos) << cap.out;
      EXPECT_EQ(cap.out.find(kOneSampleBatchSkipped, at + 1), std::string::npos);  // once
    }
    // The epoch line counts the images trained on.
    const std::string trained = std::to_string(c.want_skips ? 4 : 5) + " images";
    EXPECT_NE(cap.out.find(trained), std::string::npos) << cap.out;
  }
}

TEST(Train, AnImageDecodedInOneChannelTrains) {
  // OpenCV's PFM reader gives a grey image one channel even for a colour
  // read: one training and one validation image are such files.
  TempDir tmp;
  const std::string data = shapes::write_dataset(tmp.path / "data", 4, 2, 32, 11, true);
  const std::string grey = test_files::read_file(ORVANE_TEST_FIXTURES "/image_headers/decoded/cv_grey.pfm");
  for (const char* image : {"train/images/img0.png", "val/images/img4.png"}) {
    test_files::write_file((tmp.path / "data" / image).string(), grey);
  }
  YOLO start("yolov8n.yaml");
  TrainSettings s = one_epoch_at_32(data, tmp.path / "head");
  Trainer t(start, s);
  test_output::Capture cap;
  const TrainResult r = t.train();
  EXPECT_EQ(r.epochs_run, 1);
  EXPECT_TRUE(fs::exists(r.last));
}

TEST(Train, AnEpochWhoseOnlyBatchIsLeftOutEndsWithAnError) {
  // One training image at 32 px: its only batch is refused by batch norm, so
  // the epoch trains on nothing and has no loss to report.
  TempDir tmp;
  const std::string data = shapes::write_dataset(tmp.path / "data", 1, 2, 32, 11, true);
  YOLO start("yolov8n.yaml");
  TrainSettings s = one_epoch_at_32(data, tmp.path / "head");
  Trainer t(start, s);
  test_output::Capture cap;
  try {
    t.train();
    FAIL() << "trained without a batch";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "no training batch ran in epoch 1: the training set makes one batch of a single image, which batch "
              "norm cannot train on at imgsz 32; give more training images or a larger imgsz");
  }
}

TEST(Train, NonFiniteLossEndsTrainingWithAnError) {
  TempDir tmp;
  const std::string data = shapes::write_dataset(tmp.path / "data", 4, 2, 64, 5, true);
  YOLO start("yolov8n.yaml");
  TrainSettings s = tiny(data, tmp.path / "head");
  s.imgsz = 64;
  s.box = std::nan("");
  Trainer t(start, s);
  int calls = 0;
  t.add_callback("on_fit_epoch_end", [&](Trainer&) { ++calls; });
  try {
    t.train();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos) << e.what();
  }
  EXPECT_EQ(calls, 0);
}

// The interrupt check runs before every training and validation batch; an
// interrupt raised there stops the run at that batch and passes unchanged.
// 8 training images in batches of 4 and 4 validation images: per epoch the
// checks are train batch 1, train batch 2, validation batch.
TEST(Train, InterruptBetweenBatchesStopsTrainingThere) {
  TempDir tmp;
  const std::string data = shapes::write_dataset(tmp.path / "data", 8, 4, 64, 11, true);
  struct Case {
    int interrupt_at;  // 1-based check; 0: none
    int epoch_ends;    // on_train_epoch_end callbacks seen
    int fit_ends;      // on_fit_epoch_end callbacks seen
    int checks;        // checks run in all
  };
  const Case cases[] = {
      {0, 1, 1, 3},  // nothing pending: one check per batch, train and validation
      {1, 0, 0, 1},  // before the first batch
      {2, 0, 0, 2},  // between the two training batches
      {3, 1, 0, 3},  // before the validation batch
  };
  struct Reset {
    ~Reset() { orvane::set_interrupt_check({}); }
  } reset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interrupt_at);
    int checks = 0;
    orvane::set_interrupt_check([&] {
      if (++checks == c.interrupt_at) throw orvane::HostInterrupt{};
    });
    YOLO start("yolov8n.yaml");
    TrainSettings s = tiny(data, tmp.path / ("head" + std::to_string(c.interrupt_at)));
    s.epochs = 1;
    s.imgsz = 64;
    s.workers = 1;
    Trainer t(start, s);
    int epoch_ends = 0, fit_ends = 0;
    t.add_callback("on_train_epoch_end", [&](Trainer&) { ++epoch_ends; });
    t.add_callback("on_fit_epoch_end", [&](Trainer&) { ++fit_ends; });
    test_output::Capture cap;
    if (c.interrupt_at == 0) {
      t.train();
    } else {
      EXPECT_THROW(t.train(), orvane::HostInterrupt);
    }
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(epoch_ends, c.epoch_ends);
    EXPECT_EQ(fit_ends, c.fit_ends);
    EXPECT_EQ(fs::exists(tmp.path / ("head" + std::to_string(c.interrupt_at)) / "train" / "weights" / "last.pt"),
              c.interrupt_at == 0);
  }
}

TEST(Train, SettingsFromKeywordValues) {
  Dict kw;
  kw.set(Value("data"), Value("d.yaml"));
  kw.set(Value("epochs"), Value(int64_t{5}));
  kw.set(Value("imgsz"), Value(int64_t{320}));
  kw.set(Value("batch"), Value(int64_t{8}));
  kw.set(Value("cache"), Value(false));
  kw.set(Value("lr0"), Value(0.02));
  kw.set(Value("amp"), Value(true));
  kw.set(Value("device"), Value("cpu"));
  kw.set(Value("seed"), Value(int64_t{42}));
  kw.set(Value("mosaic"), Value(int64_t{1}));
  kw.set(Value("optimizer"), Value("AdamW"));
  kw.set(Value("retina_masks"), Value(true));
  kw.set(Value("save_period"), Value(int64_t{10}));
  TrainSettings s = train_settings(kw);
  EXPECT_EQ(s.epochs, 5);
  EXPECT_EQ(s.imgsz, 320);
  EXPECT_EQ(s.batch, 8);
  EXPECT_DOUBLE_EQ(s.lr0, 0.02);
  EXPECT_EQ(s.seed, 42);
  EXPECT_DOUBLE_EQ(s.mosaic, 1.0);
  EXPECT_EQ(s.optimizer, "AdamW");
  EXPECT_EQ(s.save_period, 10);

  struct Bad {
    const char* key;
    Value value;
  };
  const Bad bad[] = {
      {"batch", Value(int64_t{0})},
      {"batch", Value(int64_t{-1})},
      {"epochs", Value("ten")},
      {"amp", Value("yes")},
      {"no_such_setting", Value(int64_t{1})},
  };
  for (const auto& b : bad) {
    Dict d;
    d.set(Value(b.key), b.value);
    EXPECT_THROW(train_settings(d), ValueError) << b.key;
  }
}

// Every setting goes out as a keyword value (train_args, args.yaml) and
// comes back unchanged, in one fixed order.
TEST(Train, EverySettingRoundTripsThroughKeywordValues) {
  TrainSettings s;
  s.model = "m.pt", s.data = "d.yaml", s.epochs = 3, s.imgsz = 96, s.batch = 4, s.workers = 2, s.cache = true;
  s.lr0 = 0.02, s.lrf = 0.2, s.momentum = 0.8, s.weight_decay = 1e-4, s.warmup_epochs = 0.5;
  s.warmup_momentum = 0.7, s.warmup_bias_lr = 0.05, s.nbs = 32, s.patience = 7, s.amp = false, s.device = "cpu";
  s.project = "p", s.name = "n", s.exist_ok = true, s.augment = false, s.val = false, s.save = false;
  s.save_period = 2, s.verbose = false, s.seed = 9, s.overlap_mask = false, s.mask_ratio = 2;
  s.optimizer = "SGD", s.mosaic = 0.5, s.close_mosaic = 1, s.retina_masks = true, s.box = 1, s.cls = 2, s.dfl = 3;
  s.hsv_h = 0.1, s.hsv_s = 0.2, s.hsv_v = 0.3, s.degrees = 4, s.translate = 0.05, s.scale = 0.25, s.shear = 1;
  s.fliplr = 0.1, s.flipud = 0.2, s.conf = 0.01, s.iou = 0.5, s.max_det = 50;
  const Dict out = settings_dict(s);
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(out.items.front().first.as<std::string>(), "model");
  EXPECT_EQ(out.items.back().first.as<std::string>(), "max_det");
  const Dict back = settings_dict(train_settings(out));
  ASSERT_EQ(back.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(back.items[i].first.as<std::string>(), out.items[i].first.as<std::string>());
    EXPECT_EQ(pytext::repr(back.items[i].second), pytext::repr(out.items[i].second))
        << out.items[i].first.as<std::string>();
  }
  // The defaults differ from every value above, so a field the table
  // dropped would show as a default here.
  const Dict defaults = settings_dict(TrainSettings{});
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_NE(pytext::repr(defaults.items[i].second), pytext::repr(out.items[i].second))
        << out.items[i].first.as<std::string>();
  }
}

TEST(Train, UnusableSettingsAreRefusedBeforeTraining) {
  TempDir tmp;
  const std::string data = shapes::write_dataset(tmp.path / "data", 2, 1, 64, 1, true);
  YOLO start("yolov8n.yaml");
  TrainSettings s = tiny(data, tmp.path / "head");
  s.optimizer = "Lion";
  EXPECT_THROW(Trainer(start, s).train(), ValueError);
  s = tiny((tmp.path / "missing.yaml").string(), tmp.path / "head");
  EXPECT_THROW(Trainer(start, s).train(), FileNotFoundError);
  if (!torch::cuda::is_available()) {
    s = tiny(data, tmp.path / "head");
    s.device = "cuda";
    EXPECT_THROW(Trainer(start, s).train(), ValueError);
  }
}

// The run folder's own files are written checked: one that cannot be written
// ends the training with the host's error naming it, before any epoch, and
// leaves no partial file.
TEST(Train, ARunFileThatCannotBeWrittenEndsTrainingNamingIt) {
  TempDir tmp;
  const std::string data = shapes::write_dataset(tmp.path / "data", 4, 2, 64, 3, true);
  // args.yaml past a file-size limit.
  const std::string head = tmp.str("limited");
  const write_failures::Outcome o = write_failures::run(
      write_failures::Kind::FileSizeLimit, head, [](const std::string&) {},
      [&](const std::string& dir) {
        at::set_num_threads(1);  // a forked child has none of the parent's pool threads
        YOLO start("yolov8n.yaml");
        Trainer(start, tiny(data, dir)).train();
        return 0;
      });
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.last_error_line(), write_failures::error_line(write_failures::Kind::FileSizeLimit, head + "/train/args.yaml"));
  EXPECT_EQ(write_failures::changes(o), std::vector<std::string>{});
  // results.csv where a folder of that name stands.
  fs::create_directories(tmp.path / "head" / "train" / "results.csv");
  YOLO start("yolov8n.yaml");
  test_output::Capture cap;
  try {
    Trainer(start, tiny(data, tmp.path / "head")).train();
    ADD_FAILURE() << "trained without its results table";
  } catch (const IsADirectoryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 21] Is a directory: " + pytext::repr_str((tmp.path / "head" / "train" / "results.csv").string()));
  }
  EXPECT_FALSE(fs::exists(tmp.path / "head" / "train" / "weights" / "last.pt"));
}
