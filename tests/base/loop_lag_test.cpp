#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <prometheus/gauge.h>

#include <chrono>
#include <thread>

#include "base/loop_lag.hpp"

using namespace std::chrono_literals;

// A loop held up by a long step shows it as lag on the probe's next wake-up, and the probe's
// coroutine ends on stop(): the loop then runs out of work by itself.
TEST(LoopLagProbe, MeasuresAHeldLoopAndStops) {
  boost::asio::io_context ioc;
  prometheus::Gauge lag;
  ocpp_cs::LoopLagProbe probe(ioc.get_executor(), 10ms, lag);
  // Held while the probe waits for its first wake-up, and past it.
  boost::asio::post(ioc, [] { std::this_thread::sleep_for(60ms); });
  for (int i = 0; i < 200 && probe.samples() == 0; ++i) ioc.run_one_for(50ms);
  ASSERT_GE(probe.samples(), 1u);
  EXPECT_GE(lag.Value(), 0.04);

  probe.stop();
  ioc.run_for(2s);
  EXPECT_TRUE(ioc.stopped());
}
