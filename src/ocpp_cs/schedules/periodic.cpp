/*
 * Runs each job in a detached coroutine that alternates between the job and a timer wait. start()
 * records a shared JobState and hands it to the coroutine; stop() sets its flag and cancels its
 * timer, which lets the loop end. Flag and timer pointer have no lock, so stop() and the
 * coroutines must not run at the same time.
 */
#include "ocpp_cs/schedules/periodic.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

#include "base/logging.hpp"
#include "base/task.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::schedules {

namespace asio = boost::asio;

// A running job as PeriodicJobs::stop sees it. The timer belongs to the job's coroutine; the
// pointer is cleared when that coroutine ends or is destroyed.
struct PeriodicJobs::JobState {
  asio::steady_timer* timer = nullptr;
  bool stopped = false;
};

namespace {

using JobState = PeriodicJobs::JobState;

asio::awaitable<void> run_periodic(std::shared_ptr<JobState> state, std::string name,
                                   std::function<asio::awaitable<void>()> job,
                                   std::chrono::steady_clock::duration period,
                                   std::chrono::steady_clock::duration first_wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  state->timer = &timer;
  // Declared after the timer and so destroyed before it: the pointer is null again before the
  // timer goes.
  struct Detach {
    JobState& s;
    ~Detach() { s.timer = nullptr; }
  } detach{*state};

  auto wait = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    timer.expires_after(d);
    // A cancel from stop() arrives as an error code, not an exception, so the loop ends through
    // its flag.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };

  if (first_wait > std::chrono::steady_clock::duration::zero()) co_await wait(first_wait);
  while (!state->stopped) {
    std::string failure;
    try {
      co_await job();
    } catch (...) {
      failure = log::current_exception_trace();
    }
    if (!failure.empty()) LOG_ERROR(schedules_log(), "Periodic task %s failed: %s", name, failure);
    // A stop during the run found no wait to cancel; without this test the coroutine would sleep
    // one more period.
    if (state->stopped) break;
    co_await wait(period);
  }
}

}  // namespace

asio::awaitable<void> PeriodicJobs::start(std::string name, std::function<asio::awaitable<void>()> job,
                                           std::chrono::steady_clock::duration period,
                                           std::chrono::steady_clock::duration first_wait) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<JobState>();
  running_.push_back(state);
  // Copied before the move below, since both the coroutine and spawn_detached take the name.
  std::string task = name;
  spawn_detached(ex, run_periodic(state, std::move(name), std::move(job), period, first_wait), std::move(task));
}

void PeriodicJobs::stop() {
  for (auto& job : running_) {
    job->stopped = true;
    if (job->timer) job->timer->cancel();
  }
  running_.clear();
}

}  // namespace ocpp_cs::schedules
