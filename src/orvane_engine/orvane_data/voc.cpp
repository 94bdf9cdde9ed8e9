// The Pascal VOC reader: one XML file per image, each object a box.
#include <pugixml.hpp>

#include <filesystem>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/pytext.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/readers_detail.h"
#include "orvane_engine/orvane_data/xml_reader_detail.h"

namespace orvane::data {

namespace {

namespace fs = std::filesystem;

const char* const kUnparseableXml = "unparseable XML files";
const char* const kNonVoc = "non-VOC XML files";
const char* const kNoNameOrBox = "objects without name/bndbox";
const char* const kNonNumericBox = "objects with non-numeric bndbox";
const char* const kRotatedBox = "objects with a rotated box only (robndbox; unsupported)";
const char* const kParts = "object parts (unsupported)";

// Text of the first child with this tag: nullopt when there is none.
std::optional<std::string> child_text(const xml::Document& doc, pugi::xml_node node, const char* tag) {
  pugi::xml_node c = xml::first_child(doc, node, tag);
  if (!c) return std::nullopt;
  return xml::text_of(c);
}

// A size value: the text read as a number, truncated; missing or empty 0.
std::optional<int64_t> size_value(const xml::Document& doc, pugi::xml_node size, const char* tag) {
  auto text = child_text(doc, size, tag);
  if (!text || text->empty()) return 0;
  auto d = pytext::parse_float(*text);
  if (!d) return std::nullopt;
  try {
    return numbers::float_to_int(*d);
  } catch (const ValueError&) {       // NaN
  } catch (const OverflowError&) {    // an infinity, or beyond 64 bits
  }
  return std::nullopt;
}

}  // namespace

CanonicalDataset _load_voc(const std::string& path, const std::string& img_dir, const LogFn& log) {
  std::vector<std::string> files;
  if (paths::isfile(path)) {
    files.push_back(path);
  } else {
    std::string annotations = paths::join(path, "Annotations");
    std::string folder = paths::isdir(annotations) ? annotations : path;
    files = glob_suffix(folder, ".xml");
  }
  if (files.empty()) throw ValueError("Pascal VOC: no .xml files found under " + path);

  SkipCounter skipped;
  std::vector<ImageRecord> images;
  LabelPool pool;
  for (size_t idx = 0; idx < files.size(); ++idx) {
    const std::string& file = files[idx];
    // A FIFO or a device among the matches is never read.
    std::optional<std::string> bytes = files::read_file_if_regular(file);
    if (!bytes) {
      skipped[kNotRegularFiles] += 1;
      continue;
    }
    xml::Document doc;
    try {
      xml::load_text(doc, *bytes);
    } catch (const ValueError&) {
      skipped[kUnparseableXml] += 1;
      continue;
    }
    pugi::xml_node root = xml::root(doc);
    if (!xml::is_tag(doc, root, "annotation")) {
      skipped[kNonVoc] += 1;
      continue;
    }

    std::string name = pytext::strip(child_text(doc, root, "filename").value_or(""));
    if (name.empty()) name = paths::splitext(paths::basename(file)).first + ".jpg";

    int64_t width = 0, height = 0;
    if (pugi::xml_node size = xml::first_child(doc, root, "size")) {
      auto w = size_value(doc, size, "width");
      auto h = size_value(doc, size, "height");
      if (w && h) {
        width = *w;
        height = *h;
      }
    }
    if ((width <= 0 || height <= 0) && !img_dir.empty()) {
      if (auto s = read_image_size(paths::join(img_dir, name))) {
        width = s->first;
        height = s->second;
      }
    }

    ImageRecord rec = _empty_image(std::to_string(idx), name, width, height);
    for (pugi::xml_node obj = root.first_child(); obj; obj = obj.next_sibling()) {
      if (!xml::is_tag(doc, obj, "object")) continue;
      const Label& label = pool(pytext::strip(child_text(doc, obj, "name").value_or("")));
      pugi::xml_node box = xml::first_child(doc, obj, "bndbox");
      // The boxes of an object's parts (a person's head, hands, feet) are
      // not read; neither is a rotated box (roLabelImg's robndbox).
      for (pugi::xml_node part = obj.first_child(); part; part = part.next_sibling()) {
        if (xml::is_tag(doc, part, "part")) skipped[kParts] += 1;
      }
      if (!label.empty() && !box && xml::first_child(doc, obj, "robndbox")) {
        skipped[kRotatedBox] += 1;
        continue;
      }
      if (label.empty() || !box) {
        skipped[kNoNameOrBox] += 1;
        continue;
      }
      double corners[4] = {0.0, 0.0, 0.0, 0.0};
      bool numeric = true;
      const char* keys[4] = {"xmin", "ymin", "xmax", "ymax"};
      for (int k = 0; k < 4; ++k) {
        auto text = child_text(doc, box, keys[k]);
        if (!text) {
          corners[k] = 0.0;  // a missing corner reads as 0
          continue;
        }
        auto v = pytext::parse_float(*text);
        if (!v) {
          numeric = false;
          break;
        }
        corners[k] = *v;
      }
      BoxEntry b{label, corners[0], corners[1], corners[2], corners[3]};
      // A corner at nan or an infinity is no number a box can stand on.
      if (!numeric || !is_finite(b)) {
        skipped[kNonNumericBox] += 1;
        continue;
      }
      rec.bboxes.push_back(std::move(b));
    }
    images.push_back(std::move(rec));
  }

  _report_skipped(skipped, log);
  auto labels = _collect_labels(images);
  return CanonicalDataset{std::move(images), std::move(labels)};
}

}  // namespace orvane::data
