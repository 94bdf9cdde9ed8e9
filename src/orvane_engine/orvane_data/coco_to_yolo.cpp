#include "orvane_engine/orvane_data/coco_to_yolo.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/os_error.h"
#include "common/own_folders.h"
#include "common/output.h"
#include "common/pytext.h"
#include "common/value.h"
#include "common/yaml_text.h"
#include "orvane_engine/orvane_data/readers.h"
#include "orvane_engine/orvane_data/splits.h"

namespace orvane::data {

namespace fs = std::filesystem;

std::string _flat_name(std::string_view fname) {
  std::string s;
  s.reserve(fname.size());
  for (char c : fname) {
    if (c == ':') continue;
    s.push_back(c == '\\' ? '/' : c);
  }
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('/');
  s = s.substr(b, e - b + 1);
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

namespace {

// A label's name: its image's stem and this.
const char* const kLabelExt = ".txt";
// The fewest bytes of a stem cut to fit: a character and the hash mark.
const size_t kShortestStem = 10;

// shutil.copy2: the bytes, the permission bits and the times. Only a regular
// file is copied: a FIFO would be waited on and a device read without end.
// The copy is renamed into place whole: a failed one leaves no cut image.
// It takes its source's mode, not that of what it replaces, and lands in a
// folder made afresh: the path itself is replaced, never written through.
void copy_with_stat(const std::string& src, const std::string& dst) {
  files::OpenedFile in = files::open_regular(src);
  if (in.fd < 0) files::refuse(in, src);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_os_error(errno, src);
  auto copy = [&](int out, const std::string& named) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error(errno, src);
      if (n == 0) break;
      files::write_all(out, std::string_view(buf, static_cast<size_t>(n)), named);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  };
  files::replace_atomically(dst, files::DescriptorWriter(copy),
                            {.mode = static_cast<unsigned>(st.st_mode & 07777), .sync = false});
}

// Limits to [0, hi] in the order the writer defines: at most hi, then at
// least 0 (a NaN ends up as hi, as the host's min/max leave it).
double clamp_to(double v, double hi) { return std::max(0.0, std::min(hi, v)); }

std::string box_lines(const ImageRecord& r, const std::map<std::string, size_t>& ids, double w, double h) {
  std::string out;
  bool first = true;
  for (const auto& b : r.bboxes) {
    auto it = ids.find(b.label);
    if (it == ids.end()) continue;
    double x1 = clamp_to(b.xtl, w), x2 = clamp_to(b.xbr, w);
    double y1 = clamp_to(b.ytl, h), y2 = clamp_to(b.ybr, h);
    double bw = x2 - x1, bh = y2 - y1;
    if (bw <= 0 || bh <= 0) continue;
    if (!first) out += '\n';
    first = false;
    out += std::to_string(it->second);
    for (double v : {(x1 + bw / 2) / w, (y1 + bh / 2) / h, bw / w, bh / h}) out += " " + pytext::fixed(v, 6);
  }
  return out;
}

std::string polygon_lines(const ImageRecord& r, const std::map<std::string, size_t>& ids, double w, double h) {
  std::string out;
  bool first = true;
  for (const auto& p : r.polygons) {
    auto it = ids.find(p.label);
    if (it == ids.end()) continue;
    if (p.points.size() < 3) continue;
    if (!first) out += '\n';
    first = false;
    out += std::to_string(it->second);
    for (const auto& [x, y] : p.points) {
      out += " " + pytext::fixed(clamp_to(x / w, 1.0), 6) + " " + pytext::fixed(clamp_to(y / h, 1.0), 6);
    }
  }
  return out;
}

}  // namespace

std::string xml_to_yolo(const std::vector<ImageRecord>& images, const std::string& ann_type,
                        const std::vector<std::string>& label_names, const std::string& img_dir,
                        const std::string& output_dir, double val_ratio, int64_t random_seed,
                        CopiedImages* copies, const std::string& run_dir) {
  if (ann_type != "bbox" && ann_type != "polygon") {
    throw ValueError("xml_to_yolo: ann_type must be 'bbox' or 'polygon', not " + pytext::repr_str(ann_type));
  }
  bool boxes = ann_type == "bbox";
  std::map<std::string, size_t> label_to_id;
  for (size_t i = 0; i < label_names.size(); ++i) label_to_id[label_names[i]] = i;  // last position wins

  std::vector<size_t> valid;
  std::vector<std::string> names;
  for (size_t i = 0; i < images.size(); ++i) {
    if (boxes ? images[i].bboxes.empty() : images[i].polygons.empty()) continue;
    valid.push_back(i);
    names.push_back(images[i].name);
  }
  auto split = split_indices(names, val_ratio, random_seed);

  // The four folders emptied, reached from the run folder (from the
  // dataset folder itself where it lies elsewhere): a link on the way (to a
  // folder of the user's images, say) is refused before anything is removed.
  const auto [from, emptied] = own_folders::reached_from(run_dir, output_dir, kYoloEmptied);
  own_folders::empty(from, emptied);

  for (const auto& [part, members] : {std::pair<const char*, const std::vector<size_t>*>{"train", &split.train},
                                      {"val", &split.val}}) {
    std::string img_out = paths::join(paths::join(output_dir, part), "images");
    std::string lbl_out = paths::join(paths::join(output_dir, part), "labels");
    std::set<std::string> used_stems;
    for (size_t k : *members) {
      const ImageRecord& r = images[valid[k]];
      if (r.width == 0 || r.height == 0) continue;
      auto [stem, ext] = paths::splitext(_flat_name(r.name));
      // The copy and its label share the stem, and the detector finds the
      // label by it: both names must fit the file system's longest name, so
      // a longer stem is cut (ending in a hash of the whole).
      const size_t suffix = std::max(ext.size(), std::strlen(kLabelExt));
      if (suffix + kShortestStem > NAME_MAX) {
        print_out("    WARNING: " + pytext::repr_str(r.name) +
                  " is left out of the YOLO dataset: its extension is too long for a file name");
        continue;
      }
      std::string uniq = hash::fit_name(stem, NAME_MAX - suffix);
      for (int n = 1; used_stems.count(uniq); ++n) uniq = hash::fit_name(stem + "_" + std::to_string(n), NAME_MAX - suffix);
      used_stems.insert(uniq);

      std::string src = img_dir.empty() ? r.name : paths::join(img_dir, r.name);
      std::string dst = paths::join(img_out, uniq + ext);
      if (paths::exists(src) && !paths::exists(dst)) {
        copy_with_stat(src, dst);
        if (copies) copies->emplace_back(dst, src);
      }

      double w = static_cast<double>(r.width), h = static_cast<double>(r.height);
      std::string lines = boxes ? box_lines(r, label_to_id, w, h) : polygon_lines(r, label_to_id, w, h);
      const std::string label_file = paths::join(lbl_out, uniq + kLabelExt);
      files::write_file(label_file, lines);
    }
  }

  std::string yaml_path = paths::join(output_dir, "dataset.yaml");
  List names_list;
  for (const auto& n : label_names) names_list.items.emplace_back(n);
  // A class name YAML cannot carry is written with U+FFFD, with a warning. An
  // output folder it cannot carry is written as ".", the description's own
  // folder, which it is: nothing is lost there.
  std::string yaml = "path : ";
  if (yaml_can_carry(output_dir)) {
    append_yaml_quoted(yaml, output_dir);
  } else {
    yaml += "\".\"";
  }
  yaml += "\ntrain: train/images\nval  : val/images\n\nnc   : " + std::to_string(label_names.size()) + "\nnames: [";
  for (size_t i = 0; i < label_names.size(); ++i) {
    if (i > 0) yaml += ", ";
    if (!append_yaml_quoted(yaml, label_names[i])) {
      print_out("    WARNING: YAML cannot carry every character of the class name " + pytext::repr_str(label_names[i]) +
                ": dataset.yaml holds U+FFFD in place of each lone surrogate or byte that is not UTF-8");
    }
  }
  yaml += "]\n";
  files::write_file(yaml_path, yaml);

  print_out("    YOLO dataset written -> " + output_dir);
  print_out("    Train images : " + std::to_string(split.train.size()));
  print_out("    Val images   : " + std::to_string(split.val.size()));
  print_out("    Classes (" + std::to_string(label_names.size()) + "): " + pytext::repr(Value(names_list)));
  print_out("    dataset.yaml : " + yaml_path);
  return yaml_path;
}

std::string copied_from(const CopiedImages& copies, const std::string& path) {
  for (const auto& [copy, original] : copies) {
    std::error_code ec;
    if (fs::equivalent(copy, path, ec)) return original;
  }
  return "";
}

}  // namespace orvane::data
