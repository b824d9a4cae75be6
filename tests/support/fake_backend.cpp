#include "support/fake_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <thread>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Names are compared without regard to case, as HTTP does; of repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

struct FakeBackend::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> seen;
  std::vector<std::pair<std::string, CannedAnswer>> answers;
  std::function<CannedAnswer(const RecordedRequest&)> handler;
  std::size_t in_flight = 0, most_in_flight = 0;

  // A handler runs with the mutex held, so it must not call back into this FakeBackend, which
  // would deadlock. While one is set, the prefix answers are ignored.
  CannedAnswer answer_for(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (handler) return handler(r);
    // Newest first: with answers set for "/a/b" and then "/a", a request for "/a/b" gets the one
    // for "/a".
    for (auto it = answers.rbegin(); it != answers.rend(); ++it)
      if (r.target.rfind(it->first, 0) == 0) return it->second;
    return CannedAnswer{};
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Kept across requests, since a read may already pull in bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      co_await http::async_read(socket, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      {
        std::lock_guard lock(mutex);
        seen.push_back(r);
      }
      CannedAnswer a = answer_for(r);
      {
        // Without a delay nothing suspends between here and the decrement, so on the single thread
        // only a waiting request can overlap others: two that wait together give 2.
        std::lock_guard lock(mutex);
        most_in_flight = std::max(most_in_flight, ++in_flight);
      }
      if (a.delay.count() > 0) {
        asio::steady_timer t(ioc, a.delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      {
        std::lock_guard lock(mutex);
        --in_flight;
      }
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      res.set(http::field::content_type, a.content_type);
      res.keep_alive(req.keep_alive());
      res.body() = a.body;
      // Sets Content-Length from the body, so it has to follow the assignment above.
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(s)), asio::detached);
    }
  }
};

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, as run() returns at once when it has no work.
  asio::co_spawn(impl_->ioc, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Stopping makes run() return even with connections open; the join must follow, because destroying
// a joinable std::thread terminates the program.
FakeBackend::~FakeBackend() {
  impl_->ioc.stop();
  impl_->thread.join();
}

void FakeBackend::set_handler(std::function<CannedAnswer(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeBackend::answer(const std::string& prefix, CannedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers.emplace_back(prefix, std::move(answer));
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<RecordedRequest> FakeBackend::requests_to(const std::string& prefix) const {
  std::vector<RecordedRequest> r;
  for (auto& x : requests())
    if (x.target.rfind(prefix, 0) == 0) r.push_back(x);
  return r;
}

// Polls copies of the records, so the lock is free during the sleeps. The last check catches a
// request that came in the final sleep, and lets a limit of zero still look once.
bool FakeBackend::wait_for(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (requests_to(prefix).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return requests_to(prefix).size() >= count;
}

std::size_t FakeBackend::max_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->most_in_flight;
}

// Forgets the records only; answers, handler and the in-flight peak stay.
void FakeBackend::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

}  // namespace testing_support
