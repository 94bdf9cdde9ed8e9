// The YOLO dataset reader: a data.yaml (or images/ + labels/ folders), image
// discovery, label-file lookup and the normalised label lines.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "common/pytext.h"
#include "common/value.h"
#include "orvane_engine/orvane_data/data_yaml.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/readers_detail.h"

namespace orvane::data {

namespace {

namespace fs = std::filesystem;

constexpr double COORD_TOL = 0.01;

const char* const kUnreadable = "unreadable images";
const char* const kNoLabelFile = "images without a label file";
const char* const kUnparseableLines = "unparseable label lines";
const char* const kUnknownClass = "label lines with unknown class id";
const char* const kPoseLayout = "label lines with unsupported layout (YOLO pose)";
const char* const kOutOfRange = "label lines with out-of-range (non-normalized?) coordinates";
const char* const kBadLayout = "label lines with unsupported layout (YOLO pose?)";

// The description file: ValueError naming it when it is no YAML, holds more
// than one document or a value its tag cannot convert; OSError when it
// cannot be read.
YamlDocument load_yaml_file(const std::string& path) { return load_yaml_text(read_text_file(path), path); }

// int() of a names key: an integer, a bool, a float truncated, or a text
// holding a whole decimal number.
std::optional<int64_t> class_id_of(const Value& k) {
  if (auto b = k.get_if<bool>()) return *b ? 1 : 0;
  if (auto i = k.get_if<int64_t>()) return *i;
  if (auto d = k.get_if<double>()) {
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(*d));
  }
  if (auto s = k.get_if<std::string>()) return pytext::parse_int(*s);
  return std::nullopt;
}

// Sources of one train/val/test value: a list gives its items, any other
// true value itself.
std::vector<const YamlNode*> source_items(const YamlNode& v) {
  if (!v.truthy()) return {};
  if (v.is_sequence()) return v.items();
  return {&v};
}

std::string resolve(const std::string& p, const std::string& base) {
  if (!p.empty() && p[0] == '/') return p;
  return paths::normpath(paths::join(base, p));
}

// Top-down walk of a folder tree; symbolic links to folders are not entered,
// folders that cannot be listed add nothing.
void walk(const std::string& folder, const std::function<void(const std::string&)>& on_file) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> files, dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code e2;
    std::string name = it->path().filename().string();
    if (it->is_directory(e2)) {
      if (!it->is_symlink(e2)) dirs.push_back(name);
    } else {
      files.push_back(name);
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& f : files) on_file(paths::join(folder, f));
  for (const auto& d : dirs) walk(paths::join(folder, d), on_file);
}

std::string stem_of(const std::string& p) { return paths::splitext(paths::basename(p)).first; }

}  // namespace

std::optional<std::string> _yolo_label_path(const std::string& img_path, const std::vector<std::string>& roots,
                                            bool allow_flat) {
  std::string p = paths::splitext(paths::normpath(img_path)).first;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    parts.push_back(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> candidates;
  for (size_t k = parts.size(); k-- > 0;) {
    if (parts[k] == "images") {
      std::string swapped;
      for (size_t j = 0; j < parts.size(); ++j) {
        if (j) swapped += '/';
        swapped += j == k ? std::string("labels") : parts[j];
      }
      candidates.push_back(swapped + ".txt");
      break;
    }
  }
  candidates.push_back(p + ".txt");
  if (allow_flat) {
    std::string name = paths::basename(p) + ".txt";
    for (const auto& r : roots) candidates.push_back(paths::join(paths::join(r, "labels"), name));
  }
  for (const auto& c : candidates) {
    if (paths::isfile(c)) return c;
  }
  return std::nullopt;
}

namespace {

// What the description file (or its absence) tells about a YOLO dataset.
struct YoloLayout {
  std::string desc;  // the description file, "" when there is none
  std::string root;  // the dataset folder
  std::string base;  // the folder image sources are resolved against
  std::map<int64_t, Label> names;  // one shared text per class, whatever the number of lines naming it
  bool kpt_shape = false;
  std::vector<std::string> img_srcs;
  std::vector<std::string> notes;  // lines for the log, on sources read elsewhere than named
};

// The folder an image source "../<dir>" stands for when it names nothing:
// <dir> beside the description file, as the export services lay a dataset
// out (data.yaml beside train/ valid/ test/, its entries written
// "../train/images" for trainers that resolve them so). Only a folder inside
// the description's own folder: nothing a yaml could not name directly.
std::optional<std::string> beside_description(const std::string& text, const std::string& resolved,
                                              const std::string& root) {
  if (!text.starts_with("../") || paths::exists(resolved)) return std::nullopt;
  std::string beside = paths::normpath(paths::join(root, text.substr(3)));
  const std::string rel = paths::relpath(beside, root);
  if (rel == "." || rel == ".." || rel.starts_with("../") || !paths::isdir(beside)) return std::nullopt;
  return beside;
}

// Step 1: the description file and the root folder.
YoloLayout find_description(const std::string& path) {
  YoloLayout y;
  std::string lowered = pytext::lower(path);
  if (paths::isfile(path) && (lowered.ends_with(".yaml") || lowered.ends_with(".yml"))) {
    y.desc = path;
    y.root = paths::dirname(paths::abspath(path));
  } else if (paths::isdir(path)) {
    y.root = paths::abspath(path);
    for (const char* name : {"data.yaml", "data.yml", "dataset.yaml"}) {
      std::string cand = paths::join(y.root, name);
      if (paths::isfile(cand)) {
        y.desc = cand;
        break;
      }
    }
  } else if (paths::isfile(path)) {
    // A file of another format named with the format forced.
    throw ValueError("YOLO: cannot read " + path + " as a YOLO dataset: name its .yaml description or its folder");
  } else {
    throw ValueError("YOLO dataset path not found: " + path);
  }
  y.base = y.root;
  return y;
}

// Steps 2-3: class names, the pose marker, the base folder and the image
// sources from the description file.
void read_description(YoloLayout& y) {
  if (y.desc.empty()) return;
  const YamlDocument doc = load_yaml_file(y.desc);
  const YamlNode& top = doc.root();
  if (!top.truthy()) return;  // an empty document is an empty mapping
  if (!top.is_mapping()) throw ValueError("YOLO dataset: " + y.desc + " does not hold a YAML mapping");
  if (const YamlNode* k = doc.find(top, "kpt_shape")) y.kpt_shape = k->truthy();
  if (const YamlNode* names = doc.find(top, "names")) {
    // A name is made once however many aliases name it, and every line of
    // its class shares it.
    if (names->is_mapping() && !names->pairs().empty()) {
      for (const auto& [key, val] : names->pairs()) {
        auto id = class_id_of(key->scalar());
        if (!id) throw ValueError("YOLO dataset: non-integer class id in 'names' of " + y.desc);
        y.names[*id] = doc.str(*val);
      }
    } else if (names->is_sequence()) {
      const auto& items = names->items();
      for (size_t i = 0; i < items.size(); ++i) y.names[static_cast<int64_t>(i)] = doc.str(*items[i]);
    }
  }
  if (const YamlNode* p = doc.find(top, "path"); p != nullptr && p->truthy()) {
    std::string text = pytext::strip(doc.str(*p).str());
    if (!text.empty()) y.base = text[0] == '/' ? text : paths::normpath(paths::join(y.root, text));
  }
  // A source an alias names again adds nothing: it is taken once, so that a
  // few bytes of aliases cannot stand for a long list of long paths.
  std::unordered_set<const YamlNode*> taken;
  std::unordered_set<std::string> noted;
  std::unordered_map<std::string, std::string> sources;  // entry text -> the source it names
  for (const char* key : {"train", "val", "test"}) {
    const YamlNode* v = doc.find(top, key);
    if (v == nullptr) continue;
    for (const YamlNode* item : source_items(*v)) {
      if (!taken.insert(item).second) continue;
      const std::string text = doc.str(*item).str();
      // A text named again is resolved once: the file system is asked once.
      auto [known, fresh] = sources.try_emplace(text);
      if (fresh) {
        known->second = resolve(text, y.base);
        if (auto beside = beside_description(text, known->second, y.root)) {
          // One note per folder, however many entries name it.
          if (noted.insert(*beside).second) {
            y.notes.push_back("  NOTE: " + std::string(key) + ": " + pytext::repr_str(text) + " in " + y.desc +
                              " names no folder (" + known->second + "); reading " + *beside +
                              " beside it instead, as other YOLO trainers do");
          }
          known->second = std::move(*beside);
        }
      }
      y.img_srcs.push_back(known->second);
    }
  }
}

// Steps 4-5: the default image source, and classes.txt when the description
// named no class (only the first file found is read).
void apply_fallbacks(YoloLayout& y) {
  if (y.img_srcs.empty()) {
    std::string images = paths::join(y.root, "images");
    y.img_srcs.push_back(paths::isdir(images) ? images : y.root);
  }
  if (y.names.empty()) {
    for (const auto& folder : {y.root, y.base}) {
      std::string cand = paths::join(folder, "classes.txt");
      if (!paths::isfile(cand)) continue;
      auto lines = text_lines(read_text_file(cand));
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string name = pytext::strip(lines[i]);
        if (!name.empty()) y.names[static_cast<int64_t>(i)] = name;
      }
      break;
    }
  }
  if (y.names.empty()) {
    throw ValueError("YOLO dataset: no class names found \u2014 need 'names' in data.yaml or a classes.txt.");
  }
}

// Steps 6-7: the image files of every source (absolute, first sighting
// kept), sorted; ValueError when there is none.
std::vector<std::string> discover_images(const YoloLayout& y, const LogFn& log) {
  std::vector<std::string> image_files;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& p) {
    std::string a = paths::abspath(p);
    if (seen.count(a) || !has_image_extension(a)) return;
    seen.insert(a);
    image_files.push_back(a);
  };
  // A source named twice finds nothing new the second time: each folder is
  // walked, each list read, and each missing source reported, once.
  std::unordered_set<std::string> done;
  for (const auto& src : y.img_srcs) {
    if (!done.insert(src).second) continue;
    const bool folder = paths::isdir(src);
    if (!folder && !(paths::isfile(src) && src.ends_with(".txt"))) {
      log_line(log, "  ! YOLO split path not found, skipped: " + src);
    } else if (folder) {
      walk(src, add);
    } else {
      for (const auto& line : text_lines(read_text_file(src))) {
        std::string entry = pytext::strip(line);
        if (!entry.empty()) add(resolve(entry, y.base));
      }
    }
  }
  if (image_files.empty()) {
    throw ValueError("YOLO dataset: no images found under " + pytext::repr_texts(y.img_srcs));
  }
  std::sort(image_files.begin(), image_files.end());
  return image_files;
}

// Step 9, one label file: each line becomes a box or a polygon of `rec`
// (an image of W x H pixels), or a count under its reason.
void read_label_file(const std::string& label_path, const YoloLayout& y, double W, double H, ImageRecord& rec,
                     SkipCounter& skipped) {
  for (const auto& line : text_lines(read_text_file(label_path))) {
    auto fields = split_ws(line);
    if (fields.empty()) continue;
    auto cls_f = pytext::parse_float(fields[0]);
    std::vector<double> coords;
    bool parsed = cls_f.has_value() && std::isfinite(*cls_f);
    for (size_t k = 1; parsed && k < fields.size(); ++k) {
      auto v = pytext::parse_float(fields[k]);
      // A coordinate written nan is no position at all: the line is
      // dropped rather than clamped to an edge.
      if (!v || std::isnan(*v)) parsed = false;
      else coords.push_back(*v);
    }
    if (!parsed) {
      skipped[kUnparseableLines] += 1;
      continue;
    }
    double t = std::trunc(*cls_f);
    auto name_it = std::fabs(t) < 9.2e18 ? y.names.find(static_cast<int64_t>(t)) : y.names.end();
    if (name_it == y.names.end()) {
      skipped[kUnknownClass] += 1;
      continue;
    }
    const Label& label = name_it->second;
    if (y.kpt_shape && coords.size() != 4) {
      skipped[kPoseLayout] += 1;
      continue;
    }
    bool out_of_range = false;
    for (double v : coords) {
      if (v < -COORD_TOL || v > 1 + COORD_TOL) out_of_range = true;
    }
    if (out_of_range) {
      skipped[kOutOfRange] += 1;
      continue;
    }
    for (double& v : coords) v = std::min(1.0, std::max(0.0, v));
    if (coords.size() == 4) {
      double cx = coords[0], cy = coords[1], bw = coords[2], bh = coords[3];
      rec.bboxes.push_back(BoxEntry{label, (cx - bw / 2) * W, (cy - bh / 2) * H, (cx + bw / 2) * W,
                                    (cy + bh / 2) * H});
    } else if (coords.size() >= 6 && coords.size() % 2 == 0) {
      PolygonEntry poly{label, {}};
      poly.points.reserve(coords.size() / 2);
      for (size_t k = 0; k + 1 < coords.size(); k += 2) poly.points.emplace_back(coords[k] * W, coords[k + 1] * H);
      rec.polygons.push_back(std::move(poly));
    } else {
      skipped[kBadLayout] += 1;
    }
  }
}

}  // namespace

CanonicalDataset _load_yolo(const std::string& path, const std::string& img_dir, const LogFn& log) {
  YoloLayout y = find_description(path);
  read_description(y);
  apply_fallbacks(y);
  for (const std::string& note : y.notes) log_line(log, note);
  const std::vector<std::string> image_files = discover_images(y, log);

  // Step 8: the flat labels/ fallback only serves a stem no other image has.
  std::unordered_map<std::string, int> stem_counts;
  for (const auto& f : image_files) stem_counts[stem_of(f)] += 1;
  std::vector<std::string> label_roots = {y.base};
  if (y.base != y.root) label_roots.push_back(y.root);

  // Step 9: records; an image that cannot be opened is dropped.
  SkipCounter skipped;
  std::vector<ImageRecord> images;
  for (size_t idx = 0; idx < image_files.size(); ++idx) {
    const std::string& img_path = image_files[idx];
    auto size = read_image_size(img_path);
    if (!size) {
      skipped[kUnreadable] += 1;
      continue;
    }
    images.push_back(_empty_image(std::to_string(idx), _name_for(img_path, img_dir), size->first, size->second));
    auto label_path = _yolo_label_path(img_path, label_roots, stem_counts[stem_of(img_path)] == 1);
    if (!label_path) {
      skipped[kNoLabelFile] += 1;
      continue;
    }
    read_label_file(*label_path, y, static_cast<double>(size->first), static_cast<double>(size->second),
                    images.back(), skipped);
  }

  // Step 10: report and labels.
  _report_skipped(skipped, log);
  auto labels = _collect_labels(images);
  return CanonicalDataset{std::move(images), std::move(labels)};
}

}  // namespace orvane::data
