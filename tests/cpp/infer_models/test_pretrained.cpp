// Pretrained weights come from the local caches only: a torch-format file in
// the torch hub checkpoint folder, or a safetensors / torch file in the
// Hugging Face hub cache, loaded onto the matching keys.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane_infer/models/models.h"
#include "orvane_infer/models/pretrained.h"
#include "weights/weights_file.h"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::models;

namespace {

// Points every cache variable at a fresh folder for the test, restoring the
// environment afterwards.
class CacheEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs at the same time apart; a folder left by an earlier run
    // under the same name is cleared first.
    root = fs::temp_directory_path() /
           ("orvane_models_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    for (const char* v : {"TORCH_HOME", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME",
                          "XDG_CACHE_HOME", "HOME"}) {
      const char* old = std::getenv(v);
      // An unset variable is stored as nullopt, distinct from one set to an empty string, so that
      // TearDown can restore either state.
      saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(v);
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("TORCH_HOME", (root / "torch").c_str(), 1);
    ::setenv("HF_HUB_CACHE", (root / "hf").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    fs::remove_all(root);
  }
  // The returned function writes into this fixture's lines, so it must not be called after the
  // fixture is gone. The networks in the tests are locals of the test body and end before it.
  LogFn collector() {
    return [this](const std::string& s) { lines.push_back(s); };
  }

  fs::path root;
  std::map<std::string, std::optional<std::string>> saved;
  std::vector<std::string> lines;
};

// Creates the parent folders too, so a test can name a path deep inside a cache that does not
// exist yet.
void save_torch(const std::vector<std::pair<std::string, at::Tensor>>& items, const fs::path& p) {
  fs::create_directories(p.parent_path());
  Dict d;
  d.ordered_dict = true;
  for (const auto& [k, t] : items) d.set(Value(k), Value(weights::from_torch(t)));
  weights::save(Value(std::move(d)), p.string());
}

// A minimal safetensors writer (float32 only): u64 header length, JSON
// header, raw little-endian data.
void save_safetensors(const std::vector<std::pair<std::string, at::Tensor>>& items,
                      const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::string header = "{", data;
  for (size_t i = 0; i < items.size(); ++i) {
    // The bytes are copied raw below, so the values must first be float32 and lie in row-major
    // order without gaps.
    const at::Tensor t = items[i].second.to(at::kFloat).contiguous();
    // Offsets count from the start of the data section, not of the file. A 64x3x3x3 tensor takes
    // 1728 * 4 = 6912 bytes, so it spans [0,6912] and the next one begins at 6912.
    const size_t begin = data.size();
    data.append(static_cast<const char*>(t.data_ptr()), t.numel() * sizeof(float));
    std::string shape;
    for (int64_t d = 0; d < t.dim(); ++d) shape += (d ? "," : "") + std::to_string(t.size(d));
    header += (i ? "," : "") + std::string("\"") + items[i].first + "\":{\"dtype\":\"F32\",\"shape\":[" +
              shape + "],\"data_offsets\":[" + std::to_string(begin) + "," +
              std::to_string(data.size()) + "]}";
  }
  // The spaces added after the brace bring the header to a multiple of eight. They count towards
  // the length written below, and JSON allows them.
  header += "}";
  while (header.size() % 8) header += ' ';
  std::ofstream out(p, std::ios::binary);
  const uint64_t n = header.size();
  // Lowest byte first, whatever the host's byte order: a length of 264 is written as 8, 1 and six
  // zero bytes.
  for (int b = 0; b < 8; ++b) out.put(static_cast<char>((n >> (8 * b)) & 0xff));
  out << header << data;
}

bool all_equal(const at::Tensor& t, double v) { return at::all(t == v).item<bool>(); }

TEST_F(CacheEnv, NothingCachedMeansRandomInitAndOneLogLine) {
  TagClassifier tag(2, true, collector());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("efficientnet_b0"), std::string::npos);
  EXPECT_NE(lines[0].find("random initialisation"), std::string::npos);
  EXPECT_NE(lines[0].find((root / "torch" / "hub" / "checkpoints").string()), std::string::npos);

  // Emptied so that the second network's line is counted on its own.
  lines.clear();
  HRNetSegModel seg("hrnet_w18", 1, true, collector());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("hrnet_w18"), std::string::npos);
  EXPECT_NE(lines[0].find((root / "hf").string()), std::string::npos);

  // Same keys and shapes as a network built without asking for weights.
  const auto a = state_dict(*tag), b = state_dict(*TagClassifier(2, false));
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_EQ(a[i].second.sizes(), b[i].second.sizes());
  }
}

TEST_F(CacheEnv, TorchHubCheckpointLoadsOntoTheTrunk) {
  // A partial file: its keys lack the network's backbone prefix, and the two classifier entries
  // have no place in the trunk. Neither these nor the many absent tensors may stop the load or
  // cause a log line.
  save_torch({{"features.0.0.weight", at::full({32, 3, 3, 3}, 0.5)},
              {"features.0.1.running_var", at::full({32}, 2.0)},
              {"features.8.1.num_batches_tracked", at::full({}, 7, at::kLong)},
              {"classifier.1.weight", at::zeros({10, 1280})},
              {"classifier.1.bias", at::zeros({10})}},
             root / "torch" / "hub" / "checkpoints" / "efficientnet_b0_rwightman-7f5810bc.pth");
  TagClassifier tag(3, true, collector());
  EXPECT_TRUE(lines.empty());
  const auto sd = state_dict(*tag);
  std::map<std::string, at::Tensor> by_key(sd.begin(), sd.end());
  EXPECT_TRUE(all_equal(by_key.at("backbone.features.0.0.weight"), 0.5));
  EXPECT_TRUE(all_equal(by_key.at("backbone.features.0.1.running_var"), 2.0));
  EXPECT_EQ(by_key.at("backbone.features.8.1.num_batches_tracked").item<int64_t>(), 7);
  // This weight is not in the file, so it keeps its random initial values.
  EXPECT_FALSE(all_equal(by_key.at("backbone.features.8.0.weight"), 0.0));  // untouched
  // The head follows the requested three tags, not the ten outputs of the file's classifier.
  EXPECT_EQ(by_key.at("head.4.weight").size(0), 3);
}

TEST_F(CacheEnv, HuggingFaceSafetensorsLoadOntoTheEncoder) {
  const fs::path repo = root / "hf" / "models--timm--hrnet_w18.ms_aug_in1k";
  // A stale snapshot sorts first; refs/main names the one to use.
  save_safetensors({{"conv1.weight", at::full({64, 3, 3, 3}, -1.0)}},
                   repo / "snapshots" / "000old" / "model.safetensors");
  // One usable tensor beside one of the wrong shape and one unknown key: the good one must still
  // load, without a log line.
  save_safetensors({{"conv1.weight", at::full({64, 3, 3, 3}, 0.25)},
                    {"incre_modules.0.0.conv1.weight", at::zeros({5, 5, 1, 1})},  // wrong shape
                    {"classifier.weight", at::zeros({1000, 2048})}},             // not ours
                   repo / "snapshots" / "abc123" / "model.safetensors");
  fs::create_directories(repo / "refs");
  // The temporary stream closes at the end of the statement, so the name is on disk before the
  // lookup reads it.
  std::ofstream(repo / "refs" / "main") << "abc123";
  ASSERT_EQ(find_hrnet_weights("hrnet_w18"),
            (repo / "snapshots" / "abc123" / "model.safetensors").string());

  HRNetSegModel seg("hrnet_w18", 2, true, collector());
  EXPECT_TRUE(lines.empty());
  // 0.25 comes from the snapshot named by the ref; the stale one would have given -1.
  EXPECT_TRUE(all_equal(seg->encoder->conv1->weight, 0.25));
  // Other widths never pick up these weights.
  EXPECT_FALSE(find_hrnet_weights("hrnet_w32").has_value());
}

TEST_F(CacheEnv, OlderHrnetReleaseFileInTheTorchHubFolder) {
  save_torch({{"conv2.weight", at::full({64, 64, 3, 3}, 0.125)}},
             root / "torch" / "hub" / "checkpoints" / "hrnetv2_w18-8cb57bb9.pth");
  // A near match in the same folder, sharing the start of its name. The fill value 9 would show if
  // it were chosen.
  save_torch({{"conv2.weight", at::full({64, 64, 3, 3}, 9.0)}},
             root / "torch" / "hub" / "checkpoints" / "hrnetv2_w18_small-aaaa.pth");
  HRNetSegModel seg("hrnet_w18", 1, true, collector());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(all_equal(seg->encoder->conv2->weight, 0.125));
}

TEST_F(CacheEnv, AFileMatchingNothingIsSaidOnce) {
  save_torch({{"something.else", at::zeros({2})}},
             root / "torch" / "hub" / "checkpoints" / "efficientnet_b0_rwightman-7f5810bc.pth");
  TagClassifier tag(1, true, collector());
  // A file that is found but fits nowhere gets a message of its own, unlike the one for an empty
  // cache.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("match no tensor"), std::string::npos);
}

TEST_F(CacheEnv, DefaultCacheFoldersFollowTheToolingsRules) {
  ::unsetenv("TORCH_HOME");
  ::unsetenv("HF_HUB_CACHE");
  // With the specific variables gone and XDG_CACHE_HOME cleared by SetUp, both folders fall back
  // to .cache under HOME.
  EXPECT_EQ(torch_hub_checkpoint_dir(), (root / "home" / ".cache" / "torch" / "hub" / "checkpoints").string());
  EXPECT_EQ(hf_hub_cache_dir(), (root / "home" / ".cache" / "huggingface" / "hub").string());
  ::setenv("XDG_CACHE_HOME", (root / "xdg").c_str(), 1);
  EXPECT_EQ(torch_hub_checkpoint_dir(), (root / "xdg" / "torch" / "hub" / "checkpoints").string());
  ::setenv("HF_HOME", (root / "hfhome").c_str(), 1);
  // XDG_CACHE_HOME is still set at this point, so this also shows that HF_HOME takes precedence
  // over it.
  EXPECT_EQ(hf_hub_cache_dir(), (root / "hfhome" / "hub").string());
}

}  // namespace
