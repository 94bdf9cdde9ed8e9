#include "orvane_engine/training_utils/free_gpu.h"

#include <dlfcn.h>
#include <torch/cuda.h>

#include <exception>

namespace orvane::training_utils {

void _free_gpu() {
  try {
    if (!torch::cuda::is_available()) return;
    // The caching allocator lives in the CUDA build of the tensor library,
    // which this program may not link: look it up at run time.
    using EmptyCache = void (*)();
    if (auto fn = reinterpret_cast<EmptyCache>(dlsym(RTLD_DEFAULT, "_ZN3c104cuda20CUDACachingAllocator10emptyCacheEv"))) {
      fn();
    }
  } catch (const std::exception&) {
    // best effort: the next head simply starts with a fuller cache
  }
}

}  // namespace orvane::training_utils
