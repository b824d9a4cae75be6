/*
 * Sorts values into buckets by their leading bits and finds percentiles by adding up counts until
 * a rank is reached. bucket_of and bucket_upper mirror each other's arithmetic and must change
 * together.
 */
#include "loadgen/histogram.hpp"

#include <bit>
#include <cmath>

namespace loadgen {

int Histogram::bucket_of(std::uint64_t value) {
    if (value < kSub) return int(value);
    // For 1000: bit width 10, shift 3, top 125, bucket 128 + 2 * 64 + 61 = 317, whose upper edge
    // is (126 << 3) - 1 = 1007.
    const int shift = std::bit_width(value) - kSubBits;  // >= 1
    const std::uint64_t top = value >> shift;             // in [kHalf, kSub)
    return int(kSub + std::uint64_t(shift - 1) * kHalf + (top - kHalf));
}

std::uint64_t Histogram::bucket_upper(int bucket) {
    const auto b = std::uint64_t(bucket);
    if (b < kSub) return b;
    const std::uint64_t shift = (b - kSub) / kHalf + 1;
    const std::uint64_t top = (b - kSub) % kHalf + kHalf;
    const std::uint64_t next = (top + 1) << shift;
    // For the last bucket 128 << 57 wraps to 0.
    return next == 0 ? UINT64_MAX : next - 1;  // the last bucket reaches the top of the range
}

void Histogram::record(std::uint64_t value) {
    ++counts_[std::size_t(bucket_of(value))];
    ++count_;
    sum_ += value;
    if (value < min_) min_ = value;
    if (value > max_) max_ = value;
}

void Histogram::merge(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    sum_ += other.sum_;
    if (other.min_ < min_) min_ = other.min_;
    if (other.max_ > max_) max_ = other.max_;
}

std::uint64_t Histogram::percentile(double q) const {
    if (count_ == 0) return 0;
    if (q <= 0) return min_;
    if (q >= 1) return max_;
    // Rounds up: the median of 5 values is the one of rank 3.
    auto rank = std::uint64_t(std::ceil(q * double(count_)));
    if (rank == 0) rank = 1;
    std::uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
        seen += counts_[std::size_t(b)];
        if (seen >= rank) {
            const std::uint64_t upper = bucket_upper(b);
            return upper < max_ ? upper : max_;
        }
    }
    return max_;
}

}  // namespace loadgen
