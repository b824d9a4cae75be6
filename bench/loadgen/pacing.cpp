#include "loadgen/pacing.hpp"

#include <cmath>

namespace loadgen {

double ramp_start(std::uint64_t index, double per_second) {
    return per_second > 0 ? double(index) / per_second : 0.0;
}

double ramp_duration(std::uint64_t count, double per_second) {
    return count == 0 ? 0.0 : ramp_start(count - 1, per_second);
}

std::uint64_t RatePacer::due(double elapsed) const {
    if (elapsed < 0 || rate_ <= 0) return 0;
    // Permit n (0-based) falls due at n / rate, so by `elapsed` floor(elapsed*rate)+1 are due.
    const auto total = std::uint64_t(std::floor(elapsed * rate_ + 1e-9)) + 1;
    return total > granted_ ? total - granted_ : 0;
}

double RatePacer::next_due() const {
    return rate_ > 0 ? double(granted_) / rate_ : 0.0;
}

}  // namespace loadgen
