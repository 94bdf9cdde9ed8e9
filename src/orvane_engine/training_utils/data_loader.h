// The trainers' data loader: batches of a map-style dataset, prepared on C++
// threads, handed to the training loop in a fixed order.
//
// Shape of the collaborators (a template, so no virtual calls and no torch
// in this header):
//
//   struct MyDataset {
//     size_t size() const;
//     Sample get(size_t index, SampleRng& rng) const;   // thread-safe: const
//   };
//   Batch collate(std::vector<Sample>&& samples);        // e.g. torch::stack
//
//   DataLoader<MyDataset, decltype(&collate)> dl(ds, &collate, opts);
//   for (auto it = dl.epoch(ep); auto batch = it.next();) { ... }
//
// Guarantees:
// - Order: epoch `e` walks a permutation of 0..size()-1 (the identity when
//   `shuffle` is off; else drawn from (seed, e)), cut into batches of
//   `batch_size`; the last short batch is dropped when `drop_last` is on.
//   Batches reach the caller in that order whatever the worker count.
// - Randomness: every sample gets its own generator seeded from
//   (seed, epoch, dataset index), so augmentation draws do not depend on the
//   worker count nor on which thread prepared the sample.
// - Workers: `num_workers` threads (0 = every batch is prepared on the calling
//   thread inside next()). At most `prefetch` batches per worker are prepared
//   ahead of the caller. get() and collate run on worker threads: they must
//   not touch the Python host (no GIL, no callbacks into Python).
// - Errors: an exception thrown by get() or collate is captured
//   (std::exception_ptr) and rethrown unchanged by next() at the batch where
//   it happened; batches before it are delivered normally.
// - Lifetime: the loader keeps a reference to the dataset and the dataset must
//   outlive it. An Epoch stops and joins its workers when destroyed, also
//   when the caller leaves the loop by an exception (Ctrl-C, a failed step).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::training_utils {

// splitmix64 finaliser: spreads (seed, epoch, index) over the 64-bit space so
// that neighbouring indices get unrelated generator states.
inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Seed of one random stream: `stream` separates the shuffle from the samples.
inline uint64_t derive_seed(uint64_t seed, uint64_t epoch, uint64_t index, uint64_t stream) {
  return mix64(mix64(mix64(mix64(seed) ^ epoch) ^ index) ^ stream);
}

// The generator a sample (or a shuffle) draws from. Our own conversions, not
// std::uniform_*_distribution, so the draws are the same with every standard
// library.
class SampleRng {
 public:
  explicit SampleRng(uint64_t seed) : engine_(seed) {}
  // Uniform in [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(engine_() >> 11) * (1.0 / 9007199254740992.0); }
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Uniform integer in [0, n), n > 0, without modulo bias.
  uint64_t below(uint64_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t v;
    do v = engine_();
    while (v >= limit);
    return v % n;
  }
  std::mt19937_64& engine() { return engine_; }

 private:
  std::mt19937_64 engine_;
};

struct LoaderOptions {
  size_t batch_size = 1;
  bool shuffle = false;
  bool drop_last = false;
  int num_workers = 0;   // 0: prepare on the calling thread
  uint64_t seed = 0;     // the run's seed; shuffle and sample generators derive from it
  size_t prefetch = 2;   // batches prepared ahead, per worker
};

namespace detail {
inline constexpr uint64_t kShuffleStream = 0x5348554646ULL;  // "SHUFF"
inline constexpr uint64_t kSampleStream = 0x53414D50ULL;     // "SAMP"
}  // namespace detail

// The order of epoch `epoch`: 0..n-1, shuffled (Fisher-Yates) when asked.
inline std::vector<size_t> epoch_order(size_t n, bool shuffle, uint64_t seed, uint64_t epoch) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (shuffle && n > 1) {
    SampleRng rng(derive_seed(seed, epoch, 0, detail::kShuffleStream));
    for (size_t i = n - 1; i > 0; --i) std::swap(order[i], order[rng.below(i + 1)]);
  }
  return order;
}

template <class Dataset, class Collate>
class DataLoader {
 public:
  using Sample = std::decay_t<decltype(std::declval<const Dataset&>().get(size_t{}, std::declval<SampleRng&>()))>;
  using Batch = std::decay_t<std::invoke_result_t<const Collate&, std::vector<Sample>&&>>;

  DataLoader(const Dataset& dataset, Collate collate, LoaderOptions options)
      : dataset_(dataset), collate_(std::move(collate)), opt_(options) {
    if (opt_.batch_size == 0) opt_.batch_size = 1;
    if (opt_.prefetch == 0) opt_.prefetch = 1;
    if (opt_.num_workers < 0) opt_.num_workers = 0;
  }
  // The loader keeps a reference: a temporary dataset would dangle.
  DataLoader(const Dataset&&, Collate, LoaderOptions) = delete;

  // Batches per epoch (the same in every epoch).
  size_t num_batches() const {
    const size_t n = dataset_.size();
    return opt_.drop_last ? n / opt_.batch_size : (n + opt_.batch_size - 1) / opt_.batch_size;
  }
  const LoaderOptions& options() const { return opt_; }

  class Epoch;
  // Starts epoch `epoch` (any number; it only picks the order and the draws).
  Epoch epoch(uint64_t number) const { return Epoch(*this, number); }

  // Prepares batch `b` of an epoch with order `order` (the worker's unit of work).
  Batch make_batch(const std::vector<size_t>& order, uint64_t epoch, size_t b) const {
    const size_t first = b * opt_.batch_size;
    const size_t last = std::min(order.size(), first + opt_.batch_size);
    std::vector<Sample> samples;
    samples.reserve(last - first);
    for (size_t i = first; i < last; ++i) {
      SampleRng rng(derive_seed(opt_.seed, epoch, order[i], detail::kSampleStream));
      samples.push_back(dataset_.get(order[i], rng));
    }
    return std::invoke(collate_, std::move(samples));
  }

  class Epoch {
   public:
    Epoch(const Epoch&) = delete;
    Epoch& operator=(const Epoch&) = delete;
    Epoch(Epoch&&) = delete;
    ~Epoch() { stop(); }

    // The next batch in order, or nullopt after the last one. Rethrows the
    // error of a batch that failed to prepare.
    std::optional<Batch> next() {
      if (next_ >= total_) return std::nullopt;
      const size_t b = next_++;
      if (workers_.empty()) return loader_.make_batch(order_, epoch_, b);
      std::unique_lock<std::mutex> lock(state_->mu);
      state_->cv.wait(lock, [&] { return state_->done.count(b) > 0; });
      Slot slot = std::move(state_->done[b]);
      state_->done.erase(b);
      state_->consumed = b + 1;
      lock.unlock();
      state_->cv.notify_all();
      if (slot.error) std::rethrow_exception(slot.error);
      return std::move(slot.batch);
    }

    size_t size() const { return total_; }

   private:
    friend class DataLoader;

    struct Slot {
      std::optional<Batch> batch;
      std::exception_ptr error;
    };
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      std::map<size_t, Slot> done;
      size_t claimed = 0;   // next batch a worker may take
      size_t consumed = 0;  // batches handed to the caller
      bool stopping = false;
    };

    Epoch(const DataLoader& loader, uint64_t epoch)
        : loader_(loader),
          epoch_(epoch),
          order_(epoch_order(loader.dataset_.size(), loader.opt_.shuffle, loader.opt_.seed, epoch)),
          total_(loader.num_batches()) {
      const size_t n_workers = std::min<size_t>(static_cast<size_t>(loader.opt_.num_workers), total_);
      if (n_workers == 0) return;
      state_ = std::make_unique<State>();
      const size_t ahead = n_workers * loader.opt_.prefetch;
      for (size_t w = 0; w < n_workers; ++w) workers_.emplace_back([this, ahead] { work(ahead); });
    }

    void work(size_t ahead) {
      for (;;) {
        size_t b;
        {
          std::unique_lock<std::mutex> lock(state_->mu);
          state_->cv.wait(lock, [&] {
            return state_->stopping || state_->claimed >= total_ || state_->claimed < state_->consumed + ahead;
          });
          if (state_->stopping || state_->claimed >= total_) return;
          b = state_->claimed++;
        }
        Slot slot;
        // Catch everything: an exception escaping a thread would end the process.
        try {
          slot.batch.emplace(loader_.make_batch(order_, epoch_, b));
        } catch (...) {
          slot.error = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(state_->mu);
          state_->done.emplace(b, std::move(slot));
        }
        state_->cv.notify_all();
      }
    }

    void stop() {
      if (!state_) return;
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->stopping = true;
      }
      state_->cv.notify_all();
      for (auto& t : workers_) t.join();
      workers_.clear();
    }

    const DataLoader& loader_;
    uint64_t epoch_;
    std::vector<size_t> order_;
    size_t total_;
    size_t next_ = 0;
    std::unique_ptr<State> state_;
    std::vector<std::thread> workers_;
  };

 private:
  const Dataset& dataset_;
  Collate collate_;
  LoaderOptions opt_;
};

}  // namespace orvane::training_utils
