/*
 * Checks a histogram that sorts 64-bit values into buckets and answers percentiles from them.
 * Values go in through record() or merge(), and percentile() may answer slightly above the true
 * value, by at most one part in 64 here. Count, minimum, maximum and mean are expected to be
 * exact. The last test checks the bucket arithmetic that the percentiles rest on.
 */
#include "loadgen/histogram.hpp"

#include <gtest/gtest.h>

#include <random>

namespace loadgen {
namespace {

TEST(Histogram, UniformDistributionPercentilesWithinBucketPrecision) {
    Histogram h;
    for (std::uint64_t v = 1; v <= 100000; ++v) h.record(v);
    struct Case { double q; double expected; };
    // Each value from 1 to 100000 occurs once, so the true percentile is q times 100000. For 0.5
    // the answer may lie between 50000 and 50781.
    for (const auto& c : {Case{0.5, 50000}, Case{0.9, 90000}, Case{0.99, 99000}, Case{0.999, 99900}}) {
        const double got = double(h.percentile(c.q));
        EXPECT_GE(got, c.expected) << c.q;              // never below the true value
        EXPECT_LE(got, c.expected * (1 + 1.0 / 64)) << c.q;
    }
    EXPECT_EQ(h.count(), 100000u);
    EXPECT_EQ(h.min(), 1u);
    EXPECT_EQ(h.max(), 100000u);
    EXPECT_DOUBLE_EQ(h.mean(), 50000.5);
}

TEST(Histogram, SmallValuesAreExact) {
    Histogram h;
    for (std::uint64_t v = 0; v < 100; ++v) h.record(v);
    // Values start at 0, so the 50th smallest of the hundred is 49.
    EXPECT_EQ(h.percentile(0.5), 49u);
    EXPECT_EQ(h.percentile(0.99), 98u);
    EXPECT_EQ(h.percentile(1.0), 99u);
}

TEST(Histogram, TailOfBimodalDistribution) {
    // 98 % fast answers around 200 us, 2 % slow ones at 40 ms: p50 sees the fast mode,
    // p99 the slow one.
    Histogram h;
    // A fixed seed gives the same samples on every run.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> fast(190'000, 210'000);
    for (int i = 0; i < 98000; ++i) h.record(fast(rng));
    for (int i = 0; i < 2000; ++i) h.record(40'000'000);
    EXPECT_NEAR(double(h.percentile(0.5)), 200'000, 200'000 * 0.02);
    EXPECT_EQ(h.percentile(0.99), 40'000'000u);  // clamped to the largest value seen
    // Rank 97000 still falls among the 98000 fast values; 210000 widened by one part in 64 gives
    // 213281.
    EXPECT_LE(h.percentile(0.97), 210'000u * 65 / 64);
}

TEST(Histogram, ConstantAndEmpty) {
    Histogram empty;
    // An empty histogram answers 0.
    EXPECT_EQ(empty.percentile(0.99), 0u);
    EXPECT_EQ(empty.max(), 0u);
    Histogram h;
    for (int i = 0; i < 1000; ++i) h.record(123456789);
    for (double q : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(h.percentile(q), 123456789u);
}

TEST(Histogram, MergeEqualsRecordingEverythingInOne) {
    Histogram a, b, all;
    for (std::uint64_t v = 1; v <= 5000; ++v) {
        (v % 3 ? a : b).record(v * 997);
        all.record(v * 997);
    }
    a.merge(b);
    for (double q : {0.1, 0.5, 0.9, 0.99}) EXPECT_EQ(a.percentile(q), all.percentile(q));
    EXPECT_EQ(a.count(), all.count());
    EXPECT_EQ(a.min(), all.min());
    EXPECT_EQ(a.max(), all.max());
}

TEST(Histogram, BucketsCoverTheWholeRangeContiguously) {
    // Every bucket starts right after the previous one ends, up to the largest 64-bit value.
    for (int b = 1; b < Histogram::kBuckets; ++b) {
        // The last bucket's end is never incremented in this loop, so the sum cannot wrap.
        const auto start = Histogram::bucket_upper(b - 1) + 1;
        ASSERT_EQ(Histogram::bucket_of(start), b);
        ASSERT_EQ(Histogram::bucket_of(Histogram::bucket_upper(b)), b);
    }
    EXPECT_EQ(Histogram::bucket_upper(Histogram::kBuckets - 1), UINT64_MAX);
    Histogram h;
    h.record(UINT64_MAX);
    EXPECT_EQ(h.percentile(0.5), UINT64_MAX);
}

}  // namespace
}  // namespace loadgen
