// The tester's run: options, folders, the optional bundle, device, image
// list, model loading, the per-image loop, then the annotation files, the
// two CSV tables, the summary report and the closing console lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <torch/cuda.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <unordered_set>

#include "common/argparse.h"
#include "common/clock_text.h"
#include "common/csv.h"
#include "common/device_name.h"
#include "common/errors.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/output.h"
#include "common/output_guard.h"
#include "common/own_folders.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/rule_line.h"
#include "common/temp_folders.h"
#include "detector/image_file.h"
#include "detector/yolo.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_test/master_test.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/cli/cli.h"
#include "orvane_infer/export/export.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/model/thread_share.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace fs = std::filesystem;

namespace orvane::master_test {

namespace {

using argparse::Action;
using pytext::fixed;

const std::string kDouble = rule_line("\u2550", 55);
const std::string kSingle = rule_line("\u2500", 55);

const char* const kTypes[] = {"bbox", "polygon", "keypoint", "polyline", "tag"};

std::unique_ptr<argparse::Parser> build_parser(const std::string& prog) {
  auto p = std::make_unique<argparse::Parser>(
      prog, "Run all trained orvane models on a folder of images and write annotated images, CVAT XML, and COCO JSON.");
  p->add_argument("--images").metavar("DIR").help(
      "folder of images to label (default: TEST_IMG_DIR env, then IMG_DIR)");
  p->add_argument("--output").metavar("DIR").help("output folder (default: TEST_OUTPUT_DIR env, then SAVE_DIR/test_output)");
  // The bundle named by ORVANE_BUNDLE is loaded under the same policy as
  // `orvane predict`: verified, or explicitly allowed unverified.
  p->add_argument("--verify-key").metavar("PATH").help(
      "ed25519 PUBLIC key the ORVANE_BUNDLE bundle must be signed by (recommended for any bundle you did not "
      "produce yourself \u2014 a signature proves who made the bundle)");
  p->add_argument("--require-signature").action(Action::StoreTrue).help(
      "refuse an ORVANE_BUNDLE bundle without a valid signature (integrity only; pass --verify-key to pin a signer)");
  p->add_argument("--allow-unsigned").action(Action::StoreTrue).help(
      "load the ORVANE_BUNDLE bundle with NO verification \u2014 only for bundles you produced or fully trust");
  return p;
}

// The image files of one folder with the listed extensions (case-sensitive),
// hidden names left out, sorted by path text. The folder is taken literally.
std::vector<std::string> list_images(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    for (const char* ext : IMAGE_EXTS) {
      const std::string x(ext);
      if (name.size() >= x.size() && name.compare(name.size() - x.size(), x.size(), x) == 0) {
        out.push_back(paths::join(dir, name));
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The model paths a bundle replaces, with their setting names.
struct ModelPath {
  std::string Settings::*field;
  const char* name;
};
const ModelPath kModelPaths[] = {
    {&Settings::BBOX_MODEL_PATH, "BBOX_MODEL_PATH"},     {&Settings::POLYGON_MODEL_PATH, "POLYGON_MODEL_PATH"},
    {&Settings::POLYGON_SEG_PATH, "POLYGON_SEG_PATH"},   {&Settings::KEYPOINT_SEG_PATH, "KEYPOINT_SEG_PATH"},
    {&Settings::POLYLINE_SEG_PATH, "POLYLINE_SEG_PATH"}, {&Settings::TAG_MODEL_PATH, "TAG_MODEL_PATH"},
    {&Settings::TAG_NAMES_PATH, "TAG_NAMES_PATH"},
};

// Whether a path relative to SAVE_DIR (a relpath result) leaves it.
bool leaves_save_dir(const std::string& rel) { return rel == ".." || rel.rfind("../", 0) == 0; }

// The relative form of `path` against `save_dir`, joined onto `root`.
// A path outside SAVE_DIR would leave the unpacked bundle and test a
// run-folder file instead of the bundle's: refused.
std::string rebase(const std::string& path, const std::string& save_dir, const std::string& root,
                   const char* setting) {
  const std::string rel = paths::relpath(path, save_dir);
  if (leaves_save_dir(rel)) {
    throw RuntimeError(std::string("cannot test the bundle: ") + setting + " (" + path +
                       ") lies outside SAVE_DIR (" + save_dir + "), so it would not name the bundle's file");
  }
  return paths::join(root, rel);
}

// Where `path` is with respect to `folder`, compared as files (device and
// inode once every link is followed), so that a link, a second name or a
// bind mount of the folder counts: the folder itself (which may be a file),
// somewhere inside it, or elsewhere. A folder that does not exist holds
// nothing.
enum class Place { Elsewhere, Itself, Inside };
Place place_of(const std::string& path, const std::string& folder) {
  const std::optional<paths::FileId> f = paths::file_id(folder);
  if (!f) return Place::Elsewhere;
  if (paths::file_id(path) == f) return Place::Itself;
  std::string up = paths::realpath(path);
  for (std::string parent = paths::dirname(up); parent != up; parent = paths::dirname(up)) {
    up = parent;
    if (paths::file_id(up) == f) return Place::Inside;
  }
  return Place::Elsewhere;
}

// The entries of an unpacked bundle folder that hold the heads the tester
// loads: the first part of each model path relative to SAVE_DIR
// ("orvane_bb", ..., "orvane_tag" for the usual layout).
std::set<std::string> head_entries(const Settings& s, const std::string& save_dir) {
  std::set<std::string> out;
  for (const ModelPath& m : kModelPaths) {
    const std::string rel = paths::relpath(s.*m.field, save_dir);
    if (leaves_save_dir(rel)) continue;
    const std::vector<std::string> parts = paths::components(rel);
    if (!parts.empty()) out.insert(parts[0]);
  }
  return out;
}

// The top-level entries the bundle's files take in the folder it is
// unpacked into ("orvane_tag" for "orvane_tag/best.pt").
std::set<std::string> bundle_entries(const Dict& payload) {
  std::set<std::string> out;
  const Value* files = payload.find("files");
  const Dict* entries = files ? files->get_if<Dict>() : nullptr;
  if (!entries) return out;  // the unpacking refuses it
  for (const auto& kv : entries->items) {
    const auto* key = kv.first.get_if<std::string>();
    if (!key) continue;
    const std::vector<std::string> parts = paths::components(*key);
    if (!parts.empty()) out.insert(parts[0]);
  }
  return out;
}

// What the user named (a description and the path as given; an empty path
// is left out).
using Named = std::vector<std::pair<std::string, std::string>>;

// Refuses a named path that is, or lies inside, `model_dir`/<name> for any
// of `names`: the run replaces those with the bundle's files, and what the
// user kept there would be lost with them. `entry` says what such a name is.
void refuse_replaced(const Named& named, const std::string& model_dir, const std::set<std::string>& names,
                     const std::string& entry) {
  for (const auto& [what, path] : named) {
    if (path.empty()) continue;
    for (const std::string& name : names) {
      const std::string folder = paths::join(model_dir, name);
      const Place place = place_of(path, folder);
      if (place == Place::Elsewhere) continue;
      const bool itself = place == Place::Itself;
      throw cli::SystemExit{"  ERROR: " + what + " " + path + (itself ? " is " + entry + " " : " lies inside ") +
                            folder + ", which the run replaces with the bundle's files.\n  " +
                            (itself ? "Move it elsewhere" : "Move it out of that folder") +
                            ", or pass another --output."};
    }
  }
}

// The files the run writes into the output folder besides the drawings.
const char* const kReportFiles[] = {"predictions_cvat.xml", "predictions_coco.json", "per_image_stats.csv",
                                    "polygon_diagnostic.csv", "summary_report.txt"};

// Refuses, naming both, an output (a drawing, a report file) that is one of
// the run's inputs as a file: an image, what the user named (the bundle, its
// key), the model files when no bundle replaces them.
output_guard::Inputs test_inputs(const Settings& s, const Named& named, const std::vector<std::string>& images,
                                 bool model_files) {
  output_guard::Inputs inputs;
  inputs.advice = "pass another --output";
  for (const std::string& image : images) output_guard::add_input(inputs, image, "an input image of this test");
  for (const auto& [what, path] : named) output_guard::add_input(inputs, path, what + " of this test");
  if (model_files) {
    for (const ModelPath& m : kModelPaths) output_guard::add_input(inputs, s.*m.field, m.name + std::string(" of this test"));
  }
  return inputs;
}

void refuse_outputs_over_inputs(const Settings& s, const Named& named, const std::vector<std::string>& images,
                                const std::string& annotated_dir, bool model_files) {
  const output_guard::Inputs inputs = test_inputs(s, named, images, model_files);
  std::vector<std::string> outputs;
  for (const std::string& image : images) outputs.push_back(paths::join(annotated_dir, paths::basename(image)));
  for (const char* name : kReportFiles) outputs.push_back(paths::join(s.OUTPUT_DIR, name));
  output_guard::refuse_outputs(inputs, outputs);
}

// Refuses, as the removals of every command are judged, a folder of
// `model_dir` the run replaces (`names`) that holds an input of the run
// under any name (a hard link to the bundle, a link to an image) or lies on
// an input's path.
void refuse_emptied(const output_guard::Inputs& inputs, const std::string& model_dir,
                    const std::set<std::string>& names) {
  std::vector<std::string> folders;
  for (const std::string& name : names) folders.push_back(paths::join(model_dir, name));
  try {
    output_guard::refuse_removals(inputs, folders);
  } catch (const output_guard::OutputIsInput& e) {
    throw cli::SystemExit{std::string("  ERROR: ") + e.what() + "."};
  }
}

// Whether anything, a dangling link included, has the name `name` in the
// folder `dir`.
bool lexists(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A name `base` + "-<pid>-<n>" in the folder `dir` that nothing uses yet.
std::string unused_name(int dir, const std::string& base) {
  for (int n = 0;; ++n) {
    const std::string name = base + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    if (!lexists(dir, name) && errno == ENOENT) return name;
  }
}

// Renames `from` in the folder `from_dir` to `to` in `to_dir`, both names
// taken in their folders as they are (a link at either is renamed, never
// followed), or swaps the two in one step (`flags` RENAME_EXCHANGE).
int rename_in(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags = 0) {
  return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags);
}

}  // namespace

namespace detail {

// The bundle's files (its payload, read and verified when asked) take the
// place of their names in the folder `into`, and only once all of them are
// written: they are unpacked into a fresh folder beside `into`
// (".orvane-tmp-XXXXXX-_model", ours by its name), held while it has that
// name, so that however the run ends it goes (a bundle that
// fails to unpack leaves `into` as it was). Then each of the bundle's
// entries (its head folders) swaps with the entry of that name in `into` in
// one step, or moves in where there is none, and each earlier head folder
// (`heads`) the bundle does not hold moves into the fresh folder, so no head
// of an earlier bundle is loaded as this one's; the fresh folder, holding
// only what was replaced, is then discarded. Every other entry of `into` (a
// file or folder the user keeps there) never moves: a folder may be moved
// to another parent only with write permission on it, which a read-only
// folder of the user's does not give. A failed step puts back those before
// it; a run killed between two steps leaves some heads swapped and the
// others as they were, and every entry of the user's in place.
//
// A file system without the one-step swap gets two renames per entry: the
// old entry into the fresh folder, then the new one into place. Returns
// `into`.
std::string unpack_into_fresh(const Dict& payload, const std::string& into, const std::set<std::string>& heads) {
  // Every step goes from the output folder, one name at a time: a link
  // at "_model" is refused, one at an entry is moved as the link it is.
  const std::string out = paths::dirname(into), name = paths::basename(into);
  const Fd out_dir(::open(out.empty() ? "." : out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (out_dir.fd < 0) throw_os_error(errno, out.empty() ? "." : out);
  struct stat st {};
  const bool existed = ::fstatat(out_dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!existed && errno != ENOENT) throw_os_error(errno, into);
  auto not_a_folder = [&] {
    return RuntimeError("cannot unpack the bundle into " + into + ": it exists and is not a folder");
  };
  if (existed && !S_ISDIR(st.st_mode)) throw not_a_folder();
  // Holds the bundle's folder by its identity at its name, so that however
  // the run ends it goes; once it has another name, or is gone, it is no
  // longer removed.
  std::string fresh;
  temp_folders::Held held_fresh(temp_folders::make_folder_beside(into, fresh));
  if (held_fresh.id() < 0) throw_os_error(errno, into);
  try {
    bundle::unpack_payload(payload, fresh);
  } catch (...) {
    held_fresh.remove();
    throw;
  }
  const std::string fresh_name = paths::basename(fresh);
  if (!existed) {
    if (rename_in(out_dir.fd, fresh_name, out_dir.fd, name) != 0) {
      const int err = errno;
      held_fresh.remove();
      throw_os_error(err, into);
    }
    return into;
  }
  const Fd model_dir(::openat(out_dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const Fd fresh_dir(::openat(out_dir.fd, fresh_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (model_dir.fd < 0 || fresh_dir.fd < 0) {
    const int err = errno;
    held_fresh.remove();
    if (model_dir.fd < 0 && (err == ELOOP || err == ENOTDIR)) throw not_a_folder();
    throw_os_error(err, model_dir.fd < 0 ? into : fresh);
  }
  // The bundle's entries.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(fresh)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // The renames done, to be undone in reverse order: `from` was renamed to
  // `to`, or the two exchanged.
  struct Step {
    int from_dir;
    std::string from;
    int to_dir;
    std::string to;
    bool exchanged;
  };
  std::vector<Step> done;
  auto rename_step = [&done](int from_dir, const std::string& from, int to_dir, const std::string& to,
                             const std::string& named) {
    if (rename_in(from_dir, from, to_dir, to) != 0) throw_os_error(errno, named);
    done.push_back({from_dir, from, to_dir, to, false});
  };
  try {
    for (const std::string& entry : entries) {
      const std::string in_into = paths::join(into, entry);
      if (!lexists(model_dir.fd, entry)) {
        rename_step(fresh_dir.fd, entry, model_dir.fd, entry, in_into);
      } else if (rename_in(fresh_dir.fd, entry, model_dir.fd, entry, RENAME_EXCHANGE) == 0) {
        done.push_back({fresh_dir.fd, entry, model_dir.fd, entry, true});
      } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        // No one-step swap here: the old entry aside, then the new one in.
        const std::string aside = unused_name(fresh_dir.fd, entry);
        rename_step(model_dir.fd, entry, fresh_dir.fd, aside, paths::join(fresh, aside));
        rename_step(fresh_dir.fd, entry, model_dir.fd, entry, in_into);
      } else {
        throw_os_error(errno, in_into);
      }
    }
    for (const std::string& head : heads) {
      if (std::binary_search(entries.begin(), entries.end(), head) || !lexists(model_dir.fd, head)) continue;
      rename_step(model_dir.fd, head, fresh_dir.fd, head, paths::join(fresh, head));
    }
  } catch (...) {
    for (auto step = done.rbegin(); step != done.rend(); ++step) {
      rename_in(step->to_dir, step->to, step->from_dir, step->from, step->exchanged ? RENAME_EXCHANGE : 0);
    }
    held_fresh.remove();
    throw;
  }
  held_fresh.remove();  // what was replaced: the earlier heads
  return into;
}

}  // namespace detail

namespace {

struct Loaded {
  DetectorModel bbox, polygon;
  std::optional<SegHead> polygon_seg, keypoint_seg, polyline_seg;
  std::optional<TagHead> tag;
  std::vector<std::string> bbox_names, polygon_names, tag_names;

  bool has(const std::string& slot) const {
    if (slot == "bbox") return bbox != nullptr;
    if (slot == "polygon") return polygon != nullptr;
    if (slot == "polygon_seg") return polygon_seg.has_value();
    if (slot == "keypoint_seg") return keypoint_seg.has_value();
    if (slot == "polyline_seg") return polyline_seg.has_value();
    if (slot == "tag") return tag.has_value();
    return false;
  }
  bool any() const { return bbox || polygon || polygon_seg || keypoint_seg || polyline_seg || tag; }
};

void print_seg_lines(const SegHead& h) {
  print_out("    classes        : " + pytext::repr_texts(h.classes));
  print_out("    input size     : " + std::to_string(h.input_size));
}

Loaded load_models(const Settings& s, const c10::Device& device) {
  Loaded m;
  print_out("");
  print_out("--- Loading models ---");
  if (model_exists(s.BBOX_MODEL_PATH)) {
    print_out("  \u2713 Bbox model      : " + s.BBOX_MODEL_PATH);
    m.bbox = load_yolo(s.BBOX_MODEL_PATH);
    m.bbox_names = detector_names(*m.bbox);
  } else {
    print_out("  \u2717 Bbox model      : not found \u2014 skipped");
  }

  const bool prefer_seg = config::use_polygon_seg();
  const bool seg_file = model_exists(s.POLYGON_SEG_PATH);
  auto load_poly_seg = [&](const std::string& suffix) {
    print_out("  \u2713 Polygon model   : " + s.POLYGON_SEG_PATH + suffix);
    m.polygon_seg = load_polygon_seg(s.POLYGON_SEG_PATH, device);
    print_seg_lines(*m.polygon_seg);
  };
  if (prefer_seg && seg_file) {
    load_poly_seg(" (seg)");
  } else if (model_exists(s.POLYGON_MODEL_PATH)) {
    print_out("  \u2713 Polygon model   : " + s.POLYGON_MODEL_PATH + " (YOLO)");
    m.polygon = load_yolo(s.POLYGON_MODEL_PATH);
    m.polygon_names = detector_names(*m.polygon);
  } else if (seg_file) {
    load_poly_seg(" (seg; POLYGON_USE_SEG did not select seg, but no YOLO weights found)");
  } else {
    print_out("  \u2717 Polygon model   : not found \u2014 skipped");
  }

  if (model_exists(s.KEYPOINT_SEG_PATH)) {
    print_out("  \u2713 Keypoint model  : " + s.KEYPOINT_SEG_PATH + " (seg)");
    m.keypoint_seg = load_keypoint_seg(s.KEYPOINT_SEG_PATH, device);
  } else {
    print_out("  \u2717 Keypoint model  : not found \u2014 skipped");
  }

  if (model_exists(s.POLYLINE_SEG_PATH)) {
    print_out("  \u2713 Polyline model  : " + s.POLYLINE_SEG_PATH);
    m.polyline_seg = load_polyline_seg(s.POLYLINE_SEG_PATH, device);
    print_seg_lines(*m.polyline_seg);
  } else {
    print_out("  \u2717 Polyline model  : not found \u2014 skipped");
  }

  if (model_exists(s.TAG_MODEL_PATH) && model_exists(s.TAG_NAMES_PATH)) {
    const Value names = json::load_file(s.TAG_NAMES_PATH);
    const List* list = names.get_if<List>();
    if (!list) throw TypeError("tag names file " + s.TAG_NAMES_PATH + " holds no list");
    for (const Value& n : list->items) m.tag_names.push_back(n.is<std::string>() ? n.as<std::string>() : pytext::str(n));
    print_out("  \u2713 Tag model       : " + s.TAG_MODEL_PATH + " (" + std::to_string(m.tag_names.size()) + " tags)");
    m.tag = load_tag_model(s.TAG_MODEL_PATH, static_cast<int64_t>(m.tag_names.size()), device, s.TAG_NAMES_PATH);
  } else {
    print_out("  \u2717 Tag model       : not found \u2014 skipped");
  }
  return m;
}

// The detectors and the tag network run at INPUT_SIZE, whatever size they
// were trained at (the segmentation heads at their own): one note names
// each loaded head trained at another size, and how to test at it.
void note_trained_sizes(const Loaded& m) {
  const int64_t size = config::get_int("INPUT_SIZE");
  std::string heads;
  std::set<int64_t> sizes;
  auto check = [&](const char* head, int64_t trained) {
    if (trained <= 0 || trained == size) return;
    heads += (heads.empty() ? "" : ", ") + std::string(head) + " at " + std::to_string(trained);
    sizes.insert(trained);
  };
  if (m.bbox) check("bbox", detector_trained_size(*m.bbox));
  if (m.polygon) check("polygon", detector_trained_size(*m.polygon));
  if (m.tag) check("tag", m.tag->trained_size);
  if (heads.empty()) return;
  const std::string setting = sizes.size() == 1 ? "INPUT_SIZE=" + std::to_string(*sizes.begin()) : "INPUT_SIZE";
  print_out("  NOTE: heads run at INPUT_SIZE " + std::to_string(size) + " here, and some were trained at another size (" +
            heads + "); set " + setting + " to test them at the size they were trained at");
}

std::vector<std::string> all_class_names(const Loaded& m) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      if (seen.insert(n).second) out.push_back(n);
    }
  };
  if (m.bbox) add(m.bbox_names);
  if (m.polygon) add(m.polygon_names);
  if (m.polygon_seg) add(m.polygon_seg->classes);
  if (m.keypoint_seg) add(m.keypoint_seg->classes);
  if (m.polyline_seg) add(m.polyline_seg->classes);
  add(m.tag_names);
  return out;
}

struct StatsRow {
  std::string image;
  std::map<std::string, int64_t> counts;
  int64_t total = 0;
};

struct DiagRow {
  std::string image, label, score, n_vertices, area_pct, suspicious;
};

struct Gathered {
  exporter::ImagePreds all_image_preds;
  Dict images_meta;
  std::vector<StatsRow> per_img_stats;
  std::vector<DiagRow> polygon_diag_rows;
  double infer_start = 0.0;
};

std::vector<Detection> detect(const Loaded& m, const std::string& path, int64_t h, int64_t w,
                              const c10::Device& device) {
  std::vector<Detection> dets;
  auto extend = [&](std::vector<Detection> more) {
    dets.insert(dets.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  const std::string dev = device.str();
  if (m.bbox) extend(run_bbox(*m.bbox, path, h, w, m.bbox_names, dev));
  if (m.polygon_seg) extend(run_polygon_seg(*m.polygon_seg, path, h, w, device));
  else if (m.polygon) extend(run_polygon(*m.polygon, path, h, w, m.polygon_names, dev));
  if (m.keypoint_seg) extend(run_keypoints_seg(*m.keypoint_seg, path, h, w, device));
  if (m.polyline_seg) extend(run_polylines_seg(*m.polyline_seg, path, h, w, device));
  if (m.tag) extend(run_tags(m.tag->model, path, m.tag_names, device, m.tag->thresholds));
  return dets;
}

Gathered run_loop(const Loaded& m, const std::vector<std::string>& image_paths, const c10::Device& device,
                  const std::string& annotated_dir) {
  print_out("");
  print_out("--- Running inference ---");
  Gathered g;
  g.infer_start = clock_text::unix_seconds();
  // A run is one prediction call among those in progress in the process.
  const model::CallThreads threads;
  for (const std::string& path : image_paths) {
    model::refresh_call_threads();
    check_interrupt();
    const std::string name = paths::basename(path);
    const images::DecodedImage decoded = images::read_image(path);
    if (!decoded) {
      print_out("  Skipping unreadable: " + name);
      if (decoded.over_limit) print_out("    " + images::not_decoded_message(path, decoded.reason));
      continue;
    }
    const cv::Mat& img = decoded.image;
    const int64_t h = img.rows, w = img.cols;
    g.images_meta.set(name, model::image_meta(w, h));
    const std::vector<Detection> dets = detect(m, path, h, w, device);
    std::vector<Value> records;
    for (const Detection& d : dets) records.push_back(postprocess::detection_to_value(d));
    g.all_image_preds.emplace_back(name, records);
    // A drawing its format cannot hold is named and the image still counts;
    // one the file system refuses ends the run (OSError naming it).
    const std::string drawing = paths::join(annotated_dir, name);
    const std::string why = images::write_image(drawing, draw_predictions(img, records));
    if (!why.empty()) print_err("  WARNING: the drawing of " + name + " was not written to " + drawing + ": " + why);

    StatsRow row;
    row.image = name;
    for (const char* t : kTypes) row.counts[t] = 0;
    std::vector<std::pair<std::string, double>> huge;
    for (const Detection& d : dets) {
      ++row.counts[d.type];
      ++row.total;
      if (d.type != "polygon") continue;
      const double area = d.diag_area_pct.value_or(0.0);
      const bool susp = area >= POLYGON_HUGE_AREA_PCT;
      g.polygon_diag_rows.push_back({name, d.label, fixed(d.score, 4), std::to_string(d.diag_n_vertices.value_or(0)),
                                     fixed(area, 2), susp ? "1" : "0"});
      if (susp) huge.emplace_back(d.label, area);
    }
    if (!huge.empty()) {
      std::string line = "    ! huge polygon(s) in " + name + ": ";
      for (size_t i = 0; i < huge.size(); ++i) {
        line += (i ? ", " : "") + huge[i].first + "(" + fixed(huge[i].second, 1) + "%)";
      }
      print_out(line);
    }
    print_out("  " + pytext::ljust(name, 35) + " bbox:" + std::to_string(row.counts["bbox"]) +
              " poly:" + std::to_string(row.counts["polygon"]) + " kp:" + std::to_string(row.counts["keypoint"]) +
              " pl:" + std::to_string(row.counts["polyline"]) + " tag:" + std::to_string(row.counts["tag"]));
    g.per_img_stats.push_back(std::move(row));
  }
  return g;
}

// Each file replaces an earlier one whole (files::write_file): a write that
// fails ends the run and leaves that file as it was.
void write_outputs(const Gathered& g, const Loaded& m, const std::vector<std::string>& class_names,
                   const std::vector<std::string>& image_paths, const c10::Device& device, const Settings& s) {
  const std::string cvat_path = paths::join(s.OUTPUT_DIR, "predictions_cvat.xml");
  files::write_file(cvat_path, exporter::to_cvat(g.all_image_preds, g.images_meta), /*sync=*/true);
  const std::string coco_path = paths::join(s.OUTPUT_DIR, "predictions_coco.json");
  files::write_file(coco_path,
                    exporter::coco_json_text(exporter::to_coco(g.all_image_preds, g.images_meta, class_names)),
                    /*sync=*/true);

  const std::string stats_path = paths::join(s.OUTPUT_DIR, "per_image_stats.csv");
  std::string stats = csv::row({"image", "total", "bbox", "polygon", "keypoint", "polyline", "tag"});
  for (const StatsRow& r : g.per_img_stats) {
    std::vector<std::string> f{r.image, std::to_string(r.total)};
    for (const char* t : kTypes) f.push_back(std::to_string(r.counts.at(t)));
    stats += csv::row(f);
  }
  files::write_file(stats_path, stats, /*sync=*/true);

  const std::string diag_path = paths::join(s.OUTPUT_DIR, "polygon_diagnostic.csv");
  std::string diag = csv::row({"image", "label", "score", "n_vertices", "area_pct", "suspicious"});
  // Aggregated from the rows as written, so the 2-decimal areas are summed.
  std::map<std::string, detail::ClassSummary> summary;
  for (const DiagRow& r : g.polygon_diag_rows) {
    diag += csv::row({r.image, r.label, r.score, r.n_vertices, r.area_pct, r.suspicious});
    const double area = *pytext::parse_float(r.area_pct);
    detail::ClassSummary& c = summary[r.label];
    c.count += 1;
    c.area_sum += area;
    c.area_max = std::max(c.area_max, area);
    if (r.suspicious == "1") c.n_susp += 1;
    c.n_vertices_sum += *pytext::parse_int(r.n_vertices);
  }
  files::write_file(diag_path, diag, /*sync=*/true);

  const double total_time = clock_text::unix_seconds() - g.infer_start;
  int64_t total_dets = 0;
  std::map<std::string, int64_t> by_type;
  for (const StatsRow& r : g.per_img_stats) {
    total_dets += r.total;
    for (const char* t : kTypes) by_type[t] += r.counts.at(t);
  }
  const int64_t n_processed = static_cast<int64_t>(g.per_img_stats.size());
  const int64_t n_listed = static_cast<int64_t>(image_paths.size());
  const std::string duration = pytext::timedelta_str(std::floor(std::max(0.0, total_time)));

  const std::string report_path = paths::join(s.OUTPUT_DIR, "summary_report.txt");
  std::vector<std::string> L;
  L.push_back(kDouble);
  L.push_back("  orvane \u2014 Inference Summary");
  L.push_back(kDouble);
  L.push_back("  Date         : " + clock_text::local_now_strftime("%Y-%m-%d %H:%M"));
  L.push_back("  Images dir   : " + s.IMAGES_DIR);
  L.push_back("  Output dir   : " + s.OUTPUT_DIR);
  L.push_back("  Device       : " + device.str());
  L.push_back("");
  L.push_back("  Models used:");
  for (const char* slot : {"bbox", "polygon", "polygon_seg", "keypoint_seg", "polyline_seg", "tag"}) {
    L.push_back(std::string("    ") + (m.has(slot) ? "\u2713" : "\u2717") + "  " + slot);
  }
  L.push_back("");
  L.push_back("  Results:");
  L.push_back("    Images processed : " + std::to_string(n_processed));
  L.push_back("    Total detections : " + std::to_string(total_dets));
  L.push_back("    Avg per image    : " +
              fixed(static_cast<double>(total_dets) / static_cast<double>(std::max<int64_t>(n_processed, 1)), 1));
  L.push_back("");
  L.push_back("  Detections by type:");
  for (const char* t : kTypes) L.push_back("    " + pytext::ljust(t, 12) + ": " + std::to_string(by_type[t]));
  L.push_back("");
  if (!summary.empty()) {
    L.push_back("  Polygon diagnostic (per class):");
    L.push_back("    " + pytext::ljust("class", 20) + " " + pytext::rjust("count", 6) + " " +
                pytext::rjust("mean_area%", 11) + " " + pytext::rjust("max_area%", 10) + " " +
                pytext::rjust("mean_verts", 11) + " " +
                pytext::rjust("n>" + std::to_string(static_cast<int64_t>(POLYGON_HUGE_AREA_PCT)) + "%", 9));
    for (const auto& [label, c] : summary) {  // std::map: ascending text order
      const double n = static_cast<double>(c.count);
      L.push_back("    " + pytext::ljust(label, 20) + " " + pytext::rjust(std::to_string(c.count), 6) + " " +
                  pytext::rjust(fixed(c.area_sum / n, 2), 11) + " " + pytext::rjust(fixed(c.area_max, 2), 10) + " " +
                  pytext::rjust(fixed(static_cast<double>(c.n_vertices_sum) / n, 1), 11) + " " +
                  pytext::rjust(std::to_string(c.n_susp), 9));
    }
    L.push_back("");
  }
  L.push_back("  Total time       : " + duration);
  L.push_back("  Avg per image    : " +
              fixed(total_time / static_cast<double>(std::max<int64_t>(n_listed, 1)), 2) + "s");
  L.push_back("");
  L.push_back("  Output files:");
  L.push_back("    Annotated images : " + s.OUTPUT_DIR + "/annotated/");
  L.push_back("    CVAT XML         : " + cvat_path);
  L.push_back("    COCO JSON        : " + coco_path);
  L.push_back("    Per-image stats  : " + stats_path);
  L.push_back("    Polygon diag     : " + diag_path);
  L.push_back("    This report      : " + report_path);
  L.push_back(kDouble);
  std::string report;
  for (const std::string& l : L) report += l + "\n";
  files::write_file(report_path, report, /*sync=*/true);

  print_out("");
  print_out(kDouble);
  print_out("  Inference Complete");
  print_out(kSingle);
  print_out("  Images processed : " + std::to_string(n_processed));
  print_out("  Total detections : " + std::to_string(total_dets));
  print_out("  Total time       : " + duration);
  print_out(kSingle);
  print_out("  Annotated images : " + s.OUTPUT_DIR + "/annotated/");
  print_out("  CVAT XML         : " + cvat_path);
  print_out("  COCO JSON        : " + coco_path);
  print_out("  Per-image stats  : " + stats_path);
  print_out("  Summary report   : " + report_path);
  print_out(kDouble);
  print_out("");
}

}  // namespace

int main(const std::vector<std::string>& argv, const std::string& prog) {
  // 1. Options; the bundle and its verification choice are settled before
  // anything is created.
  const argparse::Namespace ns = build_parser(prog)->parse_args(argv);
  Settings& s = settings();
  if (const auto v = ns.text("images"); v && !v->empty()) s.IMAGES_DIR = *v;
  if (const auto v = ns.text("output"); v && !v->empty()) s.OUTPUT_DIR = *v;
  const char* env_bundle = std::getenv("ORVANE_BUNDLE");
  const std::string bundle_path = pytext::strip(env_bundle ? env_bundle : "");
  const std::optional<std::string> verify_key = ns.text("verify_key");
  const bool has_key = verify_key && !verify_key->empty();
  const bool require = ns.flag("require_signature");
  const std::string model_dir = paths::join(s.OUTPUT_DIR, "_model");
  std::set<std::string> heads;
  std::string save_dir;
  const Named named = {{"the bundle", bundle_path},
                       {"the --verify-key file", has_key ? *verify_key : std::string()},
                       {"the --images folder", s.IMAGES_DIR}};
  if (!bundle_path.empty()) {
    if (!has_key && !require && !ns.flag("allow_unsigned")) throw cli::SystemExit{cli::REFUSAL};
    // The head folders of "_model" are replaced by the bundle's: a file or
    // image folder the user named there, or under a head folder's own name,
    // would be lost with them.
    save_dir = config::get_str("SAVE_DIR");
    heads = head_entries(s, save_dir);
    refuse_replaced(named, model_dir, heads, "the head folder");
    if (!has_key && !require) print_err(cli::UNSIGNED_WARNING);
  }

  // 2. Banner.
  print_out("");
  print_out(kDouble);
  print_out("  orvane \u2014 Inference Pipeline");
  print_out(kDouble);

  // 3. Image folder.
  if (s.IMAGES_DIR.empty() || !paths::isdir(s.IMAGES_DIR)) {
    throw cli::SystemExit{"  ERROR: images folder not found: '" + s.IMAGES_DIR +
                          "'\n  Pass --images DIR, or set TEST_IMG_DIR / IMG_DIR."};
  }

  // 4. Output folders. The drawings take the images' own names, so drawn
  // into the image folder they would replace the images.
  const std::string annotated_dir = paths::join(s.OUTPUT_DIR, "annotated");
  if (paths::realpath(annotated_dir) == paths::realpath(s.IMAGES_DIR) ||
      output_guard::same_file(annotated_dir, s.IMAGES_DIR)) {
    throw cli::SystemExit{"  ERROR: the annotated images would replace the images: " + annotated_dir +
                          " is the images folder " + s.IMAGES_DIR + "\n  Pass another --output DIR."};
  }
  // Nor may any output be an image, the bundle, the key or a model file by
  // a link or a second name: refused before anything is written.
  const std::vector<std::string> image_paths = list_images(s.IMAGES_DIR);
  refuse_outputs_over_inputs(s, named, image_paths, annotated_dir, bundle_path.empty());
  // One run at a time in a folder: a second would swap its own heads into
  // "_model" under the first. The folder is made and held before a bundle
  // is unpacked into it; without a bundle, once a model is found, so that a
  // run with nothing to test makes nothing.
  std::optional<Fd> output_held;
  auto hold_output = [&] {
    files::make_dirs(s.OUTPUT_DIR);
    output_held = own_folders::hold_alone(s.OUTPUT_DIR);
    if (!output_held) {
      throw cli::SystemExit{"  ERROR: " + own_folders::holder(s.OUTPUT_DIR) + " is writing into " + s.OUTPUT_DIR +
                            "; wait for it to end, or pass another --output."};
    }
  };
  if (!bundle_path.empty()) hold_output();

  // 5. Bundle: afterwards the head folders of "_model" are this bundle's.
  if (!bundle_path.empty()) {
    std::optional<signing::KeyArg> key;
    if (has_key) key = signing::KeyArg::path(*verify_key);
    const Dict payload = bundle::load_bundle(bundle_path, key, require);
    // The bundle's own entries replace those names too; what it holds is
    // known only now, and nothing has been removed yet.
    std::set<std::string> entries = bundle_entries(payload);
    for (const std::string& head : heads) entries.erase(head);
    refuse_replaced(named, model_dir, entries, "the bundle's entry");
    entries.insert(heads.begin(), heads.end());
    refuse_emptied(test_inputs(s, named, image_paths, false), model_dir, entries);
    const std::string root = detail::unpack_into_fresh(payload, model_dir, heads);
    print_out("  Model bundle : " + bundle_path + " \u2192 " + root);
    for (const ModelPath& m : kModelPaths) s.*m.field = rebase(s.*m.field, save_dir, root, m.name);
  }

  // 6. Device.
  const bool cuda = torch::cuda::is_available();
  const std::string wanted = device_name::for_machine(config::get_str("DEVICE"), cuda);
  const c10::Device device = postprocess::parse_device(cuda || wanted == "cpu" ? wanted : "cpu");
  print_out("  Device : " + device.str());

  // 7. Image list.
  if (image_paths.empty()) {
    std::vector<std::string> exts(IMAGE_EXTS.begin(), IMAGE_EXTS.end());
    std::sort(exts.begin(), exts.end());
    throw cli::SystemExit{"  ERROR: no images with extensions " + pytext::repr_texts(exts) + " found in: " + s.IMAGES_DIR};
  }
  print_out("  Images : " + std::to_string(image_paths.size()) + " found");

  // 8-9. Models.
  const Loaded m = load_models(s, device);
  if (!m.any()) {
    // Nothing was tested: a failure, not a completed run.
    print_out("");
    throw cli::SystemExit{"  ERROR: No models found. Check paths in USER SETTINGS."};
  }
  note_trained_sizes(m);
  if (bundle_path.empty()) hold_output();
  files::make_dirs(annotated_dir);

  // 10-12. Classes, colours, the loop; then the files and the report.
  const std::vector<std::string> class_names = all_class_names(m);
  build_color_map(class_names);
  const Gathered g = run_loop(m, image_paths, device, annotated_dir);
  if (g.per_img_stats.empty()) {
    // Nothing was tested: the outputs of an earlier run stay as they were.
    print_out("");
    throw cli::SystemExit{"  ERROR: none of the " + std::to_string(image_paths.size()) + " image(s) in " +
                          s.IMAGES_DIR + " could be read; the files in " + s.OUTPUT_DIR + " are left as they were"};
  }
  write_outputs(g, m, class_names, image_paths, device, s);
  return 0;
}

}  // namespace orvane::master_test
