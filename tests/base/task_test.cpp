#include <gtest/gtest.h>

#include "mqtt_helpers.hpp"
#include "ocpp_cs/cp/timed_task.hpp"

using namespace mqtt_test;

namespace {
asio::awaitable<void> times_out() {
  throw ocpp::TimeoutError("no answer");
  co_return;
}
}  // namespace

TEST(TaskTimeout, LimitIsWrittenAsTheCallerGaveIt) {
  const std::pair<double, const char*> cases[] = {{60, "60"}, {0.3, "0.3"}, {2.5, "2.5"}, {0, "0"}};
  for (const auto& [limit, text] : cases) {
    LogCapture log({"ocpp_cs.utils.task"});
    run_on_loop([limit](asio::any_io_executor) { return ocpp_cs::run_task_with_timeout(times_out(), "reset", limit); });
    EXPECT_EQ(log.count(std::string("error Task reset timed out after ") + text + " seconds"), 1) << limit;
  }
}
