#pragma once
// Arithmetic of the two schedules of a run: connection ramp-up and the aggregate request rate.
// Times are seconds since the schedule started; both schedules are open loop, so a late tick
// catches up rather than stretching the run.
#include <cstdint>

namespace loadgen {

// When connection `index` (0-based) opens at `per_second` connections per second.
double ramp_start(std::uint64_t index, double per_second);

// How long the whole ramp of `count` connections lasts.
double ramp_duration(std::uint64_t count, double per_second);

// Keeps an aggregate request rate: hands out send permits as the clock advances.
class RatePacer {
public:
    explicit RatePacer(double per_second) : rate_(per_second) {}

    // Permits that have become due by `elapsed` and were not handed out yet; taking them marks
    // them handed out. Permits not taken (no charge point ready) stay due.
    std::uint64_t due(double elapsed) const;
    void take(std::uint64_t permits) { granted_ += permits; }

    // When the next permit falls due.
    double next_due() const;

    std::uint64_t granted() const { return granted_; }
    double rate() const { return rate_; }

private:
    double rate_;
    std::uint64_t granted_ = 0;
};

}  // namespace loadgen
