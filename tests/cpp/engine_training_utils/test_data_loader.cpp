/*
 * Checks batching, shuffling, threading and error handling of a data loader, using a dataset whose
 * samples record their own index and one random draw. The loader asks the dataset for samples,
 * each with a generator, and hands them to a collate function that passes them through, so a test
 * sees exactly what was served and in which order. An epoch is read by calling next() until it
 * returns nothing. Comparing the recorded draws shows that random numbers depend on the seed, the
 * epoch and the sample, but not on the number of workers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_engine/training_utils/data_loader.h"

namespace {

using namespace orvane::training_utils;

// A sample is (index, first draw of its generator).
struct Item {
  size_t index;
  double draw;
};
using Batch = std::vector<Item>;

struct Numbers {
  size_t n;
  // No index reaches SIZE_MAX, so Numbers{n} never throws, while Numbers{10, 5} fails on sample 5.
  size_t fail_at = SIZE_MAX;  // get() of this index throws
  size_t size() const { return n; }
  Item get(size_t i, SampleRng& rng) const {
    if (i == fail_at) throw std::out_of_range("sample " + std::to_string(i) + " is broken");
    return {i, rng.uniform()};
  }
};

// A named rvalue reference is an lvalue, so the std::move is needed to hand the vector over
// without copying it.
Batch collate(std::vector<Item>&& items) { return std::move(items); }
using Loader = DataLoader<Numbers, Batch (*)(std::vector<Item>&&)>;

std::vector<Batch> run_epoch(const Loader& dl, uint64_t ep) {
  std::vector<Batch> out;
  // The batch is declared in the loop condition, so the loop ends at the first empty result of
  // next().
  for (auto it = dl.epoch(ep); auto b = it.next();) out.push_back(std::move(*b));
  return out;
}

TEST(DataLoader, BatchCountsAndSizes) {
  struct Case {
    size_t n, bs;
    bool drop_last;
    std::vector<size_t> sizes;
  };
  // With 9 samples in batches of 4, drop_last gives 4 and 4 and loses one sample. With 3 samples
  // it leaves no batch at all, as does an empty dataset.
  const std::vector<Case> cases = {
      {3, 4, false, {3}},   {7, 4, false, {4, 3}}, {8, 4, true, {4, 4}},
      {9, 4, true, {4, 4}}, {12, 4, true, {4, 4, 4}}, {3, 4, true, {}}, {0, 2, false, {}},
  };
  for (const Case& c : cases) {
    const Numbers ds{c.n};
    Loader dl(ds, &collate, {.batch_size = c.bs, .shuffle = true, .drop_last = c.drop_last});
    EXPECT_EQ(dl.num_batches(), c.sizes.size()) << c.n << "/" << c.bs;
    std::vector<size_t> got;
    for (const Batch& b : run_epoch(dl, 1)) got.push_back(b.size());
    EXPECT_EQ(got, c.sizes) << c.n << "/" << c.bs;
  }
}

TEST(DataLoader, ShuffleIsAFreshPermutationPerEpochAndRepeatable) {
  const Numbers ds{50};
  // The batch size equals the dataset size, so batch 0 holds the order of the whole epoch.
  Loader dl(ds, &collate, {.batch_size = 50, .shuffle = true, .seed = 7});
  auto order = [&](uint64_t ep) {
    std::vector<size_t> idx;
    // Kept in a variable because the loop below refers to an element inside it; iterating over
    // run_epoch(dl, ep).at(0) directly would leave a dangling reference before C++23.
    const std::vector<Batch> batches = run_epoch(dl, ep);
    for (const Item& it : batches.at(0)) idx.push_back(it.index);
    return idx;
  };
  const auto e1 = order(1), e2 = order(2);
  std::vector<size_t> sorted = e1;
  std::sort(sorted.begin(), sorted.end());
  std::vector<size_t> identity(50);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(sorted, identity);
  EXPECT_NE(e1, identity);
  EXPECT_NE(e1, e2);
  // Epoch 1 is asked for again after epoch 2, so the order may depend on the seed and the epoch
  // number but not on what was served before.
  EXPECT_EQ(order(1), e1);
  Loader other_seed(ds, &collate, {.batch_size = 50, .shuffle = true, .seed = 8});
  std::vector<size_t> e1_other;
  const std::vector<Batch> other = run_epoch(other_seed, 1);
  for (const Item& it : other.at(0)) e1_other.push_back(it.index);
  EXPECT_NE(e1_other, e1);

  Loader plain(ds, &collate, {.batch_size = 50});
  std::vector<size_t> seq;
  const std::vector<Batch> plain_batches = run_epoch(plain, 3);
  for (const Item& it : plain_batches.at(0)) seq.push_back(it.index);
  EXPECT_EQ(seq, identity);
}

TEST(DataLoader, ResultsDoNotDependOnTheWorkerCount) {
  const Numbers ds{37};
  std::vector<std::vector<Batch>> runs;
  for (int workers : {0, 1, 3, 8}) {
    // 37 samples in batches of 4 make 10 batches, the last with one sample. A prefetch of 1 keeps
    // the workers close to the reader, and batches must still arrive in order.
    Loader dl(ds, &collate, {.batch_size = 4, .shuffle = true, .num_workers = workers, .seed = 42, .prefetch = 1});
    runs.push_back(run_epoch(dl, 5));
  }
  for (size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].size(), runs[0].size());
    for (size_t b = 0; b < runs[0].size(); ++b) {
      ASSERT_EQ(runs[r][b].size(), runs[0][b].size());
      for (size_t i = 0; i < runs[0][b].size(); ++i) {
        EXPECT_EQ(runs[r][b][i].index, runs[0][b][i].index);
        // Exact equality is right for these doubles: the same generator state gives the same bits.
        EXPECT_EQ(runs[r][b][i].draw, runs[0][b][i].draw);
      }
    }
  }
  // Different samples draw differently; the same sample differs between epochs.
  EXPECT_NE(runs[0][0][0].draw, runs[0][0][1].draw);
  // Without shuffling, item 0 is sample 0 in both epochs, so only the epoch number can change its
  // draw.
  Loader dl(ds, &collate, {.batch_size = 37});
  EXPECT_NE(run_epoch(dl, 1)[0][0].draw, run_epoch(dl, 2)[0][0].draw);
}

TEST(DataLoader, ErrorsSurfaceUnchangedAtTheirBatch) {
  for (int workers : {0, 2}) {
    // Index 5 sits in batch 2 (no shuffle, batch size 2).
    const Numbers ds{10, 5};
    Loader dl(ds, &collate, {.batch_size = 2, .num_workers = workers});
    auto it = dl.epoch(1);
    // Batches 0 and 1 must still be delivered, even if a worker has already failed on a later one.
    EXPECT_TRUE(it.next());
    EXPECT_TRUE(it.next());
    try {
      it.next();
      FAIL() << "no error with " << workers << " workers";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "sample 5 is broken");
    }
  }
}

TEST(DataLoader, LeavingAnEpochEarlyStopsItsWorkers) {
  const Numbers ds{1000};
  Loader dl(ds, &collate, {.batch_size = 1, .num_workers = 4, .prefetch = 2});
  {
    auto it = dl.epoch(1);
    ASSERT_TRUE(it.next());
  }  // destroyed with workers blocked on the prefetch bound: must not hang
  // An abandoned epoch must not disturb the loader: the next one still delivers 1000 batches of
  // one sample.
  EXPECT_EQ(run_epoch(dl, 2).size(), 1000u);
}

TEST(SampleRng, RangesAndBounds) {
  SampleRng rng(derive_seed(1, 2, 3, 4));
  for (int i = 0; i < 1000; ++i) {
    const double u = rng.uniform(0.7, 1.3);
    EXPECT_GE(u, 0.7);
    // The upper bound is excluded, and below(3) likewise gives 0, 1 or 2.
    EXPECT_LT(u, 1.3);
    EXPECT_LT(rng.below(3), 3u);
  }
  // Changing a single argument, here the third and then the second, must give another seed.
  EXPECT_NE(derive_seed(1, 2, 3, 4), derive_seed(1, 2, 4, 4));
  EXPECT_NE(derive_seed(1, 2, 3, 4), derive_seed(1, 3, 3, 4));
}

}  // namespace
