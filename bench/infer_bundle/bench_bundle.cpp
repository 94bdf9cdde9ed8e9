// Bundle throughput and memory: writes a signed bundle of about 300 MB from a
// run folder, loads and verifies it, and unpacks it. Each phase runs in its
// own child process so that its peak resident size is its own.
//
//   bench_bundle [total_mb=300] [work_dir=<temp>]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "common/output.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/model/layout.h"
#include "orvane_infer/signing/signing.h"

namespace fs = std::filesystem;
using namespace orvane;

namespace {

// What one forked phase cost. It is filled in by the parent after the child has ended, since
// nothing the child changes in its own memory comes back.
struct Phase {
  // Wall time from just before the fork until the child is reaped, or -1 if the child did not exit
  // with status 0.
  double seconds = 0;
  double peak_mb = 0;
};

// Runs `fn` in a child; returns its wall time and peak resident size.
Phase run_child(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      // An exception must not escape here, or the child would unwind into main's code and run the
      // later phases itself. Both ways out use _exit, which skips the exit handlers and stdio
      // buffers inherited from the parent.
      fn();
    } catch (const std::exception& e) {
      print_err(std::string("phase failed: ") + e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  // wait4 fills this with the usage of that one child, so an earlier, larger phase cannot raise a
  // later one's peak.
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Phase p;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in kilobytes.
  p.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) p.seconds = -1;
  return p;
}

void write_random(const fs::path& path, size_t bytes, uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  // 131,072 words of 8 bytes, so files are written in 1 MiB pieces and memory stays flat whatever
  // their size.
  std::vector<uint64_t> chunk(1 << 17);
  while (bytes > 0) {
    for (auto& w : chunk) w = rng();
    // The last piece is cut to fit: 60,000,000 bytes take 57 full chunks and then 231,168 bytes.
    size_t n = std::min(bytes, chunk.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[total_mb=300] [work_dir=<temp>]");
  args.at_most(2);
  const size_t total_mb = args.integer<size_t>(1, "total_mb", 300, 1, size_t{1} << 20);
  fs::path work;
  if (args.has(2)) {
    work = argv[2];
    fs::create_directories(work);
  } else {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "orvane_bench_bundle_XXXXXX").string();
    work = ::mkdtemp(tmpl.data());
  }
  const fs::path run = work / "run";
  const char* heads[][2] = {{"bbox", model::kBboxRel},
                            {"polygon", model::kPolygonSegRel},
                            {"keypoint", model::kKeypointSegRel},
                            {"polyline", model::kPolylineSegRel},
                            {"tag", model::kTagRel}};
  bundle::HeadResults results;
  // Multiplying first keeps small totals exact: 300 gives 60,000,000 bytes per head, and 1 gives
  // 200,000.
  const size_t per_head = total_mb * 1000000 / 5;
  uint64_t seed = 1;
  for (auto& h : heads) {
    write_random(run / h[1], per_head, seed++);
    results.emplace_back(h[0], (run / h[1]).string());
  }
  auto [priv, pub] = signing::generate_keypair((work / "keys" / "bench.key").string());
  const std::string bundle_path = (run / bundle::BUNDLE_NAME).string();

  // A child that does nothing shows the resident memory a fork starts with, the baseline for the
  // "above idle" column.
  Phase idle = run_child([] {});
  Phase write = run_child([&] {
    bundle::WriteOptions opt;
    opt.present_types = {"bbox", "polygon", "keypoint", "polyline", "tag"};
    opt.dataset_format = "cvat";
    opt.log_fn = [](const std::string&) {};
    opt.sign_key = signing::KeyArg::path(priv);
    bundle::write_bundle(run.string(), results, opt);
  });
  // Read only after the write phase, whose child leaves the bundle on disk for the parent and the
  // next two phases.
  const double size_mb = static_cast<double>(fs::file_size(bundle_path)) / 1e6;
  Phase load = run_child([&] { bundle::load_bundle(bundle_path, signing::KeyArg::path(pub)); });
  Phase unpack = run_child([&] { bundle::unpack_bundle(bundle_path, (work / "unpacked").string()); });

  char line[256];
  std::snprintf(line, sizeof line, "bundle size            : %.1f MB (%zu files)", size_mb, results.size());
  print_out(line);
  std::snprintf(line, sizeof line, "idle child peak RSS    : %.1f MB", idle.peak_mb);
  print_out(line);
  const std::pair<const char*, Phase*> rows[] = {
      {"write (signed)", &write}, {"load + verify (pinned)", &load}, {"load + unpack", &unpack}};
  for (auto& [name, p] : rows) {
    std::snprintf(line, sizeof line, "%-23s: %6.2f s  %7.1f MB/s  peak RSS %7.1f MB (%.2fx bundle; %.2fx above idle)",
                  name, p->seconds, size_mb / p->seconds, p->peak_mb, p->peak_mb / size_mb,
                  (p->peak_mb - idle.peak_mb) / size_mb);
    print_out(line);
  }
  // Only the temporary folder is deleted; a work_dir given by the caller keeps its files.
  if (argc <= 2) fs::remove_all(work);
  return 0;
}
