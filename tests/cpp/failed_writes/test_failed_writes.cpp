// Every writer of the system's outputs, in each way a write fails: under a
// file-size limit, in a full folder and in a read-only folder. The writer
// ends as a program ends on an error (status 1, the host's OSError naming
// the file and the reason), and the folder it wrote into holds exactly what
// it held before: each earlier file byte for byte, no partial file under a
// final name, no temporary file; also where the output is a link to the
// earlier file.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/value.h"
#include "detector/checkpoint.h"
#include "fixture.h"
#include "orvane_engine/cli/cli.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_test/master_test.h"
#include "orvane_engine/master_train/master_train.h"
#include "orvane_engine/orvane_data/coco_to_yolo.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"
#include "orvane_engine/warm_start/warm_start_detail.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/cli/cli.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/signing/signing.h"
#include "temp_dir.h"
#include "write_failures.h"

using namespace orvane;
using write_failures::Kind;

namespace {

// The cases run in forked children: one thread, so that no thread pool of
// the parent's is waited for there.
[[maybe_unused]] const int kOneThread = (at::set_num_threads(1), 1);

namespace fs = std::filesystem;

// What the cases share, made once: a fixed-weight run folder, image folders,
// a small bundle, two CVAT files, and the results of a prediction.
struct World {
  TempDir dir;
  std::string run = dir.str("run");
  std::string images = dir.str("images");          // a.png, b.png
  // wide.jpg, an image too wide for a JPEG drawing: tested, drawn nowhere.
  std::string wide = dir.str("wide");
  std::string bundle;                              // a polygon checkpoint and its class list
  std::string key;                                 // a private signing key
  std::string xml_a = dir.str("a.xml"), xml_b = dir.str("b.xml");
  model::Results results;

  World() {
    infer_fixture::RunSpec spec;
    spec.fixed = true;
    spec.bbox = false;
    spec.polyline = false;
    infer_fixture::write_run_folder(run, spec);
    fs::create_directories(images);
    cv::imwrite(images + "/a.png", cv::Mat(24, 40, CV_8UC3, cv::Scalar(90, 120, 150)));
    cv::imwrite(images + "/b.png", cv::Mat(30, 20, CV_8UC3, cv::Scalar(10, 20, 30)));
    fs::create_directories(wide);
    std::vector<uchar> png;
    cv::imencode(".png", cv::Mat(1, 65501, CV_8UC3, cv::Scalar(90, 120, 150)), png);
    files::write_file(wide + "/wide.jpg", std::string(png.begin(), png.end()));

    const std::string packed = dir.str("packed");
    fs::create_directories(packed + "/orvane_polygon");
    files::write_file(packed + "/orvane_polygon/best_polygon_seg.pt", std::string(5000, 'p'));
    files::write_file(packed + "/orvane_polygon/polygon_classes.json", "[\"field\"]");
    bundle::WriteOptions opt;
    opt.present_types = {"polygon"};
    opt.dataset_format = "coco";
    opt.log_fn = [](const std::string&) {};
    bundle = *bundle::write_bundle(packed, {{"polygon", packed + "/orvane_polygon/best_polygon_seg.pt"}}, opt);
    key = signing::generate_keypair(dir.str("signer")).first;

    files::write_file(xml_a, "<annotations><version>1.1</version><image id='0' name='x.jpg' width='4' height='4'>"
                             "<box label='car' xtl='0' ytl='0' xbr='1' ybr='1'/></image></annotations>");
    files::write_file(xml_b, "<annotations><version>1.1</version><image id='0' name='y.jpg' width='4' height='4'>"
                             "<tag label='night'/></image></annotations>");

    model::ModelOptions o;
    o.device = "cpu";
    results = model::OrvaneModel(run, o).predict(model::Source::from_path(images));
  }
};

const World& world() {
  static World w;
  return w;
}

// The configuration a batch tester run reads, over the world's run folder.
void tester_config() {
  config::reset_for_testing();
  config::apply_overrides(std::nullopt, std::nullopt, world().run, {});
  config::set("INPUT_SIZE", Value(int64_t{32}));
  config::set("DEVICE", Value("cpu"));
  config::set("POLYGON_USE_SEG", Value(true));
  master_test::detail::reset_for_testing();
}

// A command line as its program runs it: a refusal is printed and ends
// with status 1.
int command(const std::function<int()>& body) {
  try {
    return body();
  } catch (const cli::SystemExit& e) {
    return 1;
  }
}

// Earlier outputs of a prediction in `dir`.
void earlier_prediction(const std::string& dir) {
  files::make_dirs(dir + "/annotated");
  files::write_file(dir + "/annotated/a.jpg", "the earlier drawing of a");
  files::write_file(dir + "/annotated/b.jpg", "the earlier drawing of b");
  files::write_file(dir + "/predictions_cvat.xml", "<annotations>earlier</annotations>\n");
  files::write_file(dir + "/predictions_coco.json", "{\"earlier\": true}");
}

struct Writer {
  const char* what;
  std::function<void(const std::string& dir)> prepare;  // the earlier files
  std::function<int(const std::string& dir)> step;
  // The file whose write fails first (in a read-only folder it may be a
  // folder the writer makes).
  std::function<std::string(Kind, const std::string& dir)> fails;
  std::vector<std::string> may_change{};  // written where they stand (logs)
  // The file named is a temporary one: `fails` gives its name with
  // "XXXXXX" for its random part.
  bool random_part = false;
  // The link case: this output made a link to the earlier file, moved to
  // elsewhere/<its name>, and the file whose write then fails first.
  std::string linked{};
  std::function<std::string(Kind, const std::string& dir)> fails_linked{};
};

std::function<std::string(Kind, const std::string&)> at(const std::string& rel) {
  return [rel](Kind, const std::string& dir) { return dir + "/" + rel; };
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> table = {
      {"orvane-infer predict", earlier_prediction,
       [](const std::string& dir) {
         return command([&] {
           return cli::main({"predict", "--model", world().run, "--source", world().images, "--output", dir,
                             "--allow-unsigned", "--device", "cpu"});
         });
       },
       at("annotated/a.jpg")},
      {"orvane predict", earlier_prediction,
       [](const std::string& dir) {
         return command([&] {
           return engine_cli::main({"predict", "--model", world().run, "--source", world().images, "--output", dir,
                                    "--allow-unsigned", "--device", "cpu"});
         });
       },
       at("annotated/a.jpg")},
      {"Results.save", earlier_prediction,
       [](const std::string& dir) {
         world().results.save(dir);
         return 0;
       },
       at("annotated/a.jpg")},
      {"Results.to_cvat(path)", earlier_prediction,
       [](const std::string& dir) {
         world().results.to_cvat(dir + "/predictions_cvat.xml");
         return 0;
       },
       at("predictions_cvat.xml"), {}, false, "predictions_cvat.xml", at("predictions_cvat.xml")},
      {"Results.to_coco(path)", earlier_prediction,
       [](const std::string& dir) {
         world().results.to_coco(dir + "/predictions_coco.json");
         return 0;
       },
       at("predictions_coco.json")},
      {"the batch tester's drawings",
       [](const std::string& dir) {
         earlier_prediction(dir);
         files::write_file(dir + "/annotated/a.png", "the earlier drawing of a.png");
       },
       [](const std::string& dir) {
         tester_config();
         return command([&] { return master_test::main({"--images", world().images, "--output", dir}); });
       },
       at("annotated/a.png")},
      {"the batch tester's exports, statistics and report",
       [](const std::string& dir) {
         earlier_prediction(dir);
         files::write_file(dir + "/per_image_stats.csv", "earlier\r\n");
         files::write_file(dir + "/polygon_diagnostic.csv", "earlier\r\n");
         files::write_file(dir + "/summary_report.txt", "earlier\n");
       },
       [](const std::string& dir) {
         tester_config();
         // Its one image is tested and its drawing left out, so the exports
         // are the first files written.
         return command([&] { return master_test::main({"--images", world().wide, "--output", dir}); });
       },
       at("predictions_cvat.xml")},
      {"orvane-merge-xml", [](const std::string& dir) { files::write_file(dir + "/merged.xml", "<earlier/>\n"); },
       [](const std::string& dir) {
         return data::merge::main({world().xml_a, world().xml_b, "--out", dir + "/merged.xml"}).status;
       },
       at("merged.xml"), {}, false, "merged.xml", at("merged.xml")},
      {"the bundle writer",
       [](const std::string& dir) {
         files::make_dirs(dir + "/orvane_tag");
         files::write_file(dir + "/orvane_tag/best.pt", std::string(3000, 't'));
         files::write_file(dir + "/orvane_model.pt", "an earlier bundle");
       },
       [](const std::string& dir) {
         bundle::WriteOptions o;
         o.log_fn = [](const std::string&) {};
         bundle::write_bundle(dir, {{"tag", dir + "/orvane_tag/best.pt"}}, o);
         return 0;
       },
       // The output is named, never its temporary item.
       at("orvane_model.pt"), {}, false, "orvane_model.pt", at("orvane_model.pt")},
      {"a checkpoint",
       [](const std::string& dir) {
         files::make_dirs(dir + "/weights");
         files::write_file(dir + "/weights/best.pt", "an earlier checkpoint");
       },
       [](const std::string& dir) {
         Dict c;
         c.set("epoch", Value(int64_t{3}));
         c.set("model", Value(std::string(3000, 'm')));
         detector::save_checkpoint(Value(std::move(c)), dir + "/weights/best.pt");
         return 0;
       },
       at("weights/best.pt"), {}, false, "weights/best.pt", at("weights/best.pt")},
      {"orvane sign --out", [](const std::string& dir) { files::write_file(dir + "/signed.pt", "an earlier one"); },
       [](const std::string& dir) {
         return command([&] {
           return engine_cli::main({"sign", world().bundle, "--key", world().key, "--out", dir + "/signed.pt"});
         });
       },
       at("signed.pt"), {}, false, "signed.pt", at("signed.pt")},
      {"orvane-bundle --unpack",
       [](const std::string& dir) {
         files::make_dirs(dir + "/orvane_polygon");
         files::write_file(dir + "/orvane_polygon/best_polygon_seg.pt", "an earlier checkpoint");
         files::write_file(dir + "/orvane_polygon/polygon_classes.json", "[\"earlier\"]");
       },
       [](const std::string& dir) {
         bundle::_cli({world().bundle, "--unpack", "--into", dir});
         return 0;
       },
       at("orvane_polygon/best_polygon_seg.pt")},
      {"orvane keys generate", [](const std::string& dir) { files::write_file(dir + "/other.key", "not this one"); },
       [](const std::string& dir) { return command([&] { return engine_cli::main({"keys", "generate", "--out", dir + "/signer.key"}); }); },
       at("signer.key")},
      {"the training run's log", [](const std::string&) {},
       [](const std::string& dir) {
         config::reset_for_testing();
         master_train::RunArgs a;
         a.save_dir = dir;
         // What the run reads is judged before its first write: a dataset
         // and images that pass, so that the log is that first write.
         a.dataset = world().xml_a;
         a.images = world().images;
         master_train::run(a);
         return 0;
       },
       at("master_train_log.txt"), {"master_train_log.txt"}},
      {"a warm-start record",
       [](const std::string& dir) { files::write_file(dir + "/warm_start.json", "{\"init\": \"earlier\"}"); },
       [](const std::string& dir) {
         Dict rec;
         rec.set("init", Value("scratch"));
         rec.set("reason", Value("no base bundle was given for this run"));
         warm_start::_write(dir, Value(rec));
         return 0;
       },
       at("warm_start.json")},
      {"the YOLO dataset writer",
       [](const std::string& dir) { files::write_file(dir + "/dataset.yaml", "earlier: true\n"); },
       [](const std::string& dir) {
         data::ImageRecord r;
         r.name = "a.png";
         r.width = 40;
         r.height = 24;
         r.bboxes.push_back({"car", 1, 1, 20, 12});
         data::xml_to_yolo({r}, "bbox", {"car"}, world().images, dir);
         return 0;
       },
       // One image goes to validation; the training part's folder is made first.
       [](Kind kind, const std::string& dir) {
         return kind == Kind::ReadOnlyFolder ? dir + "/train" : dir + "/val/images/a.png";
       }},
  };
  return table;
}

// The error line names `named`, or, for a writer whose temporary file is
// named, that file whatever its random part ("XXXXXX" in `named`).
void expect_names(const write_failures::Outcome& o, Kind kind, const std::string& named, bool random_part) {
  const std::string line = o.last_error_line();
  std::string want = write_failures::error_line(kind, named);
  const size_t at = want.find("XXXXXX");
  if (random_part && at != std::string::npos && line.size() == want.size()) want.replace(at, 6, line, at, 6);
  EXPECT_EQ(line, want) << o.err;
}

void expect_each_writer_fails_whole(Kind kind) {
  world();
  for (const Writer& w : writers()) {
    SCOPED_TRACE(std::string(w.what) + ", " + write_failures::name(kind));
    TempDir t;
    const std::string dir = t.str("out");
    const write_failures::Outcome o = write_failures::run(kind, dir, w.prepare, w.step);
    if (!o.skipped.empty()) GTEST_SKIP() << o.skipped;
    EXPECT_EQ(o.status, 1) << o.err;
    expect_names(o, kind, w.fails(kind, dir), w.random_part);
    EXPECT_EQ(write_failures::changes(o, w.may_change), std::vector<std::string>{});
  }
}

// The same through a link: the output a relative link to the earlier file in
// elsewhere/, where the temporary file then lies. The file it names stays as
// it was.
void expect_each_writer_fails_whole_through_a_link(Kind kind) {
  world();
  for (const Writer& w : writers()) {
    if (w.linked.empty()) continue;
    SCOPED_TRACE(std::string(w.what) + " through a link, " + write_failures::name(kind));
    TempDir t;
    const std::string dir = t.str("out"), out = dir + "/" + w.linked;
    const std::string target = dir + "/elsewhere/" + fs::path(w.linked).filename().string();
    const write_failures::Outcome o = write_failures::run(
        kind, dir,
        [&](const std::string& d) {
          w.prepare(d);
          files::make_dirs(dir + "/elsewhere");
          fs::rename(out, target);
          fs::create_symlink(fs::path(target).lexically_relative(fs::path(out).parent_path()), out);
        },
        w.step);
    if (!o.skipped.empty()) GTEST_SKIP() << o.skipped;
    EXPECT_EQ(o.status, 1) << o.err;
    expect_names(o, kind, w.fails_linked(kind, dir), w.random_part);
    EXPECT_EQ(write_failures::changes(o, w.may_change), std::vector<std::string>{});
  }
}

TEST(FailedWrites, UnderAFileSizeLimit) { expect_each_writer_fails_whole(Kind::FileSizeLimit); }
TEST(FailedWrites, InAFullFolder) { expect_each_writer_fails_whole(Kind::FullFolder); }
TEST(FailedWrites, InAReadOnlyFolder) { expect_each_writer_fails_whole(Kind::ReadOnlyFolder); }
TEST(FailedWrites, ThroughALinkUnderAFileSizeLimit) {
  expect_each_writer_fails_whole_through_a_link(Kind::FileSizeLimit);
}
TEST(FailedWrites, ThroughALinkInAFullFolder) { expect_each_writer_fails_whole_through_a_link(Kind::FullFolder); }
TEST(FailedWrites, ThroughALinkInAReadOnlyFolder) {
  expect_each_writer_fails_whole_through_a_link(Kind::ReadOnlyFolder);
}

}  // namespace
