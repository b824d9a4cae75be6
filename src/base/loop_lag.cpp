/*
 * A detached coroutine sleeps for the interval, compares the time it woke with the time it was
 * due, and writes the difference to the gauge. Probe and coroutine share one State: stop() sets
 * its flag and cancels the timer, which ends the loop.
 */
#include "base/loop_lag.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <prometheus/gauge.h>

#include "base/task.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;

// Shared by the probe and its coroutine. The timer belongs to the coroutine's frame: when the
// loop is shut down with the coroutine still waiting, the frame goes and the pointer is cleared.
struct LoopLagProbe::State {
  std::chrono::steady_clock::duration interval;
  prometheus::Gauge* lag = nullptr;
  asio::steady_timer* timer = nullptr;
  bool stopped = false;
  std::size_t samples = 0;
};

namespace {

asio::awaitable<void> measure(std::shared_ptr<LoopLagProbe::State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  state->timer = &timer;
  struct Detach {
    LoopLagProbe::State& s;
    ~Detach() { s.timer = nullptr; }
  } detach{*state};
  while (!state->stopped) {
    const auto due = std::chrono::steady_clock::now() + state->interval;
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait also resumes here, and must not be counted as a sample.
    if (state->stopped) break;
    // Due at 10.0 s and woken at 10.25 s gives 0.25.
    const auto late = std::max(std::chrono::steady_clock::now() - due, std::chrono::steady_clock::duration::zero());
    state->lag->Set(std::chrono::duration<double>(late).count());
    ++state->samples;
  }
}

}  // namespace

LoopLagProbe::LoopLagProbe(asio::any_io_executor ex, std::chrono::steady_clock::duration interval,
                           prometheus::Gauge& lag)
    : state_(std::make_shared<State>()) {
  state_->interval = interval;
  state_->lag = &lag;
  // The coroutine holds its own reference to the state, which may therefore outlive the probe.
  spawn_detached(ex, measure(state_), "event_loop_lag");
}

LoopLagProbe::~LoopLagProbe() { stop(); }

void LoopLagProbe::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  // Null before the coroutine first runs and after it ends; the flag alone then suffices.
  if (state_->timer) state_->timer->cancel();
}

std::size_t LoopLagProbe::samples() const { return state_->samples; }

}  // namespace ocpp_cs
