#pragma once
// First-come-first-served locks for coroutines on one event loop: a counting semaphore that
// bounds how many tasks do something at once, and the mutex as its one-permit case.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <utility>

namespace ocpp_cs {

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) { release(); s_ = std::exchange(o.s_, nullptr); }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->release();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

  // Waits for a permit; a returned permit passes straight to the oldest waiter, so waiters are
  // served in arrival order and none is passed over.
  boost::asio::awaitable<Permit> acquire();
  // A permit at once when one is free, else an empty one: spares the common uncontended case a
  // coroutine frame.
  Permit try_acquire() {
    if (available_ == 0) return Permit();
    --available_;
    return Permit(this);
  }
  std::size_t available() const { return available_; }
  std::size_t waiting() const { return waiters_.size(); }
  void release();

 private:
  struct Waiter {
    boost::asio::steady_timer* timer;
    bool granted = false;
  };
  std::size_t available_;
  std::list<Waiter> waiters_;
};

class AsyncMutex : public AsyncSemaphore {
 public:
  using Guard = Permit;
  AsyncMutex() : AsyncSemaphore(1) {}
  boost::asio::awaitable<Guard> lock() { return acquire(); }
  Guard try_lock() { return try_acquire(); }
  bool locked() const { return available() == 0; }
};

}  // namespace ocpp_cs
