/*
 * Runs the service on a background event-loop thread and lets a test drive it from its own thread
 * through blocking WebSocket and HTTP clients. The service object is reached by posting work to
 * its loop, and the ports the system picked are read back the same way. Both clients connect over
 * loopback and use an io_context of their own, so they share no state with the service's loop. Log
 * lines take another path: one shared sink copies each message into the collectors registered at
 * that moment, where tests search them under a lock.
 */
#include "support/service_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "mqtt/proxy.hpp"
#include "ocpp_cs/registry.hpp"
#include "base/logging.hpp"
#include "base/service_stop.hpp"
#include "support/wait.hpp"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// One tap in every logger, installed before any test runs: adding a sink to a logger that a
// running service thread uses would race with its logging. LogLines objects register with it.
class LogLines::Sink {
 public:
  // Guards `lines`, which logging threads append to while a test thread reads.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Returns a copy, so the caller can search it while the service goes on logging.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

namespace {
// Both the tap and DebugLevel work from this list; a logger not named here is neither captured nor
// raised to debug by them.
const char* kLoggers[] = {"ocpp_cs.main", "ocpp_cs.cp", "ocpp_cs.utils.task", "ocpp_cs.utils.helpers", "ocpp",
                          "net.ws_server", "net.http_server", "ocpp_cs.api", "mqtt.ocpp2mqtt", "ocpp_cs.database",
                          "ocpp_cs.schedules"};

class Tap : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void add(std::shared_ptr<LogLines::Sink> s) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(s));
  }
  // Delivery holds the same mutex, so once this returns no further line reaches the collector.
  void remove(const std::shared_ptr<LogLines::Sink>& s) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), s), listeners_.end());
  }

 protected:
  // Stores the bare message text, without time or level. The payload is only a view into the
  // logger's buffer, hence the copy. Locks are taken in the order list, then collector; snapshot()
  // takes only the second, so the two cannot deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(listeners_mutex_);
    for (auto& l : listeners_) {
      std::lock_guard l2(l->mutex);
      l->lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
  }
  void flush_() override {}

 private:
  std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<LogLines::Sink>> listeners_;
};

// The static initializer runs once, so repeated calls do not add the sink to a logger twice.
Tap& tap() {
  static auto t = [] {
    auto p = std::make_shared<Tap>();
    for (auto* name : kLoggers) {
      auto& lg = ocpp_cs::log::get(name);
      lg.sinks().push_back(p);
    }
    return p;
  }();
  return *t;
}

// Before main: no service thread exists yet.
[[maybe_unused]] const bool kTapInstalled = (tap(), true);
}  // namespace

DebugLevel::DebugLevel() {
  for (auto* name : kLoggers) ocpp_cs::log::get(name).set_level(spdlog::level::debug);
}

// Sets info rather than the level found at construction, so with two overlapping objects the first
// to go ends debug output for both.
DebugLevel::~DebugLevel() {
  for (auto* name : kLoggers) ocpp_cs::log::get(name).set_level(spdlog::level::info);
}

// Collects from this moment on; lines logged earlier are not seen.
LogLines::LogLines() : sink_(std::make_shared<Sink>()) { tap().add(sink_); }

LogLines::~LogLines() { tap().remove(sink_); }

std::vector<std::string> LogLines::lines() const { return sink_->snapshot(); }

bool LogLines::contains(const std::string& text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line that holds the text twice adds one.
std::size_t LogLines::count(const std::string& text) const {
  auto l = lines();
  return std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

// A line collected before the call satisfies it at once. The check after the loop catches a line
// that arrived during the last sleep, and gives a zero limit one look.
bool LogLines::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (contains(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return contains(text);
}

// ---------------------------------------------------------------------------------------------
ServiceRunner::ServiceRunner(std::function<void(ocpp_cs::Settings&)> adjust,
                             std::shared_ptr<ocpp_cs::database::Store> store) {
  ocpp_cs::Settings s;
  s.OCPP_CS.LOCAL_INSTALLATION = true;
  s.OCPP_CS.WEBSOCKETS_HOST = "127.0.0.1";
  // Port 0 makes the system choose a free port, so the real number is known only after listening
  // starts and is read back below.
  s.OCPP_CS.WEBSOCKETS_PORT = 0;
  s.HTTP.HOST = "127.0.0.1";
  s.HTTP.PORT = 0;
  s.OCPP_CS.RESPONSE_TIMEOUT = 2;
  // Runs after the defaults are set, so a test can override each of them.
  if (adjust) adjust(s);
  service_ = std::make_unique<ocpp_cs::Service>(ioc_, std::move(s), std::move(store));
  // Only queued here; it starts to run when the thread below enters ioc_.run().
  auto started = asio::co_spawn(ioc_, service_->start(), asio::use_future);
  std::promise<void> ready;
  thread_ = std::thread([this] {
    // Keeps run() from returning whenever the loop has nothing pending; the destructor ends it
    // with ioc_.stop().
    auto guard = asio::make_work_guard(ioc_);
    ioc_.run();
  });
  // Blocks until start() has finished, and only then is the WebSocket port asked for.
  started.get();
  ws_port_ = on_loop([this] { return service_->ws_port(); });
  post([this] { asio::co_spawn(ioc_, service_->run(), [](std::exception_ptr) {}); });
  // The HTTP server listens once its start-up steps have run.
  for (int i = 0; i < 500 && http_port_ == 0; ++i) {
    // A port of 0 means not listening yet. With 500 tries 10 ms apart the wait lasts about 5
    // seconds, after which http_port_ stays 0 and construction still completes.
    http_port_ = on_loop([this] { return service_->http_port(); });
    if (http_port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceRunner::~ServiceRunner() {
  // Needs the loop still running: on_loop waits for the posted work, so both this and the registry
  // check must come before ioc_.stop().
  on_loop([this] {
    service_->stop();
    return 0;
  });
  // Charge points that have gone leave their sessions once their closing steps are over. A session
  // a test still holds open keeps this wait to its limit, and is then cut off below.
  (void)wait_until([this] { return on_loop([this] { return service_->registry().empty(); }); }, std::chrono::seconds(10));
  ioc_.stop();
  // After the join no other thread runs the loop, so the remaining tasks and the service can be
  // taken down from here.
  thread_.join();
  // Tasks still suspended (a disconnection publishing its record) end before their clients go.
  ioc_.abandon();
  service_.reset();
}

// Returns without waiting. on_loop builds on it and then blocks, so calling on_loop from the
// loop's own thread would wait forever.
void ServiceRunner::post(std::function<void()> fn) { asio::post(ioc_, std::move(fn)); }

// ---------------------------------------------------------------------------------------------
struct WsClient::Impl {
  // No thread runs this context; asynchronous work advances only while recv() runs it. It is
  // declared before `ws` because the stream is built on it and must be destroyed first.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::string subprotocol;
  bool closed = false;
  // Filled only when a read ends with the peer's close frame; a connection that just drops leaves
  // it empty.
  std::optional<int> code;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Closes the TCP socket without a WebSocket closing handshake, so the server sees the peer simply
// vanish unless close() was called before.
WsClient::~WsClient() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

// Only a failed handshake gives false; a TCP connection that cannot be made throws.
bool WsClient::connect(unsigned short port, const std::string& target, std::vector<std::string> subprotocols,
                       std::vector<std::pair<std::string, std::string>> headers) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  if (receive_buffer_size > 0) {
    // The option needs an open socket, and is set before connecting because the window scale is
    // settled during the TCP handshake.
    impl_->ws.next_layer().open(tcp::v4());
    impl_->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer_size));
  }
  impl_->ws.next_layer().connect(ep);
  std::string offered;
  // Joins the offers into one header value: "a" and "b" become "a, b".
  for (const auto& p : subprotocols) offered += (offered.empty() ? "" : ", ") + p;
  impl_->ws.set_option(websocket::stream_base::decorator([offered, headers](websocket::request_type& req) {
    if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
    // set() replaces a field of the same name, so a caller's header wins over the one set just
    // above.
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  boost::system::error_code ec;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return false;
  impl_->subprotocol = std::string(res[http::field::sec_websocket_protocol]);
  return true;
}

const std::string& WsClient::agreed_subprotocol() const { return impl_->subprotocol; }

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_pieces(const std::vector<std::string>& pieces, bool binary) {
  impl_->ws.binary(binary);
  // The first argument marks the final frame: three pieces go out with false, false, true. An
  // empty list sends nothing.
  for (std::size_t i = 0; i < pieces.size(); ++i) impl_->ws.write_some(i + 1 == pieces.size(), asio::buffer(pieces[i]));
  // Returns the stream to text mode after a binary message.
  impl_->ws.text(true);
}

std::optional<std::string> WsClient::recv(std::chrono::milliseconds limit) {
  if (impl_->closed) return std::nullopt;
  beast::flat_buffer buf;
  boost::system::error_code ec;
  bool done = false;
  impl_->ws.async_read(buf, [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // A context that ran out of work or was stopped stays stopped, and run_for would return at once
  // without this.
  impl_->ioc.restart();
  impl_->ioc.run_for(limit);
  if (!done) {
    // Nothing in time: abandon the read without closing.
    impl_->ws.next_layer().cancel();
    impl_->ioc.restart();
    // Lets the cancelled read's handler run before returning, since it writes to this function's
    // locals.
    impl_->ioc.run_for(std::chrono::milliseconds(200));
    return std::nullopt;
  }
  if (ec) {
    impl_->closed = true;
    if (ec == websocket::error::closed) impl_->code = impl_->ws.reason().code;
    return std::nullopt;
  }
  return beast::buffers_to_string(buf.data());
}

// Ids run "t1", "t2" and so on for each client. Any frame other than a CALL that bears the id is
// returned, errors included; those with another id are dropped. An empty array means the time ran
// out or the connection ended.
boost::json::array WsClient::call(const std::string& action, const boost::json::object& payload,
                                  std::chrono::milliseconds limit) {
  const std::string id = "t" + std::to_string(next_id_++);
  send_text(boost::json::serialize(boost::json::array{2, id, action, payload}));
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Passes on only the time left, so server CALLs handled in between do not extend the limit.
    auto msg = recv(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!msg) break;
    auto frame = boost::json::parse(*msg).as_array();
    // 2 marks a CALL, [2, id, action, payload]; the reply is [3, same id, answer], which lets the
    // server match it.
    if (frame[0].as_int64() == 2) {
      server_calls.push_back(frame);
      boost::json::value answer = on_call ? on_call(std::string(frame[2].as_string()), frame[3].as_object())
                                          : boost::json::value(boost::json::object{{"status", "Accepted"}});
      send_text(boost::json::serialize(boost::json::array{3, frame[1], answer}));
      continue;
    }
    if (frame[1].as_string() == id) return frame;
  }
  return {};
}

// Keeps reading because a close is noticed only by a read. CALLs arriving meanwhile are recorded
// and accepted without consulting `on_call`.
bool WsClient::wait_closed(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!impl_->closed && std::chrono::steady_clock::now() < until) {
    auto msg = recv(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (msg) {
      auto frame = boost::json::parse(*msg).as_array();
      if (frame[0].as_int64() == 2) {
        server_calls.push_back(frame);
        send_text(boost::json::serialize(boost::json::array{3, frame[1], boost::json::object{{"status", "Accepted"}}}));
      }
    }
  }
  return impl_->closed;
}

std::optional<int> WsClient::close_code() const { return impl_->code; }

void WsClient::close() {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  // Set even if the closing handshake failed, so later recv() calls return at once.
  impl_->closed = true;
}

// ---------------------------------------------------------------------------------------------
std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  // Names match regardless of case, and the first of several equal ones is returned.
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) {
    // Checked after the caller's headers are copied, so JSON is only the fallback type.
    if (req[http::field::content_type].empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Derives Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(socket, buf, res, ec);
  HttpAnswer a;
  a.status = static_cast<int>(res.result_int());
  a.reason = std::string(res.reason());
  // Repeated fields stay separate entries, in the order the response iterates them.
  for (const auto& f : res) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = res.body();
  return a;
}

}  // namespace testing_support
