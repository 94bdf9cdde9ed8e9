// Bundles that ask for far more than their size: a view larger than its
// storage, zip members sharing one region (in a head's checkpoint, and in the
// payload's train_meta, read with a pinned key), detector descriptions of
// large networks over no weights, tag names past their classifier's rows.
// Each such (hostile) bundle is loaded as `orvane predict` loads it (the
// inference model on the CPU, no verification unless the row pins a key) next
// to an ordinary bundle of the same heads, and the time and the peak memory
// per MB of both are printed with their ratios to the ordinary bundle's, "x
// ordinary" (the aim is at most 3 for both: "ok", else "OVER 3x").
//
// Each row's loads run in a forked child whose address space may grow 4 GB
// past what it holds at the fork, each load bounded to 10 s by the clock, so
// that a bundle that asks for gigabytes or minutes is reported "over limit"
// (or "crashed", with its signal) instead of taking the machine. In the
// child, a first load measures the peak ("peak MB": the rise of resident
// memory over the load, the freed memory handed back first; VmHWM after a
// reset), then `runs` loads are timed and their median kept. A load refused
// with a typed error counts as done (the row says "refused" and the error's
// kind): refusing a hostile bundle at once is one way to pass.
//
//   tag       ordinary: the tag head (its network has one size, about 16 MB,
//             whatever the row's size); a tensor of 700,000,000 elements
//             with stride 0 over one stored element; 1,000 zip members whose
//             data all lie in one region; 2-row classifier under a names
//             list that fills the file
//   detector  ordinary: an n-scale detector whose width gives the row's
//             size; three 16,384-channel 1x1 convolutions, and 31
//             convolutions 256 -> 256 with 15x15 kernels, over no weights
//   signed    ordinary: the tag head signed, loaded with its pinned key;
//             1,000 zip members on one region inside the unsigned payload's
//             train_meta, loaded with a key
// The hostile checkpoints carry an optimizer state that brings them to the
// row's size (the names list and the shared region fill theirs).
//
//   bench_bundle_amplification [threads=1] [runs=3] [max_mb=10] [group=all]
//
// Sizes are about 1 MB and 10 MB (those up to max_mb). Files are written to a
// scratch folder (by a child, so that this process never starts torch's
// threads before it forks), removed at the end.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../bench_args.h"
#include "../bench_child_loads.h"
#include "../bench_memory.h"
#include "common/errors.h"
#include "common/output.h"
#include "common/value.h"
#include "detector/checkpoint.h"
#include "detector/description.h"
#include "detector/model.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/model/layout.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/signing/signing.h"
#include "weights/crc32.h"
#include "weights/weights_file.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

constexpr size_t kMB = 1000 * 1000;
constexpr long kAddressSpaceGb = 4;
constexpr int kLoadSeconds = 10;
// The signed rows' private key (any 32 bytes make one).
const std::string kPrivateKey(32, '\x07');

// ---- values and their files -------------------------------------------------------

std::string le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

Value float_tensor(std::vector<int64_t> shape, std::vector<int64_t> stride, size_t stored) {
  auto s = std::make_shared<Storage>();
  s->dtype = DType::Float32;
  s->bytes.assign(stored * 4, '\0');
  TensorValue t;
  t.storage = std::move(s);
  t.shape = std::move(shape);
  t.stride = std::move(stride);
  return Value(std::move(t));
}

// An optimizer state of about `bytes` bytes: what brings a checkpoint to the row's size.
Value optimizer_of(size_t bytes) {
  const auto n = static_cast<int64_t>(std::max<size_t>(bytes / 4, 1));
  Dict state;
  state.set("exp_avg", float_tensor({n}, {1}, static_cast<size_t>(n)));
  return Value(std::move(state));
}

Dict state_dict_of(const torch::nn::Module& m) {
  Dict sd;
  sd.ordered_dict = true;
  for (const auto& [k, t] : models::state_dict(m)) sd.set(Value(k), Value(weights::from_torch(t.contiguous())));
  return sd;
}

std::string names_json(size_t count) {
  std::string s = "[";
  char buf[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%s\"tag%07zu\"", i ? ", " : "", i);
    s += buf;
  }
  return s + "]";
}

// Names of about `bytes` bytes of JSON.
std::string names_json_of(size_t bytes) { return names_json(std::max<size_t>(bytes / 14, 2)); }

Dict payload_of(Dict files, const char* present) {
  Dict p;
  p.set("format", bundle::BUNDLE_FORMAT);
  p.set("dataset_format", "cvat");
  p.set("present_types", Value(List{{Value(present)}}));
  p.set("tasks", Value(Dict{}));
  p.set("files", Value(std::move(files)));
  return p;
}

std::string bundle_of(Dict files, const char* present) {
  return weights::save_bytes(Value(payload_of(std::move(files), present)));
}

Dict tag_files(std::string checkpoint, std::string names) {
  Dict files;
  files.set(model::kTagRel, Value(Bytes{std::move(checkpoint)}));
  files.set(model::kTagNamesRel, Value(Bytes{std::move(names)}));
  return files;
}

std::string ordinary_tag_checkpoint() {
  models::TagClassifier net(2, false);
  Dict ckpt;
  ckpt.set("model_state_dict", Value(state_dict_of(*net)));
  ckpt.set("input_size", Value(int64_t{224}));
  return weights::save_bytes(Value(std::move(ckpt)));
}

// ---- the pickle and zip of a file whose members share one region -------------------
// (the project's writer gives every storage its own bytes, so these are
// written here, opcode by opcode, as torch.save writes them)

std::string pickle_text(const std::string& s) { return "X" + le(s.size(), 4) + s; }

std::string pickle_int(int64_t v) {
  if (v >= -(int64_t{1} << 31) && v < (int64_t{1} << 31)) return "J" + le(static_cast<uint32_t>(v), 4);
  return std::string("\x8a\x08", 2) + le(static_cast<uint64_t>(v), 8);
}

// The tensors t0 ... t<members-1>, tensor i a float view of the whole of storage i.
std::string pickle_tensors(size_t members, int64_t numel) {
  std::string s = "}(";
  for (size_t i = 0; i < members; ++i) {
    s += pickle_text("t" + std::to_string(i));
    s += "ctorch._utils\n_rebuild_tensor_v2\n(";
    s += "(" + pickle_text("storage") + "ctorch\nFloatStorage\n" + pickle_text(std::to_string(i)) +
         pickle_text("cpu") + pickle_int(numel) + "tQ";
    s += pickle_int(0) + "(" + pickle_int(numel) + "t(" + pickle_int(1) + "t\x89" + "ccollections\nOrderedDict\n)R" +
         "tR";
  }
  return s + "u";
}

std::string central_entry(const std::string& name, uint32_t crc, uint64_t size, uint64_t offset) {
  return le(0x02014B50, 4) + le(20, 2) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(crc, 4) +
         le(size, 4) + le(size, 4) + le(name.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
         le(offset, 4) + name;
}

std::string local_header(const std::string& name, uint32_t crc, uint64_t size, uint64_t extra) {
  return le(0x04034B50, 4) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(crc, 4) + le(size, 4) +
         le(size, 4) + le(name.size(), 2) + le(extra, 2) + name;
}

// A torch-format archive of the pickle `data_pkl` whose storage records
// archive/data/0 ... all lie on one region of `region` bytes: each local
// header's extra field runs on over the headers after it to the shared bytes.
std::string shared_region_archive(const std::string& data_pkl, size_t members, size_t region) {
  std::vector<std::string> names;
  size_t headers_end = 0;
  for (size_t i = 0; i < members; ++i) {
    names.push_back("archive/data/" + std::to_string(i));
    headers_end += 30 + names.back().size();
  }
  const std::string data(region, '\x01');
  const uint32_t crc = weights::crc32_update(0, data.data(), data.size());
  std::string out, central;
  for (const std::string& n : names) {
    central += central_entry(n, crc, region, out.size());
    out += local_header(n, crc, region, headers_end - (out.size() + 30 + n.size()));
  }
  out += data;
  for (const auto& [name, body] : {std::pair<std::string, std::string>{"archive/data.pkl", data_pkl},
                                   std::pair<std::string, std::string>{"archive/version", "3\n"}}) {
    const uint32_t c = weights::crc32_update(0, body.data(), body.size());
    central += central_entry(name, c, body.size(), out.size());
    out += local_header(name, c, body.size(), 0) + body;
  }
  const size_t entries = names.size() + 2;
  return out + central + le(0x06054B50, 4) + le(0, 2) + le(0, 2) + le(entries, 2) + le(entries, 2) +
         le(central.size(), 4) + le(out.size(), 4) + le(0, 2);
}

constexpr size_t kSharedMembers = 1000;

// Region sizes that keep the 16-bit extra fields in range: the members'
// headers alone take some 44 kB.
size_t region_of(size_t bytes) { return std::max<size_t>(bytes, 64 * 1024) - 48 * 1024; }

std::string shared_region_checkpoint(size_t bytes) {
  const size_t region = region_of(bytes);
  const std::string pkl = std::string("\x80\x02", 2) + pickle_tensors(kSharedMembers, region / 4) + ".";
  return shared_region_archive(pkl, kSharedMembers, region);
}

std::string shared_region_train_meta(size_t bytes) {
  const size_t region = region_of(bytes);
  const std::string names = "[\"a\"]";
  std::string pkl = std::string("\x80\x02", 2) + "}(";
  pkl += pickle_text("format") + pickle_text(bundle::BUNDLE_FORMAT);
  pkl += pickle_text("dataset_format") + pickle_text("cvat");
  pkl += pickle_text("present_types") + "](" + pickle_text("tag") + "e";
  pkl += pickle_text("tasks") + "}";
  pkl += pickle_text("files") + "}(" + pickle_text(model::kTagNamesRel) + "B" + le(names.size(), 4) + names + "u";
  pkl += pickle_text("train_meta") + "}(" + pickle_text("tensors") + pickle_tensors(kSharedMembers, region / 4) + "u";
  pkl += "u.";
  return shared_region_archive(pkl, kSharedMembers, region);
}

// ---- the rows' bundles ---------------------------------------------------------------

std::string tag_ordinary(size_t) { return bundle_of(tag_files(ordinary_tag_checkpoint(), "[\"night\", \"rain\"]"), "tag"); }

std::string tag_view_past_storage(size_t bytes) {
  Dict sd;
  sd.set("head.4.weight", float_tensor({700000000}, {0}, 1));
  Dict ckpt;
  ckpt.set("model_state_dict", Value(std::move(sd)));
  ckpt.set("optimizer", optimizer_of(bytes));
  return bundle_of(tag_files(weights::save_bytes(Value(std::move(ckpt))), "[\"a\", \"b\"]"), "tag");
}

std::string tag_shared_region(size_t bytes) {
  return bundle_of(tag_files(shared_region_checkpoint(bytes), "[\"a\", \"b\"]"), "tag");
}

std::string tag_names_past_rows(size_t bytes) {
  Dict sd;
  sd.set("head.4.weight", float_tensor({2, 1280}, {1280, 1}, 2 * 1280));
  Dict ckpt;
  ckpt.set("model_state_dict", Value(std::move(sd)));
  return bundle_of(tag_files(weights::save_bytes(Value(std::move(ckpt))), names_json_of(bytes)), "tag");
}

Dict detector_files(std::string checkpoint) {
  Dict files;
  files.set(model::kBboxRel, Value(Bytes{std::move(checkpoint)}));
  return files;
}

// An n-scale detector of `width`, stored as training stores it (model and
// EMA, half precision).
std::string detector_checkpoint(double width) {
  Value desc = detector::load_description("yolov8n.yaml");
  Dict& scales = desc.as<Dict>().find("scales")->as<Dict>();
  scales.set("n", Value(List{{Value(0.33), Value(width), Value(int64_t{1024})}}));
  auto m = detector::build_model(desc, int64_t{2});
  m->names[0] = "car";
  m->names[1] = "person";
  Dict args;
  args.set("imgsz", Value(int64_t{640}));
  args.set("task", "detect");
  detector::CheckpointParts parts;
  parts.epoch = 1;
  parts.model = m.get();
  parts.ema = m.get();
  parts.train_args = args;
  return weights::save_bytes(detector::make_checkpoint(parts));
}

// The width whose ordinary detector bundle is nearest `bytes`.
std::string detector_ordinary(size_t bytes) {
  std::string best;
  for (double width : {0.0625, 0.09, 0.125, 0.16, 0.2, 0.22, 0.25}) {
    std::string b = bundle_of(detector_files(detector_checkpoint(width)), "bbox");
    const auto off = [&](const std::string& x) { return std::abs(static_cast<double>(x.size()) - bytes); };
    if (best.empty() || off(b) < off(best)) best = std::move(b);
  }
  return best;
}

// A detector whose description asks for `layers` over no weights.
std::string detector_over_no_weights(const List& layers, size_t bytes) {
  Dict desc;
  desc.set("nc", Value(int64_t{1}));
  desc.set("depth_multiple", Value(1.0));
  desc.set("width_multiple", Value(1.0));
  desc.set("backbone", Value(layers));
  desc.set("head", Value(List{{Value(List{{Value(List{{Value(int64_t{-1})}}), Value(int64_t{1}), Value("Detect"),
                                           Value(List{{Value("nc")}})}})}}));
  Dict record;
  record.set("class", "DetectionModel");
  record.set("yaml", Value(std::move(desc)));
  record.set("names", Value(Dict{}));
  record.set("state_dict", Value(Dict{}));
  Dict args;
  args.set("imgsz", Value(int64_t{64}));
  args.set("task", "detect");
  Dict ckpt;
  ckpt.set("model", Value(std::move(record)));
  ckpt.set("ema", Value());
  ckpt.set("optimizer", optimizer_of(bytes));
  ckpt.set("train_args", Value(std::move(args)));
  return bundle_of(detector_files(weights::save_bytes(Value(std::move(ckpt)))), "bbox");
}

List convolutions(int64_t count, int64_t channels, int64_t kernel) {
  List layers;
  for (int64_t i = 0; i < count; ++i)
    layers.items.push_back(Value(List{{Value(int64_t{-1}), Value(int64_t{1}), Value("Conv"),
                                       Value(List{{Value(channels), Value(kernel), Value(int64_t{1})}})}}));
  return layers;
}

std::string detector_wide(size_t bytes) { return detector_over_no_weights(convolutions(3, 16384, 1), bytes); }
std::string detector_large_kernels(size_t bytes) { return detector_over_no_weights(convolutions(31, 256, 15), bytes); }

std::string signed_ordinary(size_t) {
  Dict payload = payload_of(tag_files(ordinary_tag_checkpoint(), "[\"night\", \"rain\"]"), "tag");
  Dict block = signing::sign_payload(payload, signing::KeyArg::bytes(kPrivateKey));
  payload.set("signature", Value(std::move(block)));
  return weights::save_bytes(Value(std::move(payload)));
}

std::string signed_train_meta(size_t bytes) { return shared_region_train_meta(bytes); }

// ---- a load in a child ---------------------------------------------------------------

struct Shape {
  const char* group;
  bool ordinary;
  const char* name;
  bool pinned;  // loaded with the signer's public key
  std::function<std::string(size_t)> make;
};

// What a row's child reported.
using bench::Outcome;

std::string public_key() {
  Dict payload = payload_of(Dict{}, "tag");
  const Dict block = signing::sign_payload(payload, signing::KeyArg::bytes(kPrivateKey));
  return block.find("public_key")->as<Bytes>().data;
}

// The child: a measured load, then `runs` timed ones, each reported on `fd`
// as a line ("peak <kB> <ms>", "ms <ms>", "refused <kind>", "memory").
[[noreturn]] void load_in_child(int fd, const std::string& path, bool pinned, int threads, int runs) {
  struct rlimit as {};
  as.rlim_cur = as.rlim_max =
      static_cast<rlim_t>(std::max(0L, bench::status_kb("VmSize:"))) * 1024 + (rlim_t{kAddressSpaceGb} << 30);
  ::setrlimit(RLIMIT_AS, &as);
  at::set_num_threads(threads);
  auto say = [&](const std::string& line) {
    const std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) < 0) _exit(2);
  };
  model::ModelOptions o;
  o.device = "cpu";
  if (pinned) o.verify_key = signing::KeyArg::bytes(public_key());
  bool refused = false;
  auto load = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      model::OrvaneModel m(path, o);
    } catch (const Error& e) {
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

Outcome run_row(const std::string& path, bool pinned, int threads, int runs) {
  return bench::loads_in_child(
      "bench_bundle_amplification", [&](int fd) { load_in_child(fd, path, pinned, threads, runs); }, runs,
      kLoadSeconds, kAddressSpaceGb);
}

// Writes every row's bundle of about `bytes` into `dir` (named by the row's
// index) in a child: torch's threads start there, never in this process.
void write_bundles(const std::vector<Shape>& shapes, const std::string& only, size_t bytes, const fs::path& dir) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    at::set_num_threads(1);
    try {
      for (size_t k = 0; k < shapes.size(); ++k) {
        if (only != "all" && only != shapes[k].group) continue;
        const std::string b = shapes[k].make(bytes);
        std::ofstream f(dir / (std::to_string(k) + ".pt"), std::ios::binary);
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
      }
    } catch (const std::exception& e) {
      print_err(std::string("bench_bundle_amplification: writing the bundles failed: ") + e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=1] [runs=3] [max_mb=10] [group=all]");
  args.at_most(4);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int runs = args.integer(2, "runs", 3, 1, 100);
  const int max_mb = args.integer(3, "max_mb", 10, 1, 1000);
  const std::string only = args.text(4, "all");
  bench::keep_freed_memory();

  const std::vector<Shape> shapes = {
      {"tag", true, "the tag head", false, tag_ordinary},
      {"tag", false, "a 700M-element view with stride 0", false, tag_view_past_storage},
      {"tag", false, "1,000 zip members on one region", false, tag_shared_region},
      {"tag", false, "names past the classifier's 2 rows", false, tag_names_past_rows},
      {"detector", true, "an n-scale detector", false, detector_ordinary},
      {"detector", false, "three 16,384-channel 1x1 convolutions", false, detector_wide},
      {"detector", false, "31 convolutions 256->256, 15x15 kernels", false, detector_large_kernels},
      {"signed", true, "the tag head, signed, with its key", true, signed_ordinary},
      {"signed", false, "shared region in train_meta, with a key", true, signed_train_meta},
  };
  if (only != "all" && std::none_of(shapes.begin(), shapes.end(), [&](const Shape& s) { return only == s.group; }))
    args.fail("group: invalid value '" + only + "' (expected all, tag, detector or signed)");

  const fs::path dir = fs::temp_directory_path() / ("bench_bundle_amplification_" + std::to_string(::getpid()));
  char line[512];
  std::snprintf(line, sizeof line,
                "%s: %d thread(s), median of %d run(s) after a measured load, each row in a child of %ld GB more "
                "address space, %d s a load\n%-8s %-42s %6s %8s %7s %8s %8s %7s %7s  %s",
                args.program().c_str(), threads, runs, kAddressSpaceGb, kLoadSeconds, "heads", "bundle", "MB", "ms",
                "ms/MB", "peak MB", "peak/MB", "x time", "x peak", "verdict");
  print_out(line);
  for (int mb : {1, 10}) {
    if (mb > max_mb) continue;
    fs::create_directories(dir);
    write_bundles(shapes, only, static_cast<size_t>(mb) * kMB, dir);
    const Outcome* ordinary = nullptr;
    std::vector<Outcome> done;
    done.reserve(shapes.size());
    for (size_t k = 0; k < shapes.size(); ++k) {
      const Shape& shape = shapes[k];
      if (only != "all" && only != shape.group) continue;
      const std::string path = (dir / (std::to_string(k) + ".pt")).string();
      Outcome out = run_row(path, shape.pinned, threads, runs);
      out.size_mb = static_cast<double>(fs::file_size(path)) / kMB;
      done.push_back(std::move(out));
      const Outcome& o = done.back();
      if (shape.ordinary) ordinary = o.over.empty() && o.refused.empty() ? &o : nullptr;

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
          verdict = o.refused.empty() ? "(the yardstick)" : "(the yardstick was refused)";
        } else if (!ordinary) {
          verdict = "(no yardstick: the ordinary bundle did not load)";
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
      print_out(line);
      fs::remove(path);
    }
  }
  fs::remove_all(dir);
  return 0;
}
