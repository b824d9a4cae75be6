#pragma once
// The whole service in-process on its own event-loop thread, on free loopback ports, with a
// blocking WebSocket client for the tests' charge points.
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ocpp_cs/app.hpp"
#include "ocpp_cs/database/store.hpp"
#include "ocpp_cs/settings.hpp"

namespace testing_support {

// Collects the log lines of the service.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  std::size_t count(const std::string& text) const;
  // Waits until a line containing text appears.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

// Raises every service logger to debug while it lives, for the tests that assert debug lines;
// every other test sees the service at its default level (INFO).
class DebugLevel {
 public:
  DebugLevel();
  ~DebugLevel();
  DebugLevel(const DebugLevel&) = delete;
  DebugLevel& operator=(const DebugLevel&) = delete;
};

class ServiceRunner {
 public:
  // Settings for a local installation on free loopback ports unless `adjust` says otherwise.
  // `store`, when given, replaces the one the settings name.
  explicit ServiceRunner(std::function<void(ocpp_cs::Settings&)> adjust = {},
                         std::shared_ptr<ocpp_cs::database::Store> store = nullptr);
  ~ServiceRunner();

  unsigned short ws_port() const { return ws_port_; }
  unsigned short http_port() const { return http_port_; }
  boost::asio::io_context& ioc() { return ioc_; }
  ocpp_cs::Service& service() { return *service_; }
  ocpp_cs::ChargePointRegistry& registry() { return service_->registry(); }

  // Runs fn on the service's loop and waits for its result.
  template <class F>
  auto on_loop(F&& fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    post([&task] { task(); });
    return fut.get();
  }
  void post(std::function<void()> fn);

 private:
  ocpp_cs::ServiceLoop ioc_;
  std::unique_ptr<ocpp_cs::Service> service_;
  std::thread thread_;
  unsigned short ws_port_ = 0, http_port_ = 0;
};

// A charge point: a blocking WebSocket client over loopback.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  // Connects to ws://127.0.0.1:port<target>, offering the given subprotocols (none when empty).
  // Returns false when the handshake was refused.
  bool connect(unsigned short port, const std::string& target, std::vector<std::string> subprotocols = {"ocpp1.6"},
               std::vector<std::pair<std::string, std::string>> headers = {});
  const std::string& agreed_subprotocol() const;
  void send_text(const std::string& text);
  // One message in frames of these pieces (a text message unless `binary`).
  void send_pieces(const std::vector<std::string>& pieces, bool binary = false);
  // The next text message; nullopt when the connection closed or nothing came in time.
  std::optional<std::string> recv(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends a CALL and returns the answer frame with that id; CALLs from the server that arrive
  // meanwhile are answered by `on_call` (default: {"status": "Accepted"}).
  boost::json::array call(const std::string& action, const boost::json::object& payload,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::function<boost::json::value(const std::string& action, const boost::json::object& payload)> on_call;
  // The socket's receive buffer, set before connecting (a small one makes a peer that stops
  // reading block the server's writes early); 0: the system's default.
  int receive_buffer_size = 0;
  std::vector<boost::json::array> server_calls;  // every CALL the server sent, in order
  // True once the server has closed the connection (waits up to limit).
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::optional<int> close_code() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int next_id_ = 1;
};

// One plain HTTP exchange over loopback.
struct HttpAnswer {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  boost::json::value json() const { return boost::json::parse(body); }
};
HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = {}, std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace testing_support
