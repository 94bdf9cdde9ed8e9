/*
 * Finds backbone weights in local cache folders and copies them into a module. The directory
 * functions turn environment variables into cache roots, the finders search those in a fixed order
 * of preference and return the first hit or nothing, read_weight_file turns a file into a flat
 * StateDict, and load_pretrained applies it. A missing file, or one that matches no tensor, ends
 * in a log line and a count of 0.
 */
#include "orvane_infer/models/pretrained.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "weights/weights_file.h"

namespace orvane::models {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string cache_home() {
  std::string xdg = env("XDG_CACHE_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = env("HOME");
  return (fs::path(home.empty() ? "." : home) / ".cache").string();
}

// is_regular_file follows symlinks, which the hub cache uses for snapshot files, and the
// error_code form turns a failed lookup into false.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Files in `dir` whose name starts with one of `prefixes` (tried in order)
// and ends with ".pth"; within one prefix in name order.
std::optional<std::string> first_with_prefix(const fs::path& dir,
                                             const std::vector<std::string>& prefixes) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (is_file(e.path())) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Prefixes form the outer loop, so an earlier prefix beats an alphabetically earlier file name.
  for (const auto& pre : prefixes) {
    for (const auto& n : names) {
      // The size test comes before compare so that n.size() - 4 cannot wrap around.
      if (n.rfind(pre, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".pth") == 0) {
        return (dir / n).string();
      }
    }
  }
  return std::nullopt;
}

// A Hugging Face hub repo folder: the snapshot named by refs/main first, then
// the others in name order; model.safetensors before pytorch_model.bin.
std::optional<std::string> weights_in_hf_repo(const fs::path& repo) {
  std::error_code ec;
  if (!fs::is_directory(repo / "snapshots", ec)) return std::nullopt;
  std::vector<fs::path> snaps;
  std::ifstream ref(repo / "refs" / "main");
  std::string main_rev;
  // The revision is joined as one folder name below snapshots, so text with a slash, "." or ".."
  // is passed over.
  if (ref && std::getline(ref, main_rev) && !main_rev.empty() &&
      main_rev.find('/') == std::string::npos && main_rev != "." && main_rev != "..") {
    snaps.push_back(repo / "snapshots" / main_rev);
  }
  std::vector<fs::path> others;
  for (const auto& e : fs::directory_iterator(repo / "snapshots", ec)) others.push_back(e.path());
  std::sort(others.begin(), others.end());
  snaps.insert(snaps.end(), others.begin(), others.end());
  // Both file names are tried in one snapshot before the next, so a pytorch_model.bin in the main
  // snapshot wins over a model.safetensors elsewhere.
  for (const auto& s : snaps) {
    for (const char* f : {"model.safetensors", "pytorch_model.bin"}) {
      if (is_file(s / f)) return (s / f).string();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string torch_hub_checkpoint_dir() {
  std::string th = env("TORCH_HOME");
  fs::path root = th.empty() ? fs::path(cache_home()) / "torch" : fs::path(th);
  return (root / "hub" / "checkpoints").string();
}

std::string hf_hub_cache_dir() {
  // These two name the hub folder itself, while HF_HOME names its parent: HF_HUB_CACHE=/data gives
  // /data, HF_HOME=/data gives /data/hub.
  for (const char* v : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"}) {
    std::string d = env(v);
    if (!d.empty()) return d;
  }
  std::string hf_home = env("HF_HOME");
  fs::path root = hf_home.empty() ? fs::path(cache_home()) / "huggingface" : fs::path(hf_home);
  return (root / "hub").string();
}

std::optional<std::string> find_hrnet_weights(const std::string& name) {
  // Hugging Face hub: the default tag first, then the other tags.
  const fs::path hub = hf_hub_cache_dir();
  const std::string repo_prefix = "models--timm--" + name;
  std::vector<fs::path> repos = {hub / (repo_prefix + ".ms_aug_in1k"),
                                 hub / (repo_prefix + ".ms_in1k"), hub / repo_prefix};
  std::error_code ec;
  if (fs::is_directory(hub, ec)) {
    std::vector<fs::path> tagged;
    for (const auto& e : fs::directory_iterator(hub, ec)) {
      const std::string n = e.path().filename().string();
      // The added dot ends the model name, so a search for hrnet_w18 does not pick up a folder for
      // hrnet_w18_small.
      if (n.rfind(repo_prefix + ".", 0) == 0) tagged.push_back(e.path());
    }
    std::sort(tagged.begin(), tagged.end());
    repos.insert(repos.end(), tagged.begin(), tagged.end());
  }
  for (const auto& r : repos) {
    if (auto f = weights_in_hf_repo(r)) return f;
  }
  // Torch hub checkpoints under the older release file names.
  const std::string width = name.rfind("hrnet_", 0) == 0 ? name.substr(6) : name;
  // For hrnet_w18 the prefixes are "hrnetv2_w18-" and then "hrnet_w18-".
  return first_with_prefix(torch_hub_checkpoint_dir(), {"hrnetv2_" + width + "-", name + "-"});
}

std::optional<std::string> find_efficientnet_b0_weights() {
  // The second prefix also covers the first; listing the full one separately puts that file ahead
  // of others that sort earlier.
  return first_with_prefix(torch_hub_checkpoint_dir(),
                           {"efficientnet_b0_rwightman-7f5810bc", "efficientnet_b0_rwightman-",
                            "efficientnet_b0-"});
}

StateDict read_weight_file(const std::string& path) {
  Dict dict;
  if (weights::is_torch_zip(path)) {
    Value v = weights::load(path);
    if (!v.is<Dict>()) return {};
    for (const char* wrap : {"state_dict", "model"}) {
      const Value* inner = v.as<Dict>().find(std::string_view(wrap));
      if (inner && inner->is<Dict>()) {
        // inner points into v, so the mapping is copied out before v is overwritten. The break
        // limits unwrapping to one level.
        Value copy = *inner;
        v = std::move(copy);
        break;
      }
    }
    dict = std::move(v.as<Dict>());
  } else {
    dict = weights::load_safetensors(path);
  }
  StateDict out;
  for (const auto& [k, t] : dict.items) {
    if (k.is<std::string>() && t.is<TensorValue>()) {
      out.emplace_back(k.as<std::string>(), weights::to_torch(t.as<TensorValue>()));
    }
  }
  return out;
}

size_t load_pretrained(torch::nn::Module& module, const std::string& what,
                       const std::optional<std::string>& path, const LogFn& log) {
  if (!path) {
    log_line(log, "  pretrained weights for " + what + " not found in " +
                      torch_hub_checkpoint_dir() +
                      (what.rfind("hrnet", 0) == 0 ? " or " + hf_hub_cache_dir() : std::string()) +
                      " (never downloaded); starting from random initialisation");
    return 0;
  }
  const LoadReport r = load_state_dict(module, read_weight_file(*path), /*strict=*/false);
  const size_t own = state_dict(module).size();
  // Counted from the module's side: 100 own tensors with 3 missing and 2 mismatched give 95, and
  // extra keys in the file do not matter. A partial match is returned without a log line here.
  const size_t loaded = own - r.missing_keys.size() - r.mismatched_keys.size();
  if (loaded == 0) {
    log_line(log, "  pretrained weights in " + *path + " match no tensor of " + what +
                      "; starting from random initialisation");
  }
  return loaded;
}

}  // namespace orvane::models
