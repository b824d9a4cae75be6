#pragma once
// A first-come-first-served lock for coroutines on one event loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <list>

namespace ocpp_cs {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) { release(); m_ = std::exchange(o.m_, nullptr); }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock; ownership passes straight from the releasing task to the oldest waiter.
  boost::asio::awaitable<Guard> lock();
  // The lock at once when it is free (and nobody waits), else an empty guard: spares the common
  // uncontended case a coroutine frame.
  Guard try_lock() {
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }
  bool locked() const { return locked_; }
  void unlock();

 private:
  struct Waiter {
    boost::asio::steady_timer* timer;
    bool granted = false;
  };
  bool locked_ = false;
  std::list<Waiter> waiters_;
};

}  // namespace ocpp_cs
