#include "orvane_engine/orvane_data/loaders.h"

#include <cctype>
#include <cstring>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/name_set.h"
#include "common/numbers.h"
#include "common/pytext.h"
#include "common/utf8.h"
#include "orvane_engine/orvane_data/readers_detail.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_engine/orvane_data/xml_reader_detail.h"

namespace orvane::data {

const std::vector<std::string> ALL_FORMATS = {FORMAT_CVAT, FORMAT_COCO, FORMAT_YOLO, FORMAT_VOC, FORMAT_LABELME};

const std::map<std::string, LoaderFn>& loaders_table() {
  static const std::map<std::string, LoaderFn> loaders = {
      {FORMAT_CVAT, &_load_cvat}, {FORMAT_COCO, &_load_coco},       {FORMAT_YOLO, &_load_yolo},
      {FORMAT_VOC, &_load_voc},   {FORMAT_LABELME, &_load_labelme},
  };
  return loaders;
}

CanonicalDataset load_dataset(const std::string& path, const std::string& img_dir, const std::string& fmt,
                              const LogFn& log) {
  if (path.empty()) throw ValueError("load_dataset: empty dataset path");
  std::string f = pytext::lower(pytext::strip(fmt));
  if (f.empty()) f = detect_format(path);
  const auto& loaders = loaders_table();
  auto it = loaders.find(f);
  if (it == loaders.end()) {
    throw ValueError("Unknown dataset format " + pytext::repr_str(f) + " \u2014 expected one of " + pytext::repr_texts(ALL_FORMATS));
  }
  return it->second(path, img_dir, log);
}

std::string detect_format(const std::string& path) {
  if (paths::isfile(path)) {
    std::string ext = pytext::lower(paths::splitext(path).second);
    std::optional<std::string> tag;
    if (ext == ".yaml" || ext == ".yml") return FORMAT_YOLO;
    if (ext == ".xml") tag = _sniff_xml(path);
    if (ext == ".json") tag = _sniff_json(path);
    if (tag) return *tag;
    throw ValueError("Unrecognized dataset file: " + path +
                     "\nExpected a CVAT XML (<annotations> root), COCO JSON (images+annotations keys), LabelMe "
                     "JSON (shapes key), Pascal VOC XML (<annotation> root), or a YOLO data.yaml.");
  }
  if (paths::isdir(path)) {
    for (const char* name : {"data.yaml", "data.yml", "dataset.yaml"}) {
      if (paths::isfile(paths::join(path, name))) return FORMAT_YOLO;
    }
    if (paths::isdir(paths::join(path, "images")) && paths::isdir(paths::join(path, "labels"))) return FORMAT_YOLO;
    if (!glob_suffix(paths::join(path, "Annotations"), ".xml").empty()) return FORMAT_VOC;
    for (const auto& p : candidate_files(path, ".xml")) {
      if (auto tag = _sniff_xml(p)) return *tag;
    }
    for (const auto& p : candidate_files(path, ".json")) {
      if (auto tag = _sniff_json(p)) return *tag;
    }
    throw ValueError("Unrecognized dataset directory: " + path +
                     "\nExpected a YOLO layout (data.yaml, or images/ + labels/), a folder of Pascal VOC XMLs, or "
                     "a folder of LabelMe JSONs.");
  }
  throw FileNotFoundError("Dataset path not found: " + path);
}

// ---- XML sniffing -------------------------------------------------------------

namespace {

// Reads a document head only as far as the root's start tag, as the
// host's incremental parser reports its first start event.
class HeadScanner {
 public:
  explicit HeadScanner(std::string text) : s_(std::move(text)) {}

  // The root's qualified name and whether it is namespaced; nullopt when the
  // head is malformed or there is no root.
  // True when the scan ran out of text before it could decide.
  bool truncated() const { return truncated_; }

  std::optional<std::string> root_tag() {
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;
    // Prolog: declaration, comments, processing instructions, doctype, blanks.
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return out_of_text();
      if (s_[i_] != '<') return std::nullopt;
      if (starts("<?")) {
        size_t e = s_.find("?>", i_ + 2);
        if (e == std::string::npos) return out_of_text();
        i_ = e + 2;
      } else if (starts("<!--")) {
        size_t e = s_.find("-->", i_ + 4);
        if (e == std::string::npos) return out_of_text();
        i_ = e + 3;
      } else if (starts("<!DOCTYPE")) {
        if (!skip_doctype()) return out_of_text();
      } else {
        break;
      }
    }
    ++i_;  // '<'
    const std::string name(read_name());
    if (i_ >= s_.size()) return out_of_text();
    if (name.empty()) return std::nullopt;
    // Attributes up to the end of the start tag; a root of many attributes
    // is read in time linear in their count.
    NameSet names;
    std::optional<std::string> xmlns;
    for (;;) {
      bool had_ws = skip_ws();
      if (i_ >= s_.size()) return out_of_text();
      if (s_[i_] == '>') break;
      if (s_[i_] == '/') {
        if (i_ + 1 >= s_.size()) return out_of_text();
        if (s_[i_ + 1] == '>') break;
        return std::nullopt;
      }
      if (!had_ws) return std::nullopt;
      std::string_view an = read_name();
      if (an.empty()) return std::nullopt;
      skip_ws();
      if (i_ >= s_.size()) return out_of_text();
      if (s_[i_] != '=') return std::nullopt;
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) return out_of_text();
      if (s_[i_] != '"' && s_[i_] != '\'') return std::nullopt;
      char q = s_[i_++];
      size_t e = s_.find(q, i_);
      if (e == std::string::npos) return out_of_text();
      std::string_view val(s_.data() + i_, e - i_);
      if (val.find('<') != std::string_view::npos) return std::nullopt;
      if (an == "xmlns") xmlns = std::string(val);
      if (!names.insert(an)) return std::nullopt;  // duplicate attribute
      i_ = e + 1;
    }
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
      // A prefixed root is namespaced (or, unbound, a parse error): no tag.
      return std::string("{}") + name;
    }
    if (xmlns && !xmlns->empty()) return "{" + *xmlns + "}" + name;
    return name;
  }

 private:
  std::optional<std::string> out_of_text() {
    truncated_ = true;
    return std::nullopt;
  }
  bool starts(const char* p) const { return s_.compare(i_, std::strlen(p), p) == 0; }
  bool skip_ws() {
    size_t b = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    return i_ > b;
  }
  static bool name_char(unsigned char c, bool first) {
    if (c >= 0x80) return true;
    if (std::isalpha(c) || c == '_' || c == ':') return true;
    return !first && (std::isdigit(c) || c == '-' || c == '.');
  }
  // A view into the head, which the scan never changes.
  std::string_view read_name() {
    size_t b = i_;
    while (i_ < s_.size() && name_char(static_cast<unsigned char>(s_[i_]), i_ == b)) ++i_;
    return std::string_view(s_).substr(b, i_ - b);
  }
  bool skip_doctype() {
    int depth = 0;
    char quote = 0;
    for (size_t k = i_ + 9; k < s_.size(); ++k) {
      char c = s_[k];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        i_ = k + 1;
        return true;
      }
    }
    return false;
  }

  std::string s_;
  size_t i_ = 0;
  bool truncated_ = false;
};

// (root tag, ran out of text) of a document head. The head is read in the
// encoding the parser finds and checked as the parser checks it, up to the
// root's start tag: a fault there (a bad reference in the root's attributes,
// say) means the parser raises before its first start event.
std::pair<std::optional<std::string>, bool> root_tag_of(const std::string& head) {
  const xml::Decoded doc = xml::decode(head);
  switch (xml::check_head(doc)) {
    case xml::Head::faulty: return {std::nullopt, false};
    case xml::Head::short_text: return {std::nullopt, true};
    case xml::Head::sound:
    case xml::Head::unread: break;
  }
  HeadScanner scan{std::string(doc.text())};
  auto tag = scan.root_tag();
  return {tag, scan.truncated()};
}

}  // namespace

std::optional<std::string> _sniff_xml(const std::string& path) {
  // Parsing stops at the root's start tag: read a head that holds any
  // ordinary prolog, and the whole file only when the start tag runs past it.
  // What is not a regular file is no document; the host's open errors pass on.
  bool whole = false;
  std::optional<std::string> head = files::read_file_head(path, 1 << 16, &whole);
  if (!head) return std::nullopt;
  auto [tag, truncated] = root_tag_of(std::move(*head));
  if (!tag && truncated && !whole) {
    std::optional<std::string> all = files::read_file_if_regular(path);
    if (!all) return std::nullopt;
    tag = root_tag_of(std::move(*all)).first;
  }
  if (!tag) return std::nullopt;
  if (*tag == "annotations") return FORMAT_CVAT;
  if (*tag == "annotation") return FORMAT_VOC;
  return std::nullopt;
}

// ---- JSON sniffing ------------------------------------------------------------

std::optional<std::string> _sniff_json(const std::string& path) {
  // What is not a regular file is no document; the host's open errors pass on.
  std::optional<std::string> raw = files::read_file_if_regular(path);
  if (!raw) return std::nullopt;
  Value doc;
  try {
    doc = json::loads(*raw);  // NaN and Infinity tokens too, as the host reads them
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Dict* top = doc.get_if<Dict>();
  if (!top) return std::nullopt;
  if (top->find("shapes")) return FORMAT_LABELME;
  if (top->find("images") && top->find("annotations")) return FORMAT_COCO;
  return std::nullopt;
}

// ---- CVAT entry ---------------------------------------------------------------

CanonicalDataset _load_cvat(const std::string& path, const std::string& /*img_dir*/, const LogFn& log) {
  std::string file = path;
  SkipCounter skipped;
  if (paths::isdir(path)) {
    file.clear();
    for (const auto& p : candidate_files(path, ".xml", &skipped)) {
      auto tag = _sniff_xml(p);
      if (tag && *tag == FORMAT_CVAT) {
        file = p;
        break;
      }
    }
    if (file.empty()) throw ValueError("CVAT: no CVAT .xml found in " + path);
  }
  CanonicalDataset out;
  try {
    out = parse_cvat_xml(file, &skipped);
  } catch (const ValueError& e) {
    // Named with the format asked for: a file of another format fails here.
    throw ValueError("CVAT: cannot read " + file + " as CVAT XML: " + e.what(), std::current_exception());
  }
  // A shape with a coordinate that is not a number (nan, inf, 1e999) marks no
  // place in the image: it is dropped and counted; its label stays listed,
  // as the labels of other dropped shapes do.
  int64_t nonfinite = 0;
  for (auto& rec : out.images) nonfinite += drop_nonfinite(rec);
  if (nonfinite > 0) skipped[kNonFiniteShapes] += nonfinite;
  _report_skipped(skipped, log);
  return out;
}

// ---- record builders ------------------------------------------------------------

ImageRecord _empty_image(std::string img_id, std::string name, int64_t width, int64_t height) {
  ImageRecord r;
  r.id = std::move(img_id);
  r.name = std::move(name);
  r.width = width;
  r.height = height;
  return r;
}

ImageRecord _empty_image(const Value& img_id, std::string name, const Value& width, const Value& height) {
  std::string id = img_id.is<std::string>() ? img_id.as<std::string>() : pytext::str(img_id);
  int64_t w = numbers::to_int(width);
  int64_t h = numbers::to_int(height);
  return _empty_image(std::move(id), std::move(name), w, h);
}

std::vector<std::string> _collect_labels(const std::vector<ImageRecord>& images) {
  LabelTexts labels;
  for (const auto& r : images) {
    for (const auto& e : r.bboxes) labels.add(e.label);
    for (const auto& e : r.polygons) labels.add(e.label);
    for (const auto& e : r.polylines) labels.add(e.label);
    for (const auto& e : r.keypoints) labels.add(e.label);
    for (const auto& e : r.tags) labels.add(e.label);
  }
  return labels.sorted();
}

}  // namespace orvane::data
