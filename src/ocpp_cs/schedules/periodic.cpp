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

namespace {

// A running job as stop_periodic_tasks sees it. The timer belongs to the job's coroutine; the
// pointer is cleared when that coroutine ends or is destroyed.
struct JobState {
  asio::steady_timer* timer = nullptr;
  bool stopped = false;
};

std::vector<std::shared_ptr<JobState>>& running_jobs() {
  static std::vector<std::shared_ptr<JobState>> jobs;
  return jobs;
}

asio::awaitable<void> run_periodic(std::shared_ptr<JobState> state, std::string name,
                                   std::function<asio::awaitable<void>()> job,
                                   std::chrono::steady_clock::duration period,
                                   std::chrono::steady_clock::duration first_wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  state->timer = &timer;
  struct Detach {
    JobState& s;
    ~Detach() { s.timer = nullptr; }
  } detach{*state};

  auto wait = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    timer.expires_after(d);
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
    if (state->stopped) break;
    co_await wait(period);
  }
}

}  // namespace

asio::awaitable<void> start_periodic_job(std::string name, std::function<asio::awaitable<void>()> job,
                                         std::chrono::steady_clock::duration period,
                                         std::chrono::steady_clock::duration first_wait) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<JobState>();
  running_jobs().push_back(state);
  std::string task = name;
  spawn_detached(ex, run_periodic(state, std::move(name), std::move(job), period, first_wait), std::move(task));
}

void stop_periodic_tasks() {
  for (auto& job : running_jobs()) {
    job->stopped = true;
    if (job->timer) job->timer->cancel();
  }
  running_jobs().clear();
}

}  // namespace ocpp_cs::schedules
