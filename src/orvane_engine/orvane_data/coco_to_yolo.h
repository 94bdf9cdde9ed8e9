// The YOLO dataset writer: canonical records of the box or polygon type
// become a dataset folder for the detector trainers ("dataset.yaml", and
// "train" / "val" folders of images and label files). The file and the
// function keep the module's and the function's established names; the input
// is the canonical records of any dataset format, not COCO or XML alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_engine/orvane_data/records.h"

namespace orvane::data {

// The images a dataset folder holds as copies: (the copy's path, the path
// of the user's image it was copied from).
using CopiedImages = std::vector<std::pair<std::string, std::string>>;

// Writes the dataset folder, prints five summary lines on standard output
// and returns the path of dataset.yaml. `ann_type` is "bbox" or "polygon"
// (anything else is refused with ValueError). Every caller in the system
// passes VAL_RATIO; 0.15 is only the function's own default. Each file (an
// image copy, a label file, dataset.yaml) is written whole or not at all; a
// failed write is the host's OSError naming it. With `copies`, the images
// copied into the folder are listed there. The folders of images and labels
// are emptied first, reached from `run_dir` (the run folder `output_dir`
// lies in; `output_dir` itself when empty or elsewhere) without following a
// link on the way (own_folders::empty): a link there is refused before
// anything is removed.
// The folders of a dataset folder that xml_to_yolo empties before it fills
// them again.
inline const std::vector<std::string> kYoloEmptied = {"train/images", "train/labels", "val/images", "val/labels"};

std::string xml_to_yolo(const std::vector<ImageRecord>& images, const std::string& ann_type,
                        const std::vector<std::string>& label_names, const std::string& img_dir,
                        const std::string& output_dir, double val_ratio = 0.15, int64_t random_seed = 42,
                        CopiedImages* copies = nullptr, const std::string& run_dir = "");

// The user's image that the file at `path` (the same file under any path)
// was copied from, or "" when it is none of `copies`. It looks at every
// copy: for naming an image in an error, not for every image.
std::string copied_from(const CopiedImages& copies, const std::string& path);

// The flat file name of an image name: "\\" -> "/", ":" removed, "/"
// stripped from both ends, the rest of "/" -> "_".
std::string _flat_name(std::string_view fname);

}  // namespace orvane::data
