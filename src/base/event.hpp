/*
 * Waiters sleep on a timer set to the far end of the clock; set() raises a flag and cancels the
 * timer, and a wait begun later returns at once.
 */
#pragma once
// A one-shot signal between tasks of the event loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ocpp_cs {

class Event {
 public:
  explicit Event(boost::asio::any_io_executor ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  void set() {
    // Raised before the cancel, so a woken waiter finds it set.
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }
  boost::asio::awaitable<void> wait() {
    while (!set_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace ocpp_cs
