// Writes a tiny run folder and its bundle for the Python tests:
//   make_infer_fixture <folder> [--fixed] [--seed N] [--sign <private key>] [--only a,b,...]
//                      [--nan key,key,...]
// Heads: bbox, polygon_seg, polygon_yolo, keypoint, polyline, tag. --nan sets
// the detector parameters whose keys contain one of the texts to NaN ("all":
// every one).
#include <ATen/Parallel.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "fixture.h"

int main(int argc, char** argv) {
  at::set_num_threads(1);
  if (argc < 2) {
    std::cerr << "usage: make_infer_fixture <folder> [--fixed] [--seed N] [--sign KEY] [--only heads]\n";
    return 2;
  }
  infer_fixture::RunSpec spec;
  std::string sign;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fixed") spec.fixed = true;
    else if (a == "--seed" && i + 1 < argc) spec.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--sign" && i + 1 < argc) sign = argv[++i];
    else if (a == "--nan" && i + 1 < argc) {
      std::stringstream ss(argv[++i]);
      std::string key;
      while (std::getline(ss, key, ',')) spec.detector_nan.push_back(key == "all" ? "" : key);
    }
    else if (a == "--only" && i + 1 < argc) {
      spec.bbox = spec.polygon_seg = spec.polygon_yolo = spec.keypoint = spec.polyline = spec.tag = false;
      std::stringstream ss(argv[++i]);
      std::string h;
      while (std::getline(ss, h, ',')) {
        if (h == "bbox") spec.bbox = true;
        else if (h == "polygon_seg") spec.polygon_seg = true;
        else if (h == "polygon_yolo") spec.polygon_yolo = true;
        else if (h == "keypoint") spec.keypoint = true;
        else if (h == "polyline") spec.polyline = true;
        else if (h == "tag") spec.tag = true;
      }
    }
  }
  infer_fixture::write_run_folder(argv[1], spec);
  std::cout << infer_fixture::write_bundle_of(argv[1], spec, "orvane_model.pt", sign) << "\n";
  return 0;
}
