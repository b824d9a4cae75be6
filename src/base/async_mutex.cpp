/*
 * Queues coroutines that find no free permit and hands each released permit to the oldest
 * ungranted waiter. A waiter sleeps on a timer that never expires; release() marks it granted and
 * cancels the timer. Nothing here locks the counter or the list, so callers must share one event
 * loop.
 */
#include "base/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ocpp_cs {

namespace asio = boost::asio;

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (available_ > 0) {
    --available_;
    co_return Permit(this);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto it = waiters_.insert(waiters_.end(), Waiter{&timer});
  // Leaves the queue if this task is torn down while waiting; passes the permit on if it was granted.
  struct Leave {
    AsyncSemaphore* s;
    std::list<Waiter>::iterator it;
    bool done = false;
    ~Leave() {
      if (done) return;
      const bool granted = it->granted;
      s->waiters_.erase(it);
      if (granted) s->release();
    }
  } leave{this, it};
  // The flag decides, not the wake-up: a wait that ends without a grant starts again.
  while (!it->granted) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  leave.done = true;
  waiters_.erase(it);
  co_return Permit(this);
}

void AsyncSemaphore::release() {
  for (auto& w : waiters_) {
    if (!w.granted) {
      w.granted = true;
      w.timer->cancel();
      return;
    }
  }
  ++available_;
}

}  // namespace ocpp_cs
