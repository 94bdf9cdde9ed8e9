// The tag head's training material: the tag vocabulary, the samples (every
// tagged image plus a seeded draw of tag-less background images) and the
// per-tag decision thresholds chosen on validation results. No torch here:
// label vectors are plain floats.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::orvane_tag {

// (record name, multi-hot label vector with one position per tag name).
// Positive when any position is 1, a background negative when all are 0.
struct TagSample {
  std::string name;
  std::vector<float> label;
};

// The sorted distinct labels of every record's tags (byte order of UTF-8 is
// code-point order).
std::vector<std::string> get_tag_names_from_xml(const std::vector<data::ImageRecord>& images);

struct TagSamples {
  std::vector<TagSample> positives;  // in input order
  std::vector<TagSample> negatives;  // in drawn order
};

// The background images drawn for `positives` tagged ones before the pool's
// size limits them: round-half-even(positives * neg_ratio), as the host's
// round() gives it, 0 when that is not above 0. ValueError when it is no
// finite number (the host's text: "cannot convert float infinity to
// integer"). The run asks it before anything is written, so it lives here,
// beside the draw, free of the trainer.
inline int64_t negative_count(double positives, double neg_ratio) {
  const double want = positives * neg_ratio;
  if (std::isnan(want)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(want)) throw ValueError("cannot convert float infinity to integer");
  const double r = std::nearbyint(want);  // default rounding mode: to nearest, ties to even
  if (r <= 0) return 0;
  return r >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(r);
}

// Every record with a known tag becomes a positive; of the rest,
// min(pool, round-half-even(positives * neg_ratio)) are drawn without
// replacement by a generator seeded with `seed`. ValueError for a ratio that
// gives no finite count.
TagSamples build_tag_samples(const std::vector<data::ImageRecord>& images, const std::vector<std::string>& tag_names,
                             double neg_ratio, int64_t seed);

// For each column of the row-major n x c matrices (raw logits, 0/1 labels),
// the grid value 0.05, 0.10, ..., 0.95 with the best F1 (strictly greater
// wins, so ties keep the lowest; 0.5 when no F1 is above 0), rounded to three
// decimals. ValueError when the sizes do not match n x c.
std::vector<double> _per_class_thresholds(const std::vector<float>& logits, const std::vector<float>& labels,
                                          int64_t n, int64_t c);

}  // namespace orvane::orvane_tag
