// Readers against files built to make a parser's work grow faster than its
// input: mappings of very many keys, elements of very many attributes, a root
// whose attributes every child's tag test would read. Each such (hostile) file
// is loaded through the real entry point of its format next to an ordinary
// file of the same format and about the same size, and the time per MB of both
// is printed with their ratio, "x ordinary" (the aim is at most 3).
//
// Some hostile files are simply denser in objects per byte than any ordinary
// file of their format: a .pt or .safetensors file is mostly raw tensor bytes,
// and a CVAT file of a million empty <image/> records holds far more records
// per MB than real annotations. There "x ordinary" measures density, not
// the fault, so such a row is followed by like-for-like references of about
// the same size holding as many objects in a form no reader could handle in
// worse than linear time, and each reference row's "x like" is the hostile
// row's time per MB over the reference's (the hostile form's own cost):
//
//   coco "pad" object       the same tokens as a list: ["k0", 0, "k1", 0, ...]
//   yolo mapping of keys    the same keys and values as a flow sequence
//   cvat/voc many attrs     the same attributes spread over small elements of
//                           16 attributes each (under a bare root, the same
//                           children after them for the wide-root rows)
//   pt tuple keys           {i: 0 for i in range(n)} (plain int keys), and a
//                           state dict of many 1-element tensors
//   safetensors             as many bytes of 1-element tensors with their data
//
// Each row is the median of `runs` loads; within a run the ordinary file, each
// hostile file and its references are loaded in turn, so a slow spell of the
// machine touches all of them alike, after one untimed warm-up round. "peak MB"
// is the rise of resident memory over the row's warm-up load, made with the
// freed memory handed back to the system first (VmHWM after a reset; "-"
// where the kernel has none).
//
// The timed loads reuse the heap's pages (bench::keep_freed_memory): else a
// big file's freed blocks go back to the system and every timed run faults
// them in afresh, a cost that follows the memory a load touches rather than
// its parsing. The explicit trim before each warm-up still hands them back.
// Pin the program to one CPU (taskset -c N) for figures worth comparing.
//
//   bench_many_keys [threads=1] [runs=5] [max_mb=10] [format=all]
//
// Sizes are 1 MB and 10 MB (those up to max_mb); `format` keeps the rows of
// one format (coco, yolo, cvat, voc, pt, safetensors). Files are written to a
// scratch folder, removed at the end.
#include <malloc.h>
#include <unistd.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../bench_args.h"
#include "../bench_memory.h"
#include "../bench_timing.h"
#include "ordinary_files.h"
#include "common/output.h"
#include "common/value.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "weights/weights_file.h"
#include "weights/zip_archive.h"

namespace {

namespace fs = std::filesystem;
using orvane::Dict;
using orvane::DType;
using orvane::Storage;
using orvane::TensorValue;
using orvane::Value;

constexpr size_t kMB = 1000 * 1000;

void write(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

using bench::ordinary::n;

// ---- COCO JSON ------------------------------------------------------------------

std::string coco_ordinary(size_t bytes) { return bench::ordinary::coco(bytes); }

// {"images": [], "annotations": [], "pad": {"k0": 0, "k1": 0, ...}}
std::string coco_pad(size_t bytes) {
  std::string s = R"({"images": [], "annotations": [], "pad": {)";
  for (size_t i = 0; s.size() < bytes; ++i) s += (i ? ",\"k" : "\"k") + n(i) + "\":0";
  return s + "}}";
}

// The same tokens as coco_pad, as a list: {"pad": ["k0", 0, "k1", 0, ...]}.
std::string coco_pad_list(size_t bytes) {
  std::string s = R"({"images": [], "annotations": [], "pad": [)";
  for (size_t i = 0; s.size() < bytes; ++i) s += (i ? ",\"k" : "\"k") + n(i) + "\",0";
  return s + "]}";
}

// ---- YOLO data.yaml ---------------------------------------------------------------

std::string yaml_ordinary(size_t bytes) { return bench::ordinary::data_yaml(bytes); }

std::string yaml_keys(size_t bytes) {
  std::string s = "train: images\nnames: [a]\n";
  for (size_t i = 0; s.size() < bytes; ++i) s += "k" + n(i) + ": " + n(i) + "\n";
  return s;
}

// The same keys and values as one flow sequence.
std::string yaml_keys_list(size_t bytes) {
  std::string s = "train: images\nnames: [a]\npad: [";
  for (size_t i = 0; s.size() < bytes; ++i) s += (i ? ", k" : "k") + n(i) + ", " + n(i);
  return s + "]\n";
}

// ---- CVAT and Pascal VOC XML ------------------------------------------------------

std::string cvat_ordinary(size_t bytes) {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<annotations>\n  <version>1.1</version>\n";
  s += "  <meta><task><labels><label><name>car</name></label></labels></task></meta>\n";
  char buf[400];
  for (size_t i = 0; s.size() < bytes; ++i) {
    std::snprintf(buf, sizeof buf, "  <image id=\"%zu\" name=\"img_%06zu.jpg\" width=\"1920\" height=\"1080\">\n", i, i);
    s += buf;
    for (int b = 0; b < 4; ++b) {
      double x = static_cast<double>((i * 7 + b * 131) % 1700);
      std::snprintf(buf, sizeof buf,
                    "    <box label=\"cls_%d\" occluded=\"0\" xtl=\"%.2f\" ytl=\"%.2f\" xbr=\"%.2f\" ybr=\"%.2f\"/>\n", b, x,
                    x / 2, x + 120.5, x / 2 + 80.25);
      s += buf;
    }
    s += "    <polygon label=\"road\" points=\"1.0,2.0;30.5,2.0;30.5,40.0\"/>\n    <tag label=\"day\"/>\n  </image>\n";
  }
  return s + "</annotations>\n";
}

std::string attributes(size_t bytes) {
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) s += " a" + n(i) + "=\"" + n(i % 10) + "\"";
  return s;
}

// The attributes of attributes(bytes), 16 to an element <x .../>.
std::string small_elements(size_t bytes) {
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) {
    if (i % 16 == 0) s += (i ? "/><x" : "<x");
    s += " a" + n(i) + "=\"" + n(i % 10) + "\"";
  }
  return s.empty() ? s : s + "/>";
}

// One element holding nearly all the bytes as attributes.
std::string cvat_wide_element(size_t bytes) {
  return "<annotations><image name=\"a.jpg\"" + attributes(bytes) + "/></annotations>\n";
}

std::string cvat_small_elements(size_t bytes) {
  return "<annotations><image name=\"a.jpg\"/>" + small_elements(bytes) + "</annotations>\n";
}

// A root of many attributes (a fifth of the bytes) over many children.
std::string xml_wide_root(const char* root, const char* child, size_t bytes) {
  std::string s = std::string("<") + root + attributes(bytes / 5) + ">";
  const std::string c = std::string("<") + child + "/>";
  while (s.size() < bytes) s += c;
  return s + "</" + root + ">\n";
}

// The same children as xml_wide_root under a bare root, the root's
// attributes moved to small elements ahead of them.
std::string xml_bare_root(const char* root, const char* child, size_t bytes) {
  const size_t children = (bytes - std::min(bytes, attributes(bytes / 5).size() + std::strlen(root) + 2)) /
                          (std::strlen(child) + 3);
  std::string s = std::string("<") + root + ">" + small_elements(bytes / 5);
  const std::string c = std::string("<") + child + "/>";
  for (size_t i = 0; i <= children; ++i) s += c;
  return s + "</" + root + ">\n";
}

std::string voc_ordinary(size_t bytes) { return bench::ordinary::voc(bytes); }

// ---- weight files ---------------------------------------------------------------

// A float tensor of `shape`, filled with 0x01 bytes.
Value tensor(const std::vector<int64_t>& shape) {
  TensorValue t;
  int64_t count = 1;
  for (int64_t s : shape) count *= s;
  auto st = std::make_shared<Storage>();
  st->dtype = DType::Float32;
  st->bytes.assign(static_cast<size_t>(count) * 4, '\x01');
  t.storage = std::move(st);
  t.shape = shape;
  t.stride.assign(shape.size(), 1);
  for (size_t k = shape.size(); k-- > 1;) t.stride[k - 1] = t.stride[k] * shape[k];
  return Value(std::move(t));
}

// A state dict of conv + batch-norm layers, about `bytes` of float data.
Dict state_dict(size_t bytes) {
  Dict d;
  size_t total = 0;
  for (size_t layer = 0; total < bytes; ++layer) {
    const int64_t c = 16 + static_cast<int64_t>(layer % 4) * 8;
    const std::string p = "model." + n(layer) + ".";
    d.items.emplace_back(Value(p + "conv.weight"), tensor({c, c, 3, 3}));
    for (const char* b : {"bn.weight", "bn.bias", "bn.running_mean", "bn.running_var"})
      d.items.emplace_back(Value(p + b), tensor({c}));
    total += static_cast<size_t>(c * c * 9 + 4 * c) * 4;
  }
  return d;
}

// `make(count)` for a count whose result is about `bytes` long: one trial
// at a small count, scaled (the files grow about linearly in count).
std::string sized(size_t bytes, const std::function<std::string(size_t)>& make) {
  const size_t trial = 1000;
  const size_t per = std::max<size_t>(1, make(trial).size() / trial);
  return make(std::max<size_t>(1, bytes / per));
}

// A .pt state dict of `count` 1-element tensors.
std::string one_element_tensors_pt(size_t count) {
  Dict d;
  for (size_t i = 0; i < count; ++i) d.items.emplace_back(Value("t" + n(i)), tensor({1}));
  return orvane::weights::save_bytes(Value(std::move(d)));
}

// The bytes Python's pickle (protocol 2) writes for {(i,): 0 for i in range(n)}
// or, with `tuples` false, for {i: 0 for i in range(n)}.
std::string int_keys_pickle(size_t bytes, bool tuples) {
  std::string s = "\x80\x02}q";
  s += '\0';
  s += '(';
  size_t memo = 1;
  auto le = [&](uint64_t v, int k) {
    for (int b = 0; b < k; ++b) s += static_cast<char>((v >> (8 * b)) & 0xFF);
  };
  for (size_t i = 0; s.size() < bytes; ++i) {
    if (i > 0 && i % 1000 == 0) s += "u(";  // SETITEMS in batches of 1000
    if (i < 256) {
      s += 'K';
      le(i, 1);
    } else if (i < 65536) {
      s += 'M';
      le(i, 2);
    } else {
      s += 'J';
      le(i, 4);
    }
    if (tuples) {
      s += '\x85';  // TUPLE1
      if (memo < 256) {
        s += 'q';
        le(memo, 1);
      } else {
        s += 'r';
        le(memo, 4);
      }
      ++memo;
    }
    s += "K";
    s += '\0';
  }
  return s + "u.";
}

std::string torch_archive(const std::string& pickle) {
  std::string out;
  orvane::weights::zip::Writer w([&](const char* p, size_t k) { out.append(p, k); });
  w.add("archive/data.pkl", pickle);
  w.add("archive/version", "3\n");
  w.finish();
  return out;
}

std::string safetensors_file(const std::string& header, const std::string& data) {
  std::string out;
  for (int b = 0; b < 8; ++b) out += static_cast<char>((static_cast<uint64_t>(header.size()) >> (8 * b)) & 0xFF);
  return out + header + data;
}

std::string safetensors_ordinary(size_t bytes) {
  Dict d = state_dict(bytes);
  std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
  std::string data;
  for (const auto& [k, v] : d.items) {
    const TensorValue& t = v.as<TensorValue>();
    header += ",\"" + k.as<std::string>() + "\":{\"dtype\":\"F32\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + n(static_cast<size_t>(t.shape[i]));
    header += "],\"data_offsets\":[" + n(data.size()) + "," + n(data.size() + t.storage->bytes.size()) + "]}";
    data += t.storage->bytes;
  }
  return safetensors_file(header + "}", data);
}

// Metadata of very many keys, then one tensor.
std::string safetensors_metadata_keys(size_t bytes) {
  std::string header = "{\"__metadata__\":{";
  for (size_t i = 0; header.size() < bytes; ++i) header += (i ? ",\"k" : "\"k") + n(i) + "\":\"0\"";
  header += "},\"w\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}";
  return safetensors_file(header, std::string(4, '\0'));
}

// `count` 1-element tensors with their data.
std::string safetensors_one_element(size_t count) {
  std::string header = "{";
  for (size_t i = 0; i < count; ++i)
    header += (i ? ",\"t" : "\"t") + n(i) + "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[" + n(4 * i) +
              "," + n(4 * i + 4) + "]}";
  return safetensors_file(header + "}", std::string(4 * count, '\x01'));
}

// Very many empty tensors.
std::string safetensors_tensor_keys(size_t bytes) {
  std::string header = "{";
  for (size_t i = 0; header.size() < bytes; ++i)
    header += (i ? ",\"t" : "\"t") + n(i) + "\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[0,0]}";
  return safetensors_file(header + "}", "");
}

// ---- the table ------------------------------------------------------------------

enum class Role { Ordinary, Hostile, Like };

struct Shape {
  const char* format;
  Role role;
  const char* name;
  const char* file;                              // file name in the row's scratch folder
  std::function<std::string(size_t)> make;       // the file's bytes for a size
  std::function<void(const std::string&)> load;  // the entry point
};

struct Row {
  const Shape* shape = nullptr;
  std::string path;
  double size_mb = 0;
  std::vector<double> ms;
  long peak_kb = -1;
  double ms_per_mb() const {
    std::vector<double> t = ms;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2] / size_mb;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=1] [runs=5] [max_mb=10] [format=all]");
  args.at_most(4);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int runs = args.integer(2, "runs", 5, 1, 100);
  const int max_mb = args.integer(3, "max_mb", 10, 1, 1000);
  const std::string only = args.text(4, "all");
  at::set_num_threads(threads);
  bench::keep_freed_memory();

  const fs::path dir = fs::temp_directory_path() / ("bench_many_keys_" + std::to_string(::getpid()));

  const orvane::LogFn quiet = [](const std::string&) {};
  auto dataset = [&](const std::string& path) { orvane::data::load_dataset(path, "", "", quiet); };
  auto pt = [](const std::string& path) { orvane::weights::load(path); };
  auto st = [](const std::string& path) { orvane::weights::load_safetensors(path); };
  using R = Role;

  const std::vector<Shape> shapes = {
      {"coco", R::Ordinary, "images and annotations", "coco.json", coco_ordinary, dataset},
      {"coco", R::Hostile, "\"pad\" object of many keys", "coco.json", coco_pad, dataset},
      {"coco", R::Like, "\"pad\" list of the same tokens", "coco.json", coco_pad_list, dataset},
      {"yolo", R::Ordinary, "data.yaml, long names list", "data.yaml", yaml_ordinary, dataset},
      {"yolo", R::Hostile, "data.yaml mapping of many keys", "data.yaml", yaml_keys, dataset},
      {"yolo", R::Like, "the same keys and values as a list", "data.yaml", yaml_keys_list, dataset},
      {"cvat", R::Ordinary, "images with boxes", "cvat.xml", cvat_ordinary, dataset},
      {"cvat", R::Hostile, "one element of many attributes", "cvat.xml", cvat_wide_element, dataset},
      {"cvat", R::Like, "the same attributes, 16 an element", "cvat.xml", cvat_small_elements, dataset},
      {"cvat", R::Hostile, "root of many attributes, many <image/>", "cvat.xml",
       [](size_t b) { return xml_wide_root("annotations", "image", b); }, dataset},
      {"cvat", R::Like, "bare root, 16 attributes an element", "cvat.xml",
       [](size_t b) { return xml_bare_root("annotations", "image", b); }, dataset},
      {"voc", R::Ordinary, "one image, many objects", "voc.xml", voc_ordinary, dataset},
      {"voc", R::Hostile, "root of many attributes, many <object/>", "voc.xml",
       [](size_t b) { return xml_wide_root("annotation", "object", b); }, dataset},
      {"voc", R::Like, "bare root, 16 attributes an element", "voc.xml",
       [](size_t b) { return xml_bare_root("annotation", "object", b); }, dataset},
      {"pt", R::Ordinary, "state dict of conv/bn layers", "w.pt",
       [](size_t b) { return orvane::weights::save_bytes(Value(state_dict(b))); }, pt},
      {"pt", R::Hostile, "pickle of {(i,): 0 for i in range(n)}", "w.pt",
       [](size_t b) { return torch_archive(int_keys_pickle(b, true)); }, pt},
      {"pt", R::Like, "pickle of {i: 0 for i in range(n)}", "w.pt",
       [](size_t b) { return torch_archive(int_keys_pickle(b, false)); }, pt},
      {"pt", R::Like, "state dict of 1-element tensors", "w.pt",
       [](size_t b) { return sized(b, one_element_tensors_pt); }, pt},
      {"safetensors", R::Ordinary, "state dict of conv/bn layers", "w.safetensors", safetensors_ordinary, st},
      {"safetensors", R::Hostile, "metadata of many keys", "w.safetensors", safetensors_metadata_keys, st},
      {"safetensors", R::Like, "1-element tensors", "w.safetensors",
       [](size_t b) { return sized(b, safetensors_one_element); }, st},
      {"safetensors", R::Hostile, "many empty tensors", "w.safetensors", safetensors_tensor_keys, st},
      {"safetensors", R::Like, "1-element tensors", "w.safetensors",
       [](size_t b) { return sized(b, safetensors_one_element); }, st},
  };

  char line[512];
  std::snprintf(line, sizeof line,
                "%s: %d thread(s), median of %d run(s) after a warm-up, files loaded in turn within a run\n"
                "%-12s %-56s %6s %9s %8s %8s %10s %7s",
                args.program().c_str(), threads, runs, "format", "file", "MB", "ms", "ms/MB", "peak MB", "x ordinary",
                "x like");
  orvane::print_out(line);
  for (int mb : {1, 10}) {
    if (mb > max_mb) continue;
    // One format at a time: write its files, load them in turn `runs` times.
    for (size_t first = 0; first < shapes.size();) {
      size_t end = first;
      while (end < shapes.size() && std::string(shapes[end].format) == shapes[first].format) ++end;
      if (only != "all" && only != shapes[first].format) {
        first = end;
        continue;
      }
      std::vector<Row> rows;
      for (size_t k = first; k < end; ++k) {
        const fs::path folder = dir / std::to_string(k);
        fs::create_directories(folder / "images");
        cv::imwrite((folder / "images" / "a.png").string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, 0)));
        Row row;
        row.shape = &shapes[k];
        row.path = (folder / shapes[k].file).string();
        const std::string bytes = shapes[k].make(static_cast<size_t>(mb) * kMB);
        write(row.path, bytes);
        row.size_mb = static_cast<double>(bytes.size()) / kMB;
        rows.push_back(std::move(row));
      }
      // Round 0 is a warm-up, untimed: each load starts with the freed memory
      // handed back to the system, and its peak is taken. The timed rounds
      // then measure the readers' work on a warm heap: on this kind of VM a
      // fresh page costs 10 us or more, and would otherwise weigh on whichever
      // file happens to follow a smaller one.
      for (int r = 0; r <= runs; ++r) {
        for (Row& row : rows) {
          if (r == 0) {
            ::malloc_trim(0);
            const long before = bench::status_kb("VmRSS:");
            const bool reset = bench::reset_peak();
            row.shape->load(row.path);
            const long hwm = bench::status_kb("VmHWM:");
            if (reset && before >= 0 && hwm >= 0) row.peak_kb = hwm - before;
            continue;
          }
          const auto t0 = std::chrono::steady_clock::now();
          row.shape->load(row.path);
          row.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
      }
      double ordinary = 0, hostile = 0;
      for (const Row& row : rows) {
        const double per_mb = row.ms_per_mb();
        char x_ord[32] = "-", x_like[32] = "-", peak[32] = "-";
        if (row.shape->role == Role::Ordinary) ordinary = per_mb;
        if (row.shape->role == Role::Hostile) hostile = per_mb;
        if (row.shape->role != Role::Ordinary && ordinary > 0) std::snprintf(x_ord, sizeof x_ord, "%.2f", per_mb / ordinary);
        if (row.shape->role == Role::Like) std::snprintf(x_like, sizeof x_like, "%.2f", hostile / per_mb);
        if (row.peak_kb >= 0) std::snprintf(peak, sizeof peak, "%.1f", row.peak_kb / 1000.0);
        const char* role = row.shape->role == Role::Ordinary ? "ordinary: " : row.shape->role == Role::Hostile ? "hostile: " : "  like-for-like: ";
        std::snprintf(line, sizeof line, "%-12s %-56s %6.2f %9.1f %8.1f %8s %10s %7s", row.shape->format,
                      (role + std::string(row.shape->name)).c_str(), row.size_mb, row.ms_per_mb() * row.size_mb, per_mb,
                      peak, x_ord, x_like);
        orvane::print_out(line);
      }
      fs::remove_all(dir);
      first = end;
    }
  }
  fs::remove_all(dir);
  return 0;
}
