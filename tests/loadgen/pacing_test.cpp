#include "loadgen/pacing.hpp"

#include <gtest/gtest.h>

namespace loadgen {
namespace {

TEST(Ramp, ConnectionsAreSpacedByTheRate) {
    EXPECT_DOUBLE_EQ(ramp_start(0, 500), 0.0);
    EXPECT_DOUBLE_EQ(ramp_start(1, 500), 0.002);
    EXPECT_DOUBLE_EQ(ramp_start(1000, 500), 2.0);
    EXPECT_DOUBLE_EQ(ramp_duration(1001, 500), 2.0);
    EXPECT_DOUBLE_EQ(ramp_duration(1, 500), 0.0);
    EXPECT_DOUBLE_EQ(ramp_duration(0, 500), 0.0);
}

TEST(RatePacer, PermitsFollowTheClock) {
    RatePacer p(1000);  // one permit per millisecond
    struct Case { double at; std::uint64_t due; };
    // The first permit is due at once, then one per 1 ms.
    for (const auto& c : {Case{-0.5, 0}, Case{0.0, 1}, Case{0.0009, 1}, Case{0.001, 2}, Case{0.0105, 11}, Case{1.0, 1001}})
        EXPECT_EQ(p.due(c.at), c.due) << c.at;
}

TEST(RatePacer, UntakenPermitsStayDueAndTakenOnesAreNotGivenTwice) {
    RatePacer p(200);
    EXPECT_EQ(p.due(0.1), 21u);
    p.take(5);
    EXPECT_EQ(p.due(0.1), 16u);
    EXPECT_DOUBLE_EQ(p.next_due(), 0.025);  // permit #5 falls due at 5/200 s
    p.take(16);
    EXPECT_EQ(p.due(0.1), 0u);
    EXPECT_EQ(p.due(0.105), 1u);
    EXPECT_EQ(p.granted(), 21u);
}

TEST(RatePacer, AggregateOverALongRunMatchesTheRate) {
    // Ticking at irregular moments hands out exactly rate * time permits, without drift.
    RatePacer p(3333.3);
    double t = 0;
    for (int i = 0; i < 10000; ++i) {
        t += (i % 7 + 1) * 0.0001;
        p.take(p.due(t));
    }
    EXPECT_NEAR(double(p.granted()), t * 3333.3, 1.0);
}

TEST(RatePacer, ZeroRateGivesNothing) {
    RatePacer p(0);
    EXPECT_EQ(p.due(100), 0u);
}

}  // namespace
}  // namespace loadgen
