#pragma once
// Test tools for the MQTT client: a broker of our own, an independent subscriber, log capture
// and running a coroutine on a fresh event loop.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/proxy.hpp"
#include "mqtt/settings.hpp"

struct mosquitto;
struct mosquitto_message;

namespace mqtt_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The broker of scripts/test.sh, with short reconnection waits; absent without the variables.
std::optional<mqtt::MqttSettings> shared_broker();

// A loopback port that nothing listens on (at the time of asking).
int free_loopback_port();

// A text no other test publishes.
std::string unique_text(const std::string& stem);

// A mosquitto process of the test's own on a free loopback port; stopped on destruction.
// `extra_config` replaces "allow_anonymous true"; "{dir}" in it names the broker's folder, and
// start() also waits for the listeners it adds.
class BrokerProcess {
 public:
  explicit BrokerProcess(std::string extra_config = "");
  ~BrokerProcess();
  void start();  // returns once the broker accepts connections
  void stop();   // terminates it and waits for its end
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  mqtt::MqttSettings settings() const;

 private:
  std::filesystem::path dir_;
  int port_;
  std::vector<int> extra_ports_;
  int pid_ = -1;
};

// An MQTT v5 subscriber on its own thread (libmosquitto's loop thread), subscribed with
// "retain as published" so that the retain flag of each publication is visible.
class Subscriber {
 public:
  struct Received {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
  };
  Subscriber(const std::string& host, int port, std::string filter);
  ~Subscriber();
  std::optional<Received> find(const std::string& topic, const std::string& payload) const;
  std::vector<Received> on_topic(const std::string& topic) const;

 private:
  static void on_connect(mosquitto*, void*, int);
  static void on_subscribe(mosquitto*, void*, int, int, const int*);
  static void on_message(mosquitto*, void*, const mosquitto_message*);
  mosquitto* m_ = nullptr;
  std::string filter_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::vector<Received> received_;
};

// Collects the lines of the named loggers (level "debug"/"info"/"warning"/"error", a space, the
// message) at debug level while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> logger_names = {"mqtt.ocpp2mqtt", "ocpp_cs.utils.helpers"});
  ~LogCapture();
  std::vector<std::string> lines() const;
  int count(const std::string& line) const;
  // The captured lines that start with one of the prefixes, in order.
  std::vector<std::string> matching(const std::vector<std::string>& prefixes) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<std::string> names_;
  std::vector<int> levels_;
};

// Runs the coroutine made by `make(executor)` on a fresh io_context to its end; rethrows its failure.
void run_on_loop(std::function<asio::awaitable<void>(asio::any_io_executor)> make,
                 std::chrono::seconds limit = 60s);

// Sleeps in small steps on the loop until `done` holds or `limit` passes; answers `done()`.
asio::awaitable<bool> poll_until(std::function<bool()> done, std::chrono::milliseconds limit = 5000ms);

// Runs `op` and hands back the error of kind E it failed with (none when it succeeded).
template <class E>
asio::awaitable<std::optional<E>> failure_of(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (const E& e) {
    co_return e;
  }
  co_return std::nullopt;
}

}  // namespace mqtt_test
