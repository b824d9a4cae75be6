#pragma once
// Log-linear latency histogram: exact below 128 units, then 64 buckets per power of two, so any
// recorded value is reported within 1/64 (about 1.6 %) of itself. Fixed size whatever the run
// length, and two histograms merge by adding counts.
#include <array>
#include <cstdint>

namespace loadgen {

class Histogram {
public:
    static constexpr int kSubBits = 7;                        // 128 exact values at the bottom
    static constexpr std::uint64_t kSub = 1ull << kSubBits;
    static constexpr std::uint64_t kHalf = kSub / 2;
    static constexpr int kBuckets = int(kSub + (64 - kSubBits) * kHalf);

    void record(std::uint64_t value);
    void merge(const Histogram& other);

    std::uint64_t count() const { return count_; }
    std::uint64_t min() const { return count_ ? min_ : 0; }
    std::uint64_t max() const { return max_; }
    double mean() const { return count_ ? double(sum_) / double(count_) : 0.0; }

    // Smallest recorded value v such that at least q of all values are <= v, reported as the
    // upper edge of its bucket (never above the largest value seen). 0 when empty.
    std::uint64_t percentile(double q) const;

    static int bucket_of(std::uint64_t value);
    static std::uint64_t bucket_upper(int bucket);

private:
    std::array<std::uint64_t, kBuckets> counts_{};
    std::uint64_t count_ = 0;
    std::uint64_t min_ = UINT64_MAX;
    std::uint64_t max_ = 0;
    std::uint64_t sum_ = 0;
};

}  // namespace loadgen
