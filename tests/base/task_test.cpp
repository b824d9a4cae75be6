#include <gtest/gtest.h>

#include "mqtt_helpers.hpp"
#include "base/service_stop.hpp"
#include "base/task.hpp"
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

namespace {
asio::awaitable<void> takes(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

// The limit's timer loses the race whenever the task ends first; its cancellation is no failure,
// and only a task still running at the limit is reported.
TEST(TaskTimeout, OnlyATaskOutlastingItsLimitIsReported) {
  const std::pair<std::chrono::milliseconds, int> cases[] = {{0ms, 0}, {20ms, 0}, {3000ms, 1}};
  for (const auto& [duration, reported] : cases) {
    LogCapture log({"ocpp_cs.utils.task"});
    const auto started = std::chrono::steady_clock::now();
    run_on_loop([d = duration](asio::any_io_executor) { return ocpp_cs::run_task_with_timeout(takes(d), "reset", 1.0); });
    EXPECT_EQ(log.count("error Task reset timed out after 1 seconds"), reported) << duration.count();
    EXPECT_EQ(log.lines().size(), std::size_t(reported)) << duration.count();
    // The task that ended first does not wait for the limit.
    if (!reported) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms) << duration.count();
    }
  }
}

namespace {
asio::awaitable<void> fails_with(std::exception_ptr e) {
  std::rethrow_exception(e);
  co_return;
}
asio::awaitable<void> succeeds() { co_return; }
}  // namespace

// A task nobody waits for still has its failure told; a stop on its way out, a cancellation at
// shutdown and a success are not failures.
TEST(DetachedTask, FailureIsLoggedUnderItsName) {
  const std::pair<std::exception_ptr, int> cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), 1},
      {std::make_exception_ptr(ocpp_cs::ServiceStopped({"stopped", "SystemExit", "(-1,)", -1})), 0},
      {std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), 0},
      {nullptr, 0},
  };
  for (const auto& [failure, logged] : cases) {
    LogCapture log({"ocpp_cs.utils.task"});
    asio::io_context io;
    ocpp_cs::spawn_detached(io.get_executor(), failure ? fails_with(failure) : succeeds(), "demo");
    io.run();
    EXPECT_EQ(log.count("error Task demo failed: boom"), logged);
    EXPECT_EQ(log.lines().size(), std::size_t(logged));
  }
}
