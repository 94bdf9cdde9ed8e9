// Loads a generated CVAT XML of 20 000 images / 200 000 annotations through
// load_dataset and prints the time and the peak resident memory of the load.
//
//   bench_load_cvat            generate the file, then measure a fresh process
//   bench_load_cvat FILE.xml   measure loading FILE.xml
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../bench_args.h"
#include "common/output.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/split_annotations.h"

namespace {

// At ten annotations per image this gives the 200000 of the full set.
constexpr int kImages = 20000;
constexpr int kPerImage = 10;  // 4 boxes, 2 polygons, 1 polyline, 2 point groups, 1 tag

// Builds the whole document in memory from the loop indices alone, so every run writes the same
// text. The annotations use nine labels, cls_0 to cls_3, poly_0, poly_1, lane, joint and daytime,
// and none of them is the "car" declared in the meta block.
std::string generate() {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<annotations>\n  <version>1.1</version>\n";
  s += "  <meta><task><labels><label><name>car</name></label></labels></task></meta>\n";
  char buf[512];
  for (int i = 0; i < kImages; ++i) {
    std::snprintf(buf, sizeof buf, "  <image id=\"%d\" name=\"batch_%02d/img_%06d.jpg\" width=\"1920\" height=\"1080\">\n",
                  i, i % 50, i);
    s += buf;
    for (int b = 0; b < 4; ++b) {
      // The modulo keeps boxes within the image: x is at most 1699, so the right edge ends by
      // 1819.5 and the bottom by 929.75. For i = 1 and b = 2, x is 269 and the box runs from 269,
      // 134.5 to 389.5, 214.75.
      double x = (i * 7 + b * 131) % 1700;
      std::snprintf(buf, sizeof buf,
                    "    <box label=\"cls_%d\" source=\"manual\" occluded=\"0\" xtl=\"%.2f\" ytl=\"%.2f\" xbr=\"%.2f\" "
                    "ybr=\"%.2f\" z_order=\"0\">\n      <attribute name=\"q\">x</attribute>\n    </box>\n",
                    b, x, x / 2, x + 120.5, x / 2 + 80.25);
      s += buf;
    }
    for (int p = 0; p < 2; ++p) {
      // The fractions are fixed text in the format and only the whole parts vary, so the first
      // point for i = 0 and p = 1 is 0.10,10.20.
      std::snprintf(buf, sizeof buf,
                    "    <polygon label=\"poly_%d\" occluded=\"0\" points=\"%d.10,%d.20;%d.30,%d.40;%d.50,%d.60;%d.70,%d.80;"
                    "%d.90,%d.00;%d.15,%d.25\" z_order=\"0\"/>\n",
                    p, i % 900, p * 10, i % 900 + 40, p * 10 + 5, i % 900 + 60, p * 10 + 50, i % 900 + 30,
                    p * 10 + 90, i % 900 + 5, p * 10 + 60, i % 900 + 1, p * 10 + 20);
      s += buf;
    }
    s += "    <polyline label=\"lane\" points=\"0.5,1000.5;200.25,800.75;400,600;600.125,400.5\"/>\n";
    s += "    <points label=\"joint\" points=\"10.5,20.5\"/>\n";
    s += "    <points label=\"joint\" points=\"30.5,40.5\"/>\n";
    s += "    <tag label=\"daytime\"/>\n";
    s += "  </image>\n";
  }
  s += "</annotations>\n";
  return s;
}

// Only load_dataset lies between the clock readings. Counting comes afterwards, though its memory
// can still enter the peak, which is read last and covers the whole process.
int measure(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  auto ds = orvane::data::load_dataset(path, "", "", {});
  auto t1 = std::chrono::steady_clock::now();
  auto counts = orvane::data::count_annotation_types(ds.images);
  int64_t total = 0;
  // Sums the counts over all annotation types into the one total that is printed.
  for (const auto& [t, n] : counts.counts) total += n;
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  char line[256];
  std::snprintf(line, sizeof line,
                "load_dataset (CVAT XML, detected): %zu images, %lld annotations, %zu labels: %.3f s, peak RSS %.1f MiB",
                ds.images.size(), static_cast<long long>(total), ds.labels.size(),
                std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss / 1024.0);
  orvane::print_out(line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[FILE.xml]");
  args.at_most(1);
  // The child started below also takes this branch, because it is given the generated file as its
  // argument.
  if (args.has(1)) return measure(argv[1]);
  std::string path = (std::filesystem::temp_directory_path() / ("bench_cvat_" + std::to_string(getpid()) + ".xml")).string();
  {
    // The inner block frees the large string before the fork, so the child does not begin with a
    // copy of it. The file stream is a temporary, closed at the end of its own statement, so the
    // file is complete by then.
    std::string text = generate();
    std::ofstream(path, std::ios::binary) << text;
    char line[128];
    std::snprintf(line, sizeof line, "generated %s (%.1f MiB)", path.c_str(), text.size() / 1048576.0);
    orvane::print_out(line);
  }
  // Measure in a fresh process so that generating the file does not count.
  pid_t pid = fork();
  if (pid == 0) {
    // /proc/self/exe is the running binary on Linux, so this works wherever the program was
    // started from. argv[0] only supplies the name, and the path becomes argv[1].
    execl("/proc/self/exe", argv[0], path.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without flushing output buffers copied from the
    // parent, which could print their text twice, and 127 becomes the parent's exit code.
    _exit(127);
  }
  int status = 0;
  // The wait must come before the removal, since the child is still reading the file.
  waitpid(pid, &status, 0);
  std::filesystem::remove(path);
  // Passes on the child's own exit code, or 1 when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
