// The polyline harness (../polyline_harness_main.h) on the earlier decoder
// that harness_polylines.sh compiles from the history (baseline_decoder.cpp).
// The script builds this program; CMake does not (it needs the history).
#include <string>

#include "../polyline_harness_main.h"
#include "baseline_decoder.h"

int main(int argc, char** argv) {
  return polyline_harness::run(argc, argv, polyline_baseline::decode_points,
                               std::string("the decoder of ") + polyline_baseline::revision());
}
