// Readers against files built to make a parser's work grow faster than its
// input: mappings of very many keys, elements of very many attributes, a root
// whose attributes every child's tag test would read. Each such file is
// loaded through the real entry point of its format next to an ordinary file
// of the same format and about the same size, and the time per MB of both is
// printed with their ratio (the hostile file's time per MB over the ordinary
// one's; the aim is at most 3).
//
//   bench_many_keys [threads=1] [runs=3] [max_mb=10] [format=all]
//
// Sizes are 1 MB and 10 MB (those up to max_mb); `format` keeps the rows of
// one format (coco, yolo, cvat, voc, pt, safetensors). Files are written to a
// scratch folder, removed at the end.
#include <unistd.h>

#include <ATen/Parallel.h>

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
#include "../bench_timing.h"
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

std::string n(size_t i) { return std::to_string(i); }

// ---- COCO JSON ------------------------------------------------------------------

std::string coco_ordinary(size_t bytes) {
  std::string s = R"({"info": {"description": "generated"}, "licenses": [], "categories": [)";
  for (int c = 1; c <= 20; ++c) s += (c > 1 ? ", " : "") + std::string(R"({"id": )") + n(c) + R"(, "name": "class_)" + n(c) + "\"}";
  s += "],\n\"images\": [";
  const size_t images = bytes / 2600 + 1;  // ten annotations each
  for (size_t i = 1; i <= images; ++i) {
    s += (i > 1 ? ",\n" : "") + std::string(R"({"id": )") + n(i) + R"(, "file_name": "images/frame_)" + n(i) +
         R"(.jpg", "width": 1920, "height": 1080})";
  }
  s += "],\n\"annotations\": [";
  char buf[400];
  for (size_t a = 1; s.size() + 300 < bytes; ++a) {
    double x = static_cast<double>((a * 37) % 1800), y = static_cast<double>((a * 53) % 1000);
    std::snprintf(buf, sizeof buf,
                  "%s{\"id\": %zu, \"image_id\": %zu, \"category_id\": %zu, \"segmentation\": [[%.2f, %.2f, %.2f, %.2f, "
                  "%.2f, %.2f, %.2f, %.2f]], \"area\": 1200.00, \"bbox\": [%.2f, %.2f, 40.00, 30.00], \"iscrowd\": 0}",
                  a > 1 ? ",\n" : "", a, 1 + a % images, 1 + a % 20, x, y, x + 40, y, x + 40, y + 30, x, y + 30, x, y);
    s += buf;
  }
  return s + "]}\n";
}

// {"images": [], "annotations": [], "pad": {"k0": 0, "k1": 0, ...}}
std::string coco_pad(size_t bytes) {
  std::string s = R"({"images": [], "annotations": [], "pad": {)";
  for (size_t i = 0; s.size() < bytes; ++i) s += (i ? ",\"k" : "\"k") + n(i) + "\":0";
  return s + "}}";
}

// ---- YOLO data.yaml ---------------------------------------------------------------

std::string yaml_ordinary(size_t bytes) {
  std::string s = "train: images\nnames:\n";
  for (size_t i = 0; s.size() < bytes; ++i) s += "  - class_" + n(i) + "\n";
  return s;
}

std::string yaml_keys(size_t bytes) {
  std::string s = "train: images\nnames: [a]\n";
  for (size_t i = 0; s.size() < bytes; ++i) s += "k" + n(i) + ": " + n(i) + "\n";
  return s;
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

// One element holding nearly all the bytes as attributes.
std::string cvat_wide_element(size_t bytes) {
  return "<annotations><image name=\"a.jpg\"" + attributes(bytes) + "/></annotations>\n";
}

// A root of many attributes (a fifth of the bytes) over many children.
std::string xml_wide_root(const char* root, const char* child, size_t bytes) {
  std::string s = std::string("<") + root + attributes(bytes / 5) + ">";
  const std::string c = std::string("<") + child + "/>";
  while (s.size() < bytes) s += c;
  return s + "</" + root + ">\n";
}

std::string voc_ordinary(size_t bytes) {
  std::string s = "<annotation>\n  <folder>JPEGImages</folder>\n  <filename>a.jpg</filename>\n"
                  "  <size><width>1920</width><height>1080</height><depth>3</depth></size>\n";
  for (size_t i = 0; s.size() < bytes; ++i) {
    size_t x = (i * 13) % 1800, y = (i * 29) % 1000;
    s += "  <object><name>cls_" + n(i % 20) + "</name><pose>Unspecified</pose><truncated>0</truncated>"
         "<difficult>0</difficult><bndbox><xmin>" + n(x) + "</xmin><ymin>" + n(y) + "</ymin><xmax>" + n(x + 40) +
         "</xmax><ymax>" + n(y + 30) + "</ymax></bndbox></object>\n";
  }
  return s + "</annotation>\n";
}

// ---- weight files ---------------------------------------------------------------

// A state dict of conv + batch-norm layers, about `bytes` of float data.
Dict state_dict(size_t bytes) {
  Dict d;
  auto tensor = [](std::vector<int64_t> shape) {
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
  };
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

// The bytes Python's pickle (protocol 2) writes for {(i,): 0 for i in range(n)}.
std::string tuple_keys_pickle(size_t bytes) {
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
    s += '\x85';  // TUPLE1
    if (memo < 256) {
      s += 'q';
      le(memo, 1);
    } else {
      s += 'r';
      le(memo, 4);
    }
    ++memo;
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

// Very many empty tensors.
std::string safetensors_tensor_keys(size_t bytes) {
  std::string header = "{";
  for (size_t i = 0; header.size() < bytes; ++i)
    header += (i ? ",\"t" : "\"t") + n(i) + "\":{\"dtype\":\"U8\",\"shape\":[0],\"data_offsets\":[0,0]}";
  return safetensors_file(header + "}", "");
}

// ---- the table ------------------------------------------------------------------

struct Shape {
  const char* format;
  const char* name;
  bool ordinary;
  const char* file;                                   // file name in the scratch folder
  std::function<std::string(size_t)> make;            // the file's bytes for a size
  std::function<void(const std::string&)> load;       // the entry point
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=1] [runs=3] [max_mb=10] [format=all]");
  args.at_most(4);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int runs = args.integer(2, "runs", 3, 1, 100);
  const int max_mb = args.integer(3, "max_mb", 10, 1, 1000);
  const std::string only = args.text(4, "all");
  at::set_num_threads(threads);

  const fs::path dir = fs::temp_directory_path() / ("bench_many_keys_" + std::to_string(::getpid()));
  fs::create_directories(dir / "images");
  cv::imwrite((dir / "images" / "a.png").string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, 0)));

  const orvane::LogFn quiet = [](const std::string&) {};
  auto dataset = [&](const std::string& path) { orvane::data::load_dataset(path, "", "", quiet); };
  auto pt = [](const std::string& path) { orvane::weights::load(path); };
  auto st = [](const std::string& path) { orvane::weights::load_safetensors(path); };

  const std::vector<Shape> shapes = {
      {"coco", "images and annotations", true, "coco.json", coco_ordinary, dataset},
      {"coco", "\"pad\" object of many keys", false, "coco.json", coco_pad, dataset},
      {"yolo", "data.yaml, long names list", true, "data.yaml", yaml_ordinary, dataset},
      {"yolo", "data.yaml mapping of many keys", false, "data.yaml", yaml_keys, dataset},
      {"cvat", "images with boxes", true, "cvat.xml", cvat_ordinary, dataset},
      {"cvat", "one element of many attributes", false, "cvat.xml", cvat_wide_element, dataset},
      {"cvat", "root of many attributes, many <image/>", false, "cvat.xml",
       [](size_t b) { return xml_wide_root("annotations", "image", b); }, dataset},
      {"voc", "one image, many objects", true, "voc.xml", voc_ordinary, dataset},
      {"voc", "root of many attributes, many <object/>", false, "voc.xml",
       [](size_t b) { return xml_wide_root("annotation", "object", b); }, dataset},
      {"pt", "state dict of conv/bn layers", true, "w.pt",
       [](size_t b) { return orvane::weights::save_bytes(Value(state_dict(b))); }, pt},
      {"pt", "pickle of {(i,): 0 for i in range(n)}", false, "w.pt",
       [](size_t b) { return torch_archive(tuple_keys_pickle(b)); }, pt},
      {"safetensors", "state dict of conv/bn layers", true, "w.safetensors", safetensors_ordinary, st},
      {"safetensors", "metadata of many keys", false, "w.safetensors", safetensors_metadata_keys, st},
      {"safetensors", "many empty tensors", false, "w.safetensors", safetensors_tensor_keys, st},
  };

  char line[512];
  std::snprintf(line, sizeof line, "%s: %d thread(s), median of %d run(s)\n%-12s %-42s %7s %10s %9s %8s",
                args.program().c_str(), threads, runs, "format", "file", "MB", "ms", "ms/MB", "ratio");
  orvane::print_out(line);
  for (int mb : {1, 10}) {
    if (mb > max_mb) continue;
    double ordinary_per_mb = 0;
    for (const auto& shape : shapes) {
      if (only != "all" && only != shape.format) continue;
      const std::string path = (dir / shape.file).string();
      const std::string bytes = shape.make(static_cast<size_t>(mb) * kMB);
      write(path, bytes);
      const double size_mb = static_cast<double>(bytes.size()) / kMB;
      const double ms = bench::median_ms(runs, [&] { shape.load(path); }, 0);
      const double per_mb = ms / size_mb;
      std::string ratio = "-";
      if (shape.ordinary) {
        ordinary_per_mb = per_mb;
      } else {
        char r[32];
        std::snprintf(r, sizeof r, "%.2f", per_mb / ordinary_per_mb);
        ratio = r;
      }
      std::snprintf(line, sizeof line, "%-12s %-42s %7.2f %10.1f %9.1f %8s", shape.format,
                    (std::string(shape.ordinary ? "ordinary: " : "hostile: ") + shape.name).c_str(), size_mb, ms, per_mb,
                    ratio.c_str());
      orvane::print_out(line);
    }
  }
  fs::remove_all(dir);
  return 0;
}
