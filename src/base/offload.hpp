#pragma once
// Blocking work beside the event loop: a function runs whole on a thread pool and the awaiting
// coroutine resumes on its own executor with the function's result or error. With a deadline the
// coroutine resumes at the latest then, whatever the function is doing: a blocked client library
// may hold a worker thread, never the task that waits for it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ocpp_cs {

namespace offload_detail {

template <class R>
using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// The awaiting coroutine's handler, completed exactly once: by the worker's answer or by the
// deadline, whichever reaches the loop first.
template <class Handler, class Result>
struct Waiter {
  explicit Waiter(Handler h) : handler(std::move(h)) {}
  void complete(std::exception_ptr ep, Result r) {
    std::optional<Handler> h;
    {
      std::lock_guard lk(mu);
      if (handler) {
        h.emplace(std::move(*handler));
        handler.reset();
      }
    }
    if (timer) timer->cancel();
    if (h) std::move(*h)(ep, std::move(r));
  }
  std::mutex mu;
  std::optional<Handler> handler;
  std::optional<boost::asio::steady_timer> timer;
};

struct NoDeadline {
  std::exception_ptr operator()() const { return nullptr; }
};

}  // namespace offload_detail

// Runs f() on `pool`. With a deadline, the caller resumes with the error that `late()` makes once
// the deadline has passed; f then ends unobserved, and is skipped if it only gets a thread after
// the deadline.
template <class R, class F, class Late = offload_detail::NoDeadline>
boost::asio::awaitable<R> offload(boost::asio::thread_pool& pool, F f,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = {},
                                  Late late = {}) {
  using Result = offload_detail::Result<R>;
  auto init = [&pool, f = std::move(f), deadline, late = std::move(late)](auto handler) mutable {
    using Waiter = offload_detail::Waiter<decltype(handler), Result>;
    auto loop = boost::asio::get_associated_executor(handler);
    // Keeps the loop running until the worker has answered, so the answer never lands on a
    // loop that has gone.
    auto home = boost::asio::prefer(loop, boost::asio::execution::outstanding_work.tracked);
    auto waiter = std::make_shared<Waiter>(std::move(handler));
    if (deadline) {
      waiter->timer.emplace(loop, *deadline);
      waiter->timer->async_wait([waiter, late](const boost::system::error_code& ec) {
        if (!ec) waiter->complete(late(), Result{});
      });
    }
    boost::asio::post(pool, [waiter, f = std::move(f), deadline, late, home]() mutable {
      std::exception_ptr ep;
      std::optional<Result> r;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        ep = late();
      } else {
        try {
          if constexpr (std::is_void_v<R>) {
            f();
            r.emplace();
          } else {
            r.emplace(f());
          }
        } catch (...) {
          ep = std::current_exception();
        }
      }
      // The waiter goes along: its last reference must go on the loop, since the loop may end
      // (and take the waiter's timer with it) as soon as this thread lets go of `home`.
      boost::asio::post(home, [waiter = std::move(waiter), ep, r = std::move(r)]() mutable {
        waiter->complete(ep, r ? std::move(*r) : Result{});
      });
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                         void(std::exception_ptr, Result)>(
        std::move(init), boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::exception_ptr, Result)>(
        std::move(init), boost::asio::use_awaitable);
  }
}

}  // namespace ocpp_cs
