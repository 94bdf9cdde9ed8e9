// The BLAS library this process loaded, for the benchmarks' first line: the
// generic reference BLAS is an order of magnitude slower than an optimised
// one for every linear layer and GEMM-based convolution.
#pragma once

#include <ATen/ATen.h>

#include <fstream>
#include <string>

namespace bench_util {

inline std::string loaded_blas() {
  at::mm(at::ones({4, 4}), at::ones({4, 4}));  // makes sure the library is in use
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    // The generic BLAS interface library answers the BLAS calls; on Debian
    // it is an alternative that may point at OpenBLAS or the reference one.
    if (slash != std::string::npos && line.find("libblas.so", slash) != std::string::npos) {
      const std::string path = line.substr(slash);
      return path + (path.find("openblas") != std::string::npos ? " (OpenBLAS)" : " (WARNING: not OpenBLAS)");
    }
  }
  return "none mapped";
}

}  // namespace bench_util
