// The polyline head (open thick lines), trained by the shared
// segmentation loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::orvane_polyline {

// Fixes the head's class list (`classes`, else the sorted labels of its
// type in `images`), reads the head's knobs and runs the segmentation loop;
// returns the path of the head's best checkpoint.
std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn = {},
                  const std::optional<std::vector<std::string>>& classes = std::nullopt);

}  // namespace orvane::orvane_polyline
