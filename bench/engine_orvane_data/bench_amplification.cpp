// Readers against small files that ask for far more than their size: data.yaml
// aliases that nest or fan out past what the text holds, a mapping's aliases
// used as keys, one long label carried by every entry of a file, a category
// name that is no text. Each such (hostile) file is loaded through
// load_dataset next to an ordinary file of its format and about the same
// size, and the time and the peak memory per MB of both are printed with
// their ratios to the ordinary file's, "x ordinary" (the aim is at most 3 for
// both: "ok", else "OVER 3x").
//
// Each row's loads run in a forked child whose address space may grow 4 GB
// past what it holds at the fork, each load bounded to 10 s by the clock, so
// that a file that asks for gigabytes or hours is reported "over limit" (or
// "crashed", with its signal) instead of taking the machine. In the child, a
// first load measures the peak ("peak MB": the rise of resident memory over
// the load, the freed memory handed back first; VmHWM after a reset, "-"
// where the kernel has none), then `runs` loads are timed and their median
// kept. A load the reader refuses with a typed error counts as done (the row
// says "refused" and the error's kind): refusing a hostile file at once is
// one way to pass.
//
//   yaml     data.yaml: an ordinary names list; "../images" entries that
//            name no folder, read beside the yaml, the same text repeated
//            and each spelt its own way; entries that name nothing, each its
//            own (one file-system look-up and one log line each, as before
//            the entries beside the yaml were read); aliases nesting through
//            anchors, each value 498 deep around an alias of the previous
//            one; an anchored mapping whose aliases are the keys of another;
//            a list of 1,000 nulls aliased as often as the copy budget allows
//            (1,000,000 + 8 a byte); a long scalar aliased likewise
//   yolo     an ordinary data.yaml of 80 classes over labels/a.txt: ordinary
//            box and polygon lines; one long class name on every line
//   labelme  ordinary shapes; one long label on a point shape of many points
//   cvat     ordinary images; one long label on a <points> of many points
//   coco     ordinary; one long category name on every annotation; a list
//            as the name (no text), on crowd annotations and on boxes
//   voc      ordinary objects; a long name written out in every object (a
//            VOC object names its label itself: no file can share one); one
//            object of many parts
// and shapes no head trains from, which the readers count per kind: CVAT
// ellipses and rotated boxes, CVAT elements of made-up names, LabelMe shapes
// of made-up types, COCO boxes with a rotation, VOC object parts.
// In the long-label shapes the label takes half the bytes, the entries the
// other half.
//
//   bench_amplification [threads=1] [runs=3] [max_mb=10] [format=all]
//
// Sizes are 1 MB and 10 MB (those up to max_mb); `format` keeps the rows of
// one group above. Files are written to a scratch folder, removed at the end.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../bench_args.h"
#include "../bench_child_loads.h"
#include "../bench_memory.h"
#include "ordinary_files.h"
#include "common/errors.h"
#include "common/output.h"
#include "orvane_engine/orvane_data/loaders.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMB = 1000 * 1000;
constexpr long kAddressSpaceGb = 4;
constexpr int kLoadSeconds = 10;

using bench::ordinary::coord;
using bench::ordinary::n;

// A 4 x 3 grey PNG, the image of the YOLO rows.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x00, 0x00, 0x91, 0x9f, 0xf1, 0x1a, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x40, 0x01, 0x00, 0x00, 0x0f, 0x00,
    0x01, 0xb5, 0x56, 0x29, 0x3e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The files of one row, by path in its folder; the first is what is loaded.
using Files = std::vector<std::pair<std::string, std::string>>;

std::string repeat(const std::string& s, size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

// `items` copies of `item` joined by `sep`.
std::string joined(const std::string& item, const std::string& sep, size_t items) {
  std::string out;
  out.reserve((item.size() + sep.size()) * items);
  for (size_t i = 0; i < items; ++i) {
    if (i) out += sep;
    out += item;
  }
  return out;
}


// ---- data.yaml ------------------------------------------------------------------

Files yolo_dataset(std::string yaml, std::string labels) {
  return {{"data.yaml", std::move(yaml)},
          {"labels/a.txt", std::move(labels)},
          {"images/a.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng)}};
}

Files yaml_ordinary(size_t bytes) { return yolo_dataset(bench::ordinary::data_yaml(bytes), ""); }

// Anchors whose values nest 498 deep around an alias of the previous one.
Files yaml_alias_nesting(size_t bytes) {
  const std::string open(498, '['), close(498, ']');
  std::string s = "a0: &a0 " + open + "x" + close + "\n";
  size_t k = 1;
  for (; s.size() < bytes; ++k) s += "a" + n(k) + ": &a" + n(k) + " " + open + "*a" + n(k - 1) + close + "\n";
  return yolo_dataset(s + "names: [*a" + n(k - 1) + "]\n", "");
}

// a: &x {k0: 0, ...}, then its aliases as the two keys of b.
Files yaml_alias_keys(size_t bytes) {
  std::string s = "a: &x {";
  for (size_t i = 0; s.size() + 40 < bytes; ++i) s += (i ? ", k" : "k") + n(i) + ": " + n(i);
  return yolo_dataset(s + "}\nb:\n  ? *x\n  : 0\n  ? *x\n  : 1\nnames: [c]\n", "");
}

// `item` anchored, aliased as often as the copy budget of the text allows
// (each alias costs `cost`), then a comment up to `bytes`.
Files yaml_fan_out(size_t bytes, const std::string& anchored, size_t cost) {
  const size_t aliases = (1000000 + 8 * bytes) / cost - 2;
  std::string s = "a: &a " + anchored + "names:\n" + repeat("- *a\n", aliases);
  if (s.size() + 2 < bytes) s += std::string(bytes - s.size() - 1, '#') + "\n";
  return yolo_dataset(std::move(s), "");
}

// Entries "../images" that name no folder, each read from images/ beside
// the yaml (the export services' layout), as many as the bytes hold.
Files yaml_parent_entries(size_t bytes) {
  return yolo_dataset("names: [c]\ntrain:\n" + repeat("- ../images\n", bytes / 12), "");
}

// The same, each entry spelt its own way ("../images/<n>/.."), so that
// none is resolved from an earlier one.
Files yaml_distinct_parent_entries(size_t bytes) {
  std::string s = "names: [c]\ntrain:\n";
  for (size_t i = 0; s.size() < bytes; ++i) s += "- ../images/" + n(i) + "/..\n";
  return yolo_dataset(std::move(s), "");
}

// Entries that name nothing, each its own, as a yaml could always write them.
Files yaml_missing_entries(size_t bytes) {
  std::string s = "names: [c]\ntrain:\n- images\n";
  for (size_t i = 0; s.size() < bytes; ++i) s += "- missing/" + n(i) + "\n";
  return yolo_dataset(std::move(s), "");
}

Files yaml_list_fan_out(size_t bytes) { return yaml_fan_out(bytes, "\n" + repeat("- \n", 1000), 1001); }

Files yaml_scalar_fan_out(size_t bytes) {
  const size_t length = bytes / 2;
  return yaml_fan_out(bytes, "\"" + std::string(length, 'x') + "\"\n", length + 1);
}

// ---- YOLO label lines -------------------------------------------------------------

std::string yaml_80_classes() {
  std::string s = "path: .\ntrain: images\nval: images\nnc: 80\nnames:\n";
  for (int c = 0; c < 80; ++c) s += "  " + n(c) + ": class_" + n(c) + "\n";
  return s;
}

Files yolo_ordinary(size_t bytes) {
  std::string labels;
  char buf[200];
  for (size_t i = 1; labels.size() < bytes; ++i) {
    const double x = coord(i, 0, 0.8) + 0.1, y = coord(i, 1, 0.8) + 0.1;
    if (i % 3) {
      std::snprintf(buf, sizeof buf, "%zu %.6f %.6f 0.050000 0.040000\n", i % 80, x, y);
    } else {
      std::snprintf(buf, sizeof buf, "%zu %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", i % 80, x, y, x + 0.05, y,
                    x + 0.05, y + 0.04, x, y + 0.04);
    }
    labels += buf;
  }
  return yolo_dataset(yaml_80_classes(), std::move(labels));
}

Files yolo_long_name(size_t bytes) {
  const std::string line = "0 0.5 0.5 0.1 0.1\n";
  return yolo_dataset("names: [" + std::string(bytes / 2, 'x') + "]\n", repeat(line, bytes / 2 / line.size()));
}

// ---- LabelMe ----------------------------------------------------------------------

Files labelme_ordinary(size_t bytes) {
  std::string s = "{\"version\": \"5.4.1\", \"flags\": {\"day\": true}, \"shapes\": [\n";
  char buf[160];
  for (size_t i = 1; s.size() < bytes; ++i) {
    const double x = coord(i, 0, 1800), y = coord(i, 1, 1000);
    std::string pts, type;
    auto pt = [&](double px, double py) {
      std::snprintf(buf, sizeof buf, "%s[%.2f, %.2f]", pts.empty() ? "" : ", ", px, py);
      pts += buf;
    };
    switch (i % 4) {
      case 0: pt(x, y), pt(x + 40, y + 30), type = "rectangle"; break;
      case 1: pt(x, y), pt(x + 40, y), pt(x + 44, y + 20), pt(x + 20, y + 34), pt(x, y + 30), type = "polygon"; break;
      case 2: pt(x, y), pt(x + 60, y + 5), pt(x + 120, y + 12), type = "linestrip"; break;
      default: pt(x, y), type = "point";
    }
    s += std::string(i > 1 ? ",\n" : "") + "  {\"label\": \"class_" + n(i % 20) + "\", \"points\": [" + pts +
         "], \"group_id\": null, \"description\": \"\", \"shape_type\": \"" + type + "\", \"flags\": {}}";
  }
  return {{"a.json", s + "],\n \"imagePath\": \"frame.jpg\", \"imageData\": null, \"imageHeight\": 1080, "
                         "\"imageWidth\": 1920}\n"}};
}

// Shapes of made-up types, every type its own.
Files labelme_made_up_types(size_t bytes) {
  std::string s = "{\"imagePath\": \"a.jpg\", \"shapes\": [";
  for (size_t i = 0; s.size() < bytes; ++i) {
    s += std::string(i ? "," : "") + "{\"label\":\"x\",\"points\":[[1,1],[2,2]],\"shape_type\":\"t" + n(i) + "\"}";
  }
  return {{"a.json", s + "]}"}};
}

Files labelme_long_label(size_t bytes) {
  return {{"a.json", "{\"shapes\":[{\"label\":\"" + std::string(bytes / 2, 'x') +
                         "\",\"shape_type\":\"point\",\"points\":[" + joined("[0,0]", ",", bytes / 2 / 6) + "]}]}"}};
}

// ---- CVAT ---------------------------------------------------------------------------

Files cvat_ordinary(size_t bytes) {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<annotations>\n  <version>1.1</version>\n"
                  "  <meta><task><labels><label><name>car</name></label></labels></task></meta>\n";
  char buf[400];
  for (size_t i = 1; s.size() < bytes; ++i) {
    std::snprintf(buf, sizeof buf, "  <image id=\"%zu\" name=\"img_%06zu.jpg\" width=\"1920\" height=\"1080\">\n", i, i);
    s += buf;
    for (size_t b = 0; b < 4; ++b) {
      const double x = coord(i, b, 1700), y = coord(i, b + 4, 900);
      std::snprintf(buf, sizeof buf,
                    "    <box label=\"class_%zu\" occluded=\"0\" source=\"manual\" xtl=\"%.2f\" ytl=\"%.2f\" "
                    "xbr=\"%.2f\" ybr=\"%.2f\" z_order=\"0\"/>\n",
                    (i + b) % 20, x, y, x + 120.5, y + 80.25);
      s += buf;
    }
    const double x = coord(i, 9, 1700), y = coord(i, 10, 900);
    std::snprintf(buf, sizeof buf,
                  "    <polygon label=\"class_%zu\" occluded=\"0\" points=\"%.2f,%.2f;%.2f,%.2f;%.2f,%.2f;%.2f,%.2f\"/>\n"
                  "    <polyline label=\"lane\" occluded=\"0\" points=\"%.2f,%.2f;%.2f,%.2f\"/>\n"
                  "    <points label=\"class_%zu\" occluded=\"0\" points=\"%.2f,%.2f;%.2f,%.2f\"/>\n",
                  i % 20, x, y, x + 30.5, y, x + 30.5, y + 40, x, y + 40, x, y, x + 200, y + 10, (i + 3) % 20, x, y,
                  x + 5, y + 5);
    s += buf;
    s += "    <tag label=\"day\"/>\n  </image>\n";
  }
  return {{"annotations.xml", s + "</annotations>\n"}};
}

Files cvat_long_label(size_t bytes) {
  return {{"annotations.xml", "<annotations><image id=\"0\" name=\"a.jpg\" width=\"1\" height=\"1\"><points label=\"" +
                                  std::string(bytes / 2, 'x') + "\" points=\"" + joined("0,0", ";", bytes / 2 / 4) +
                                  "\"/></image></annotations>\n"}};
}

// Shapes no head trains from, each counted under its kind: ellipses and
// rotated boxes, half of the bytes each, in one image.
Files cvat_unread_shapes(size_t bytes) {
  const std::string ellipse = "<ellipse label=\"e\" cx=\"1\" cy=\"1\" rx=\"1\" ry=\"1\"/>";
  const std::string box = "<box label=\"b\" xtl=\"0\" ytl=\"0\" xbr=\"1\" ybr=\"1\" rotation=\"30\"/>";
  return {{"annotations.xml", "<annotations><image id=\"0\" name=\"a.jpg\" width=\"1\" height=\"1\">" +
                                  repeat(ellipse, bytes / 2 / ellipse.size()) + repeat(box, bytes / 2 / box.size()) +
                                  "</image></annotations>\n"}};
}

// Elements of made-up names in an image, every name its own.
Files cvat_made_up_kinds(size_t bytes) {
  std::string s = "<annotations><image id=\"0\" name=\"a.jpg\" width=\"1\" height=\"1\">";
  for (size_t i = 0; s.size() < bytes; ++i) s += "<kind" + n(i) + " label=\"x\"/>";
  return {{"annotations.xml", s + "</image></annotations>\n"}};
}

// ---- COCO ---------------------------------------------------------------------------

Files coco_ordinary(size_t bytes) { return {{"instances.json", bench::ordinary::coco(bytes)}}; }

// One category, named by the JSON `name`, on annotations that fill the rest.
Files coco_one_name(size_t bytes, const std::string& name, bool crowd) {
  const std::string ann = std::string("{\"image_id\":1,\"category_id\":1,") +
                          (crowd ? "\"iscrowd\":1}" : "\"bbox\":[0,0,1,1]}");
  const size_t room = bytes > name.size() ? bytes - name.size() : 0;
  return {{"instances.json", "{\"images\":[{\"id\":1,\"file_name\":\"a.jpg\",\"width\":1,\"height\":1}],"
                             "\"categories\":[{\"id\":1,\"name\":" + name + "}],\"annotations\":[" +
                                 joined(ann, ",", std::max<size_t>(1, room / (ann.size() + 1))) + "]}"}};
}

// Boxes whose attributes carry a rotation.
Files coco_rotated_boxes(size_t bytes) {
  const std::string ann = "{\"image_id\":1,\"category_id\":1,\"bbox\":[0,0,1,1],\"attributes\":{\"rotation\":30}}";
  return {{"instances.json", "{\"images\":[{\"id\":1,\"file_name\":\"a.jpg\",\"width\":1,\"height\":1}],"
                             "\"categories\":[{\"id\":1,\"name\":\"c\"}],\"annotations\":[" +
                                 joined(ann, ",", bytes / (ann.size() + 1)) + "]}"}};
}

Files coco_long_name(size_t bytes) { return coco_one_name(bytes, "\"" + std::string(bytes / 2, 'x') + "\"", false); }

Files coco_list_name(size_t bytes, bool crowd) {
  return coco_one_name(bytes, "[\"" + std::string(bytes / 2, 'x') + "\"]", crowd);
}

// ---- Pascal VOC ----------------------------------------------------------------------

Files voc_ordinary(size_t bytes) { return {{"a.xml", bench::ordinary::voc(bytes)}}; }

// One object with many parts (as a person's head, hands and feet).
Files voc_parts(size_t bytes) {
  const std::string part = "<part><name>hand</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>2</xmax>"
                           "<ymax>2</ymax></bndbox></part>";
  return {{"a.xml", "<annotation><filename>a.jpg</filename><size><width>9</width><height>9</height></size>"
                    "<object><name>person</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>8</xmax><ymax>8</ymax>"
                    "</bndbox>" + repeat(part, bytes / part.size()) + "</object></annotation>\n"}};
}

Files voc_long_names(size_t bytes) {
  const std::string name(10000, 'x');
  return {{"a.xml", bench::ordinary::voc(bytes, [&](size_t) { return name; })}};
}

// ---- a load in a child ------------------------------------------------------------------

struct Shape {
  const char* group;
  bool ordinary;
  const char* name;
  std::string format;  // the load's format
  std::function<Files(size_t)> make;
};

// What a row's child reported.
using bench::Outcome;

// The child: a measured load, then `runs` timed ones, each reported on `fd`
// as a line ("peak <kB> <ms>", "ms <ms>", "refused <kind>", "memory").
[[noreturn]] void load_in_child(int fd, const std::string& path, const std::string& format, int runs) {
  struct rlimit as {};
  as.rlim_cur = as.rlim_max =
      static_cast<rlim_t>(std::max(0L, bench::status_kb("VmSize:"))) * 1024 + (rlim_t{kAddressSpaceGb} << 30);
  ::setrlimit(RLIMIT_AS, &as);
  auto say = [&](const std::string& line) {
    const std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) < 0) _exit(2);
  };
  bool refused = false;
  auto load = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      orvane::data::load_dataset(path, "", format, [](const std::string&) {});
    } catch (const orvane::Error& e) {
      if (!refused) say(std::string("refused ") + e.kind());
      refused = true;
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  try {
    ::malloc_trim(0);
    const long before = bench::status_kb("VmRSS:");
    const bool reset = bench::reset_peak();
    const double ms = load();
    const long hwm = bench::status_kb("VmHWM:");
    char line[64];
    std::snprintf(line, sizeof line, "peak %ld %.3f", reset && before >= 0 && hwm >= 0 ? hwm - before : -1, ms);
    say(line);
    for (int r = 0; r < runs; ++r) {
      std::snprintf(line, sizeof line, "ms %.3f", load());
      say(line);
    }
  } catch (const std::bad_alloc&) {
    say("memory");
  }
  _exit(0);
}

Outcome run_row(const std::string& path, const std::string& format, int runs) {
  return bench::loads_in_child(
      "bench_amplification", [&](int fd) { load_in_child(fd, path, format, runs); }, runs, kLoadSeconds,
      kAddressSpaceGb);
}

void write_files(const fs::path& folder, const Files& files) {
  for (const auto& [rel, bytes] : files) {
    const fs::path p = folder / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

size_t bytes_of(const Files& files) {
  size_t total = 0;
  for (const auto& f : files) total += f.second.size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=1] [runs=3] [max_mb=10] [format=all]");
  args.at_most(4);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int runs = args.integer(2, "runs", 3, 1, 100);
  const int max_mb = args.integer(3, "max_mb", 10, 1, 1000);
  const std::string only = args.text(4, "all");
  at::set_num_threads(threads);
  bench::keep_freed_memory();

  namespace data = orvane::data;
  const std::vector<Shape> shapes = {
      {"yaml", true, "names list", data::FORMAT_YOLO, yaml_ordinary},
      {"yaml", false, "aliases nesting through anchors", data::FORMAT_YOLO, yaml_alias_nesting},
      {"yaml", false, "a mapping's aliases as keys", data::FORMAT_YOLO, yaml_alias_keys},
      {"yaml", false, "fan-out of a list of 1,000 nulls", data::FORMAT_YOLO, yaml_list_fan_out},
      {"yaml", false, "fan-out of a long scalar", data::FORMAT_YOLO, yaml_scalar_fan_out},
      {"yaml", false, "'../images' entries read beside the yaml", data::FORMAT_YOLO, yaml_parent_entries},
      {"yaml", false, "the same, each spelt its own way", data::FORMAT_YOLO, yaml_distinct_parent_entries},
      {"yaml", false, "entries that name nothing, each its own", data::FORMAT_YOLO, yaml_missing_entries},
      {"yolo", true, "box and polygon lines", data::FORMAT_YOLO, yolo_ordinary},
      {"yolo", false, "one long class name on every line", data::FORMAT_YOLO, yolo_long_name},
      {"labelme", true, "shapes of every kind", data::FORMAT_LABELME, labelme_ordinary},
      {"labelme", false, "one long label on many points", data::FORMAT_LABELME, labelme_long_label},
      {"labelme", false, "shapes of made-up types", data::FORMAT_LABELME, labelme_made_up_types},
      {"cvat", true, "images with shapes of every kind", data::FORMAT_CVAT, cvat_ordinary},
      {"cvat", false, "one long label on many <points>", data::FORMAT_CVAT, cvat_long_label},
      {"cvat", false, "ellipses and rotated boxes", data::FORMAT_CVAT, cvat_unread_shapes},
      {"cvat", false, "elements of made-up names", data::FORMAT_CVAT, cvat_made_up_kinds},
      {"coco", true, "images and annotations", data::FORMAT_COCO, coco_ordinary},
      {"coco", false, "one long name on every annotation", data::FORMAT_COCO, coco_long_name},
      {"coco", false, "boxes with a rotation", data::FORMAT_COCO, coco_rotated_boxes},
      {"coco", false, "a list as the name, crowd annotations", data::FORMAT_COCO,
       [](size_t b) { return coco_list_name(b, true); }},
      {"coco", false, "a list as the name, box annotations", data::FORMAT_COCO,
       [](size_t b) { return coco_list_name(b, false); }},
      {"voc", true, "one image, many objects", data::FORMAT_VOC, voc_ordinary},
      {"voc", false, "a long name written in every object", data::FORMAT_VOC, voc_long_names},
      {"voc", false, "one object of many parts", data::FORMAT_VOC, voc_parts},
  };

  if (only != "all" && std::none_of(shapes.begin(), shapes.end(), [&](const Shape& s) { return only == s.group; }))
    args.fail("format: invalid value '" + only + "' (expected all, yaml, yolo, labelme, cvat, coco or voc)");

  const fs::path dir = fs::temp_directory_path() / ("bench_amplification_" + std::to_string(::getpid()));
  char line[512];
  std::snprintf(line, sizeof line,
                "%s: %d thread(s), median of %d run(s) after a measured load, each row in a child of %ld GB more "
                "address space, %d s a load\n%-8s %-42s %6s %8s %7s %8s %8s %7s %7s  %s",
                args.program().c_str(), threads, runs, kAddressSpaceGb, kLoadSeconds, "format", "file", "MB", "ms",
                "ms/MB", "peak MB", "peak/MB", "x time", "x peak", "verdict");
  orvane::print_out(line);
  for (int mb : {1, 10}) {
    if (mb > max_mb) continue;
    const Outcome* ordinary = nullptr;
    std::vector<Outcome> done;
    done.reserve(shapes.size());
    for (size_t k = 0; k < shapes.size(); ++k) {
      const Shape& shape = shapes[k];
      if (only != "all" && only != shape.group) continue;
      const fs::path folder = dir / std::to_string(k);
      double size_mb = 0;
      std::string path;
      {
        const Files files = shape.make(static_cast<size_t>(mb) * kMB);
        write_files(folder, files);
        size_mb = static_cast<double>(bytes_of(files)) / kMB;
        path = (folder / files.front().first).string();
      }
      Outcome out = run_row(path, shape.format, runs);
      out.size_mb = size_mb;
      done.push_back(std::move(out));
      const Outcome& o = done.back();
      if (shape.ordinary) ordinary = o.over.empty() ? &o : nullptr;

      char ms[32] = "-", per_mb[32] = "-", peak[32] = "-", peak_mb[32] = "-", x_time[32] = "-", x_peak[32] = "-";
      std::string verdict = o.over;
      if (o.over.empty()) {
        std::snprintf(ms, sizeof ms, "%.1f", o.ms_per_mb() * o.size_mb);
        std::snprintf(per_mb, sizeof per_mb, "%.1f", o.ms_per_mb());
        if (o.peak_kb >= 0) {
          std::snprintf(peak, sizeof peak, "%.1f", o.peak_kb / 1000.0);
          std::snprintf(peak_mb, sizeof peak_mb, "%.1f", o.peak_per_mb());
        }
        if (shape.ordinary) {
          verdict = "(the yardstick)";
        } else if (!ordinary) {
          verdict = "(no yardstick: the ordinary file did not load)";
        } else {
          const double t = o.ms_per_mb() / ordinary->ms_per_mb();
          std::snprintf(x_time, sizeof x_time, "%.2f", t);
          double p = 0;
          if (o.peak_kb >= 0 && ordinary->peak_kb > 0) {
            p = o.peak_per_mb() / ordinary->peak_per_mb();
            std::snprintf(x_peak, sizeof x_peak, "%.2f", p);
          }
          verdict = t <= 3 && p <= 3 ? "ok" : "OVER 3x";
        }
        if (!o.refused.empty()) verdict += " (refused: " + o.refused + ")";
      }
      std::snprintf(line, sizeof line, "%-8s %-42s %6.2f %8s %7s %8s %8s %7s %7s  %s", shape.group,
                    ((shape.ordinary ? "ordinary: " : "") + std::string(shape.name)).c_str(), o.size_mb, ms, per_mb,
                    peak, peak_mb, x_time, x_peak, verdict.c_str());
      orvane::print_out(line);
      fs::remove_all(folder);
    }
  }
  fs::remove_all(dir);
  return 0;
}
