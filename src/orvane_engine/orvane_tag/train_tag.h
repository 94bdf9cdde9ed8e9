// The tag head: a multi-label EfficientNet-B0 classifier.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::orvane_tag {

// Trains the tag head into TAG_SAVE_DIR; returns the path of its best
// checkpoint, or nullopt when the dataset holds no tag.
std::optional<std::string> train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn = {});

}  // namespace orvane::orvane_tag
