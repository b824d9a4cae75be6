#pragma once
// An in-memory WebSocket: the test pushes the charge point's messages and reads what the session
// sent.
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "ocpp/connection.hpp"
#include "base/errors.hpp"

namespace ocpp::testing {

namespace asio = boost::asio;

class FakeConnection : public Connection {
 public:

  // The charge point side.
  void push(std::string text) {
    in_.push_back(std::move(text));
    wake();
  }
  void close_remote(std::string reason = "received 1000 (OK); then sent 1000 (OK)") {
    closed_ = true;
    reason_ = std::move(reason);
    wake();
  }
  // The next message the session sent (waits at most `limit`); "" when none came.
  asio::awaitable<std::string> next_sent(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.empty() && std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (out_.empty()) co_return std::string();
    std::string s = std::move(out_.front());
    out_.pop_front();
    co_return s;
  }
  asio::awaitable<boost::json::array> next_frame() {
    std::string s = co_await next_sent();
    if (s.empty()) co_return boost::json::array();
    co_return boost::json::parse(s).as_array();
  }
  std::size_t pending_out() const { return out_.size(); }
  // The oldest message the session sent and nobody took yet, without waiting.
  std::optional<std::string> take_sent() {
    if (out_.empty()) return std::nullopt;
    std::string s = std::move(out_.front());
    out_.pop_front();
    return s;
  }
  std::size_t pending_in() const { return in_.size(); }  // pushed but not yet read by the session

  // Connection
  asio::awaitable<Received> recv() override {
    for (;;) {
      if (!in_.empty()) {
        std::string s = std::move(in_.front());
        in_.pop_front();
        co_return Received{std::move(s)};
      }
      if (closed_) co_return Received{reason_, true};
      // Sleeps until the charge point side pushes or closes: a loop with nothing to read is idle,
      // so a caller may run the event loop until nothing is left to do.
      asio::steady_timer arrival(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      struct Watch {
        asio::steady_timer*& slot;
        ~Watch() { slot = nullptr; }  // also when the loop destroys the suspended read
      } watch{arrival_};
      arrival_ = &arrival;
      boost::system::error_code ec;
      co_await arrival.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  asio::awaitable<bool> send(std::string text) override {
    if (closed_) co_return false;
    out_.push_back(std::move(text));
    co_return true;
  }
  std::string close_reason() const override { return closed_ ? reason_ : std::string(); }
  asio::awaitable<void> close(int, std::string) override {
    close_remote("sent 1000 (OK); then received 1000 (OK)");
    co_return;
  }
  bool is_closed() const override { return closed_; }
  const std::string& request_path() const override { return path_; }

 private:
  void wake() {
    if (arrival_) arrival_->cancel();
  }

  std::deque<std::string> in_, out_;
  asio::steady_timer* arrival_ = nullptr;  // the read waiting for the charge point side
  bool closed_ = false;
  std::string reason_;
  std::string path_ = "/ocpp/CP1";
};

// Polls until `ready()` or `limit` passes; returns ready().
inline asio::awaitable<bool> wait_until(std::function<bool()> ready,
                                        std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return ready();
}

// A flag that coroutines can wait for.
struct Signal {
  bool set = false;
  void notify() { set = true; }
  asio::awaitable<void> wait() { co_await wait_until([this] { return set; }, std::chrono::seconds(5)); }
};

// Runs a test body on a fresh event loop, bounded in time; rethrows its failure.
inline void run_test(std::function<asio::awaitable<void>(asio::io_context&)> body,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
  asio::io_context io;
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    err = e;
    done = true;
    io.stop();
  });
  io.run_for(limit);
  if (err) std::rethrow_exception(err);
  if (!done) throw std::runtime_error("test body did not finish in time");
}

}  // namespace ocpp::testing
