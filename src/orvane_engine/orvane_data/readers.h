// The COCO JSON, YOLO, Pascal VOC and LabelMe dataset readers, and the
// conventions they share: the per-load skip counter and its report, and the
// image name rule.
//
// Every reader takes (dataset path, image folder or "", log callable) and
// returns the CanonicalDataset. A reader never fails on one bad item: it drops
// it, counts it under a fixed reason and reports the counts once at the end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/files.h"
#include "common/image_exts.h"
#include "common/paths.h"
#include "common/value.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::data {

// ---- readers ---------------------------------------------------------------

CanonicalDataset _load_coco(const std::string& path, const std::string& img_dir, const LogFn& log);
CanonicalDataset _load_yolo(const std::string& path, const std::string& img_dir, const LogFn& log);
CanonicalDataset _load_voc(const std::string& path, const std::string& img_dir, const LogFn& log);
CanonicalDataset _load_labelme(const std::string& path, const std::string& img_dir, const LogFn& log);

// ---- shared conventions ----------------------------------------------------

// SkipCounter (records.h): the dropped items of one load, per reason.

// One line per reason, ascending: "  ! skipped <count> <reason>".
void _report_skipped(const SkipCounter& skipped, const LogFn& log);

// The record name of an image file: relative to img_dir when the image lies
// under it, else the absolute (lexically normalised) path.
std::string _name_for(const std::string& img_path, const std::string& img_dir);

// The helpers the readers share (image sizes, folder listing, text and JSON
// access) are in readers_detail.h.

}  // namespace orvane::data
