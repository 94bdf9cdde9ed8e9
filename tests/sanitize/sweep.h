// The sweep's scenes: one random input of a family (a probability map, a
// skeleton and its mask, or a list of chains) and the decoder calls made on
// it. A scene is made from the run's seed and its index alone, so any scene
// can be made again on its own to reproduce a case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sweep {

// A deterministic random source: the same numbers for the same seed on any
// platform (the standard distributions are not portable; these are).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi], both included.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }
  // Uniform in [lo, hi).
  double real(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1p-53; }
  bool chance(double p) { return real(0.0, 1.0) < p; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[next() % items.size()];
  }

 private:
  uint64_t state_;
};

// One decoder call. `run` returns the result as canonical text, one line
// per item (or throws: the exception is the outcome then).
struct Call {
  std::string entry;  // the entry point, e.g. "decode_polylines"
  std::string args;   // what it is called with, for the report
  std::function<std::string()> run;
  // The call of the same scene whose outcome this one must equal (a view
  // and its copy), or -1.
  int same_as = -1;
};

struct Scene {
  int index = 0;
  std::string family;  // with "+view" when inputs are views of larger buffers
  std::string shape;   // rows x cols of the input ("chains" for chain lists)
  std::vector<Call> calls;
};

// The families, by name, in the order their share of the scenes is listed.
const std::vector<std::string>& family_names();

// Scene `index` of the run seeded `seed`. Scenes come in pairs (2k, 2k + 1)
// of one family whose inputs have transposed shapes or the same padded area
// ((rows + 2) x (cols + 2)), with different contents: decoded one after the
// other, buffers kept from the first must not change the second's result.
// Calls the decoders for derived inputs (skeletons, strokes): make it on a
// fresh thread.
Scene make_scene(uint64_t seed, int index);

// The family of scene `index`, without making it.
std::string scene_family(uint64_t seed, int index);

}  // namespace sweep
