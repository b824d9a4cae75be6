#pragma once
// How late the event loop runs: a timer wakes every interval and the gap between the wake-up it
// asked for and the one it got goes to the gauge its owner hands it. A loop held up by a long
// synchronous step shows it on the next wake-up.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace prometheus {
class Gauge;
}

namespace ocpp_cs {

class LoopLagProbe {
 public:
  // Starts measuring on `ex` into `lag` (seconds), which outlives the probe; the first
  // measurement comes one interval later.
  LoopLagProbe(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration interval, prometheus::Gauge& lag);
  ~LoopLagProbe();
  LoopLagProbe(const LoopLagProbe&) = delete;
  LoopLagProbe& operator=(const LoopLagProbe&) = delete;

  // Ends the measurements; called on the loop (or after it has stopped). A second call does nothing.
  void stop();

  // Wake-ups measured so far.
  std::size_t samples() const;

  struct State;  // shared with the measuring coroutine

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ocpp_cs
