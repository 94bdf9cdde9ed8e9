/*
 * Turns image records into the tag vocabulary, the labelled samples and the per-tag thresholds.
 * The vocabulary comes first, because its order decides which column of a label vector belongs to
 * which tag, and the threshold search returns its values in that same column order. Sampling
 * splits the records into tagged ones and a pool, then draws background images from the pool with
 * a generator built from the caller's seed. The threshold search runs on flat matrices of
 * validation results and shares no state with the other steps.
 */
#include "orvane_engine/orvane_tag/tag_samples.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_engine/training_utils/data_loader.h"

namespace orvane::orvane_tag {

std::vector<std::string> get_tag_names_from_xml(const std::vector<data::ImageRecord>& images) {
  data::LabelTexts names;
  for (const auto& r : images) {
    for (const auto& t : r.tags) names.add(t.label);
  }
  return names.sorted();
}

TagSamples build_tag_samples(const std::vector<data::ImageRecord>& images, const std::vector<std::string>& tag_names,
                             double neg_ratio, int64_t seed) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < tag_names.size(); ++i) index[tag_names[i]] = i;  // a repeated name keeps its later place

  TagSamples out;
  std::vector<TagSample> pool;
  for (const auto& r : images) {
    TagSample s{r.name, std::vector<float>(tag_names.size(), 0.0f)};
    bool any = false;
    for (const auto& t : r.tags) {
      auto it = index.find(t.label);
      // A tag outside the vocabulary is skipped, so a record with only such tags joins the pool
      // and can be drawn as a negative.
      if (it == index.end()) continue;
      s.label[it->second] = 1.0f;
      any = true;
    }
    (any ? out.positives : pool).push_back(std::move(s));
  }

  // With 10 positives and a ratio of 0.25 the product 2.5 rounds to the even 2; a pool of one
  // image then cuts n to 1.
  const int64_t want = negative_count(static_cast<double>(out.positives.size()), neg_ratio);
  const size_t n = static_cast<size_t>(std::min<int64_t>(want, static_cast<int64_t>(pool.size())));
  if (n == 0) return out;
  // Partial Fisher-Yates: the first n places, in the order drawn.
  training_utils::SampleRng rng(static_cast<uint64_t>(seed));
  for (size_t i = 0; i < n; ++i) {
    // j starts at i, so a place already filled is never drawn again and no image appears twice.
    const size_t j = i + static_cast<size_t>(rng.below(pool.size() - i));
    std::swap(pool[i], pool[j]);
    out.negatives.push_back(pool[i]);
  }
  return out;
}

namespace {

// 19 evenly spaced 32-bit values from 0.05 to 0.95, computed as the tensor
// library's linspace does (from both ends towards the middle).
std::vector<float> threshold_grid() {
  constexpr int kSteps = 19;
  const float start = 0.05f, end = 0.95f;
  const float step = (end - start) / static_cast<float>(kSteps - 1);
  std::vector<float> grid(kSteps);
  for (int i = 0; i < kSteps; ++i) {
    // Working from both ends makes the first value exactly start and the last exactly end; the
    // middle one, i = 9, is end - 9 * step.
    grid[static_cast<size_t>(i)] =
        i < kSteps / 2 ? start + step * static_cast<float>(i) : end - step * static_cast<float>(kSteps - i - 1);
  }
  return grid;
}

}  // namespace

std::vector<double> _per_class_thresholds(const std::vector<float>& logits, const std::vector<float>& labels,
                                          int64_t n, int64_t c) {
  if (n < 0 || c < 0 || logits.size() != static_cast<size_t>(n * c) || labels.size() != logits.size()) {
    throw ValueError("logits and labels must both be " + std::to_string(n) + " x " + std::to_string(c) +
                     " matrices, got " + std::to_string(logits.size()) + " and " + std::to_string(labels.size()) +
                     " values");
  }
  const std::vector<float> grid = threshold_grid();
  std::vector<float> probs(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) probs[i] = 1.0f / (1.0f + std::exp(-logits[i]));

  std::vector<double> out;
  out.reserve(static_cast<size_t>(c));
  for (int64_t col = 0; col < c; ++col) {
    double best_t = 0.5, best_f1 = 0.0;
    for (float t : grid) {
      // Counts of 0/1 products are exact in 32-bit floats far beyond any
      // validation set, so the order of summation does not matter.
      float tp = 0, fp = 0, fn = 0;
      for (int64_t row = 0; row < n; ++row) {
        const size_t k = static_cast<size_t>(row * c + col);
        // Strictly above: a probability equal to the grid value counts as not predicted.
        const float pred = probs[k] > t ? 1.0f : 0.0f;
        const float y = labels[k];
        tp += pred * y;
        fp += pred * (1.0f - y);
        fn += (1.0f - pred) * y;
      }
      // The floors turn 0/0 into 0 when nothing is predicted or labelled. With tp 3, fp 1 and fn
      // 2, precision is 0.75, recall 0.6 and F1 about 0.667.
      const float precision = tp / std::max(tp + fp, 1e-6f);
      const float recall = tp / std::max(tp + fn, 1e-6f);
      const float f1 = 2.0f * precision * recall / std::max(precision + recall, 1e-6f);
      if (static_cast<double>(f1) > best_f1) {
        best_f1 = f1;
        best_t = t;
      }
    }
    // Widening a 32-bit grid value to double leaves stray digits (0.05f is about 0.0500000007);
    // rounding removes them.
    out.push_back(pytext::round(best_t, 3));
  }
  return out;
}

}  // namespace orvane::orvane_tag
