// Every output a run replaces is replaced as an overwrite would replace it:
// an earlier file keeps its permission bits, a symbolic link stays a link
// and the file it names gets the new content, and no temporary file is left
// anywhere. The bundle, each kind of checkpoint and the signed bundle, with
// two of the other outputs beside them that were always written so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capture_output.h"
#include "common/files.h"
#include "common/value.h"
#include "detector/checkpoint.h"
#include "orvane_engine/cli/cli.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "orvane_engine/warm_start/warm_start_detail.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/signing/signing.h"
#include "temp_dir.h"
#include "test_files.h"
#include "weights/weights_file.h"

using namespace orvane;

// Named apart from the failed writes' table, with which it is compiled as one.
namespace replaced_outputs {
namespace {

namespace fs = std::filesystem;

Value small_state(double marker) {
  Dict sd;
  sd.ordered_dict = true;
  sd.set("w", Value(marker));
  return Value(std::move(sd));
}

// What a writer needs besides its output, made once per case in `inputs`
// (outside the folder the output lies in).
struct Inputs {
  std::string dir, bundle, key, xml_a, xml_b;

  explicit Inputs(const std::string& d) : dir(d) {
    fs::create_directories(dir + "/packed/orvane_tag");
    files::write_file(dir + "/packed/orvane_tag/best.pt", std::string(3000, 't'));
    files::write_file(dir + "/packed/orvane_tag/tag_names.json", "[\"night\"]");
    bundle::WriteOptions o;
    o.log_fn = [](const std::string&) {};
    bundle = *bundle::write_bundle(dir + "/packed", {{"tag", dir + "/packed/orvane_tag/best.pt"}}, o);
    key = signing::generate_keypair(dir + "/signer").first;
    xml_a = dir + "/a.xml";
    xml_b = dir + "/b.xml";
    files::write_file(xml_a, "<annotations><version>1.1</version><image id='0' name='x.jpg' width='4' height='4'>"
                             "<box label='car' xtl='0' ytl='0' xbr='1' ybr='1'/></image></annotations>");
    files::write_file(xml_b, "<annotations><version>1.1</version><image id='0' name='y.jpg' width='4' height='4'>"
                             "<tag label='night'/></image></annotations>");
  }
};

struct Writer {
  const char* what;
  std::string output;                                             // its path inside the run folder
  std::function<int(const Inputs&, const std::string& out)> write;  // the status it ends with
  bool weights = true;         // a weight file: compared by what it holds, not by its bytes (named after the file)
  bool reads_output = false;   // reads the file it replaces (signing in place): the earlier file is a bundle
  std::function<void(const std::string& run)> beside{};  // what it reads inside the run folder
};

void tag_head(const std::string& run) {
  files::make_dirs(run + "/orvane_tag");
  files::write_file(run + "/orvane_tag/best.pt", std::string(2000, 'b'));
  files::write_file(run + "/orvane_tag/tag_names.json", "[\"sunny\"]");
}

int signing_command(const std::vector<std::string>& argv) {
  test_output::Capture quiet;  // the warning about what a signature proves
  return engine_cli::main(argv);
}

const std::vector<Writer>& writers() {
  static const std::vector<Writer> table = {
      {"the bundle", "orvane_model.pt",
       [](const Inputs&, const std::string& out) {
         const std::string run = fs::path(out).parent_path().string();
         bundle::WriteOptions o;
         o.log_fn = [](const std::string&) {};
         return bundle::write_bundle(run, {{"tag", run + "/orvane_tag/best.pt"}}, o) ? 0 : 1;
       },
       true, false, tag_head},
      {"a box checkpoint (best.pt)", "orvane_bb/train/weights/best.pt",
       [](const Inputs&, const std::string& out) {
         Dict c;
         c.set("epoch", Value(int64_t{0}));
         c.set("model", small_state(1.5));
         detector::save_checkpoint(Value(std::move(c)), out);
         return 0;
       }},
      {"a polygon checkpoint (last.pt)", "orvane_polygon/train/weights/last.pt",
       [](const Inputs&, const std::string& out) {
         Dict c;
         c.set("epoch", Value(int64_t{2}));
         c.set("model", small_state(2.5));
         detector::save_checkpoint(Value(std::move(c)), out);
         return 0;
       }},
      {"a segmentation checkpoint (best_seg.pt)", "orvane_keypoint/best_seg.pt",
       [](const Inputs&, const std::string& out) {
         Dict c;
         c.set("state_dict", small_state(3.5));
         c.set("best_miou", Value(0.25));
         training_utils::save_checkpoint(Value(std::move(c)), out);
         return 0;
       }},
      {"a tag checkpoint (best.pt)", "orvane_tag/best.pt",
       [](const Inputs&, const std::string& out) {
         Dict c;
         c.set("state_dict", small_state(4.5));
         c.set("val_f1", Value(0.5));
         training_utils::save_checkpoint(Value(std::move(c)), out);
         return 0;
       }},
      {"a weight file (weights::save)", "weights.pt",
       [](const Inputs&, const std::string& out) {
         weights::save(small_state(5.5), out);
         return 0;
       }},
      {"the signed bundle (orvane sign --out)", "signed.pt",
       [](const Inputs& in, const std::string& out) {
         return signing_command({"sign", in.bundle, "--key", in.key, "--out", out});
       }},
      {"the bundle signed in place (orvane sign)", "orvane_model.pt",
       [](const Inputs& in, const std::string& out) { return signing_command({"sign", out, "--key", in.key}); },
       true, true},
      {"a warm-start record", "warm_start.json",
       [](const Inputs&, const std::string& out) {
         Dict rec;
         rec.set("init", Value("scratch"));
         warm_start::_write(fs::path(out).parent_path().string(), Value(rec));
         return 0;
       },
       false},
      {"orvane-merge-xml --out", "merged.xml",
       [](const Inputs& in, const std::string& out) {
         test_output::Capture quiet;
         return data::merge::main({in.xml_a, in.xml_b, "--out", out}).status;
       },
       false},
  };
  return table;
}

// What a writer's output holds: a weight file's content written again under
// one name (its archive is named after the file it was written to), any
// other file's bytes.
std::string content(const Writer& w, const std::string& path) {
  try {
    if (!w.weights) return files::read_file(path);
    return weights::save_bytes(weights::load(path));
  } catch (const std::exception& e) {
    return std::string("<unreadable: ") + e.what() + ">";
  }
}


// The run folder's output `rel` before the write, and how the folders
// (`run` and `elsewhere`, beside it) look afterwards.
struct Case {
  const char* what;
  // Sets up `out` (the output's path in the run folder; `target` is its
  // place in `elsewhere`, and `link` the relative link text from one to the
  // other) over the earlier bytes.
  std::function<void(const std::string& out, const std::string& target, const std::string& link,
                     const std::string& earlier)>
      before;
  bool needs_no_earlier;  // the earlier file is missing or no file: a writer reading it cannot run
  bool into_target;       // the new content lands in `target`, else in `out`
  std::string mode;       // the permission bits it ends with
  std::string error;      // or the refusal, before "'<out>'"
};

void earlier_file(const std::string& path, const std::string& earlier) {
  files::make_dirs(fs::path(path).parent_path().string());
  files::write_file(path, earlier);
  ::chmod(path.c_str(), 0600);
}

const Case kCases[] = {
    {"an earlier file of mode 0600",
     [](const std::string& out, const std::string&, const std::string&, const std::string& earlier) {
       earlier_file(out, earlier);
     },
     false, false, "0600", ""},
    {"a relative link to an earlier file of mode 0600",
     [](const std::string& out, const std::string& target, const std::string& link, const std::string& earlier) {
       earlier_file(target, earlier);
       files::make_dirs(fs::path(out).parent_path().string());
       fs::create_symlink(link, out);
     },
     false, true, "0600", ""},
    {"a dangling relative link",
     [](const std::string& out, const std::string& target, const std::string& link, const std::string&) {
       files::make_dirs(fs::path(target).parent_path().string());
       files::make_dirs(fs::path(out).parent_path().string());
       fs::create_symlink(link, out);
     },
     true, true, "0644", ""},
    {"a link to a folder",
     [](const std::string& out, const std::string& target, const std::string& link, const std::string&) {
       files::make_dirs(target);
       files::make_dirs(fs::path(out).parent_path().string());
       fs::create_symlink(link, out);
     },
     true, false, "", "[Errno 21] Is a directory: "},
};

TEST(ReplacedOutputs, KeepTheirModeAndWriteThroughALink) {
  const mode_t mask = ::umask(022);
  for (const Writer& w : writers()) {
    for (const Case& c : kCases) {
      if (w.reads_output && c.needs_no_earlier) continue;
      SCOPED_TRACE(std::string(w.what) + ", " + c.what);
      TempDir t;
      const Inputs in(t.str("inputs"));
      const std::string run = t.str("run"), out = run + "/" + w.output;
      const std::string target = t.str("elsewhere/" + fs::path(w.output).filename().string());
      const std::string link = fs::path(target).lexically_relative(fs::path(out).parent_path()).string();
      // The same write into a folder of its own: the content expected.
      const std::string fresh_out = t.str("fresh/" + w.output);
      files::make_dirs(fs::path(fresh_out).parent_path().string());
      if (w.beside) w.beside(t.str("fresh"));
      if (w.reads_output) files::write_file(fresh_out, files::read_file(in.bundle));
      ASSERT_EQ(w.write(in, fresh_out), 0);
      const std::string expected = content(w, fresh_out);
      fs::remove_all(t.str("fresh"));

      const std::string earlier = w.reads_output ? files::read_file(in.bundle) : "the earlier output";
      c.before(out, target, link, earlier);
      if (w.beside) w.beside(run);
      std::map<std::string, std::string> after = test_files::folder_tree(t.path);

      std::string error;
      int status = -1;
      {
        test_output::Capture printed;
        try {
          status = w.write(in, out);
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      if (c.error.empty()) {
        EXPECT_EQ(status, 0) << error;
        const std::string holder = c.into_target ? target : out;
        EXPECT_EQ(content(w, holder), expected);
        after[fs::path(holder).lexically_relative(t.path).string()] = c.mode;
      } else {
        EXPECT_EQ(error, c.error + "'" + out + "'");
      }
      // The link stays as it was, nothing else is left: no temporary file
      // beside the output or beside the file a link names.
      EXPECT_EQ(test_files::folder_tree(t.path), after);
    }
  }
  ::umask(mask);
}

}  // namespace
}  // namespace replaced_outputs
