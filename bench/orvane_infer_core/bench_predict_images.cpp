// Prediction over images from outside: the peak memory that predict and
// save add for one image of 1, 12 and 48 megapixels (all five heads, the
// segmentation heads at input 512, the tag head at 224), and of its decode
// alone (the file's bytes, read once into an anonymous file for the
// decoder, are memory the process holds, though not in its resident pages:
// the file's size is printed beside it), and the time and
// peak of folders holding what used to end or silence a run: a 629-byte JPEG
// and a PNG of some 400 KB whose headers ask for 20000 x 20000 pixels
// between two ordinary images, and 48 files of which 26 are no image.
//
//   bench_predict_images [threads=1]
#include <ATen/Parallel.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "../bench_args.h"
#include "../bench_memory.h"
#include "common/output.h"
#include "detector/image_file.h"
#include "orvane_infer/model/model.h"

// The tests' writer of tiny trained-looking run folders.
#include "../../tests/cpp/infer_model/fixture.cpp"

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double seconds = 0;
  long peak_rise_mb = 0;  // peak resident size above the size before
};

// Runs `fn` and measures it from a fresh peak.
Figures measure(const std::function<void()>& fn) {
  bench::reset_peak();
  const long before = bench::status_kb("VmRSS:");
  const auto t0 = Clock::now();
  fn();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.peak_rise_mb = (bench::status_kb("VmHWM:") - before) / 1024;
  return f;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string encode(const char* ext, const cv::Mat& img) {
  std::vector<uchar> buf;
  cv::imencode(ext, img, buf);
  return std::string(buf.begin(), buf.end());
}

cv::Mat noise(int h, int w, int seed) {
  cv::Mat img(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

// An 8 x 8 JPEG whose frame header is made to say 20000 x 20000, cut 20
// bytes after its scan marker: libjpeg decodes it to a full-size grey image.
std::string jpeg_bomb() {
  std::string b = encode(".jpg", noise(8, 8, 3));
  const size_t sof = b.find("\xff\xc0"), sos = b.find("\xff\xda");
  for (size_t k : {sof + 5, sof + 7}) {
    b[k] = static_cast<char>(20000 >> 8);
    b[k + 1] = static_cast<char>(20000 & 255);
  }
  return b.substr(0, sos + 20);
}

void report(const char* what, const Figures& f, const std::string& extra = "") {
  std::printf("  %-44s %8.2f s  %6ld MB%s\n", what, f.seconds, f.peak_rise_mb, extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=1]");
  args.at_most(1);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  at::set_num_threads(threads);
  const fs::path dir = fs::temp_directory_path() / ("orvane_bench_predict_images_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  infer_fixture::RunSpec spec;
  spec.seg_input = 512;
  spec.tag_input = 224;
  infer_fixture::write_run_folder((dir / "run").string(), spec);
  model::ModelOptions o;
  o.device = "cpu";
  const model::OrvaneModel m((dir / "run").string(), o);
  // Warm: the first pass of each network settles its allocations.
  m.predict(model::Source::from_image(noise(480, 640, 1)));
  // The warnings of skipped images would swamp the figures.
  set_output_sink([](Stream s, std::string_view t) {
    if (s == Stream::Out) std::fwrite(t.data(), 1, t.size(), stdout);
  });

  std::printf("threads %d; peak = the rise of the peak resident size over the size before\n", threads);
  std::printf("one image, predict then save (five heads, segmentation input 512, tag input 224):\n");
  const std::pair<int, int> sizes[] = {{1152, 864}, {4000, 3000}, {8000, 6000}};
  for (const auto& [w, h] : sizes) {
    const fs::path img = dir / ("mp_" + std::to_string(w) + ".jpg");
    const std::string jpeg = encode(".jpg", noise(h, w, 2));
    write_bytes(img, jpeg);
    const Figures d = measure([&] { images::read_image(img.string()); });
    model::Results r;
    const Figures p = measure([&] { r = m.predict(model::Source::from_path(img.string())); });
    const Figures s = measure([&] { r.save((dir / "out_mp").string()); });
    char what[64];
    std::snprintf(what, sizeof what, "%.0f MP decode alone", w * h / 1e6);
    report(what, d, "  (file " + std::to_string(jpeg.size() >> 20) + " MB, image " + std::to_string(w * h * 3 >> 20) +
                        " MB)");
    std::snprintf(what, sizeof what, "%.0f MP predict", w * h / 1e6);
    report(what, p);
    std::snprintf(what, sizeof what, "%.0f MP save", w * h / 1e6);
    report(what, s);
  }

  std::printf("folders (predict then save):\n");
  auto folder = [&](const char* name, const std::function<void(const fs::path&)>& fill) {
    const fs::path f = dir / name;
    fs::create_directories(f);
    fill(f);
    model::Results r;
    const Figures t = measure([&] {
      r = m.predict(model::Source::from_path(f.string()));
      r.save((dir / (std::string("out_") + name)).string());
    });
    report(name, t,
           "  " + std::to_string(r.size()) + " image(s), " + std::to_string(r.skipped().size()) + " unreadable");
  };
  auto ends = [](const fs::path& f) {
    write_bytes(f / "aaa_first.png", encode(".png", noise(480, 640, 4)));
    write_bytes(f / "zzz_last.png", encode(".png", noise(480, 640, 5)));
  };
  folder("jpeg_bomb", [&](const fs::path& f) {
    ends(f);
    write_bytes(f / "bomb.jpg", jpeg_bomb());
  });
  folder("png_bomb", [&](const fs::path& f) {
    ends(f);
    std::vector<int> strongest{cv::IMWRITE_PNG_COMPRESSION, 9};
    std::vector<uchar> png;
    cv::imencode(".png", cv::Mat::zeros(20000, 20000, CV_8UC1), png, strongest);
    write_bytes(f / "bomb.png", std::string(png.begin(), png.end()));
    std::printf("  (the PNG bomb: %zu bytes)\n", png.size());
  });
  folder("unreadable_26_of_48", [&](const fs::path& f) {
    const std::string jpeg = encode(".jpg", noise(480, 640, 6));
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19) +
                            std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 16);
    const std::string psd = std::string("8BPS\x00\x01", 6) + std::string(6, '\0') +
                            std::string("\x00\x03\x00\x00\x00\x02\x00\x00\x00\x02\x00\x08\x00\x03", 14) +
                            std::string(26, '\0');
    const std::string bad[] = {"", "not an image, only text\n", jpeg.substr(0, 40), jpeg.substr(0, 2), gif, psd};
    for (int i = 0; i < 48; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "img_%02d.jpg", i);
      write_bytes(f / name, i < 26 ? bad[i % 6] : encode(".jpg", noise(480, 640, 10 + i)));
    }
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
