#pragma once
// Cloud-mode test tools: settings pointing at the fake backend and the test broker, a subscriber
// that collects the history records, and charge points that answer the service's CALLs freely.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/mosquitto_client.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "support/fake_backend.hpp"
#include "support/service_fixture.hpp"

namespace cloud_test {

using namespace std::chrono_literals;
namespace json = boost::json;

struct Broker {
  std::string host;
  int port = 0;
};

inline std::optional<Broker> broker() {
  const char* h = std::getenv("OCPP_TEST_MQTT_HOST");
  const char* p = std::getenv("OCPP_TEST_MQTT_PORT");
  if (!h || !p) return std::nullopt;
  return Broker{h, std::atoi(p)};
}

#define CLOUD_TEST_NEEDS_BROKER()                                                        \
  if (!cloud_test::broker()) GTEST_SKIP() << "OCPP_TEST_MQTT_HOST/PORT not set";

// A history topic prefix no other test uses.
inline std::string unique_history_prefix(const std::string& stem) {
  static std::atomic<int> n{0};
  return "/history/t-" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Cloud mode against `backend` and the test broker, history records under `history_prefix`,
// the store in a fresh SQLite file.
inline void cloud_settings(ocpp_cs::Settings& s, const testing_support::FakeBackend& backend,
                           const std::string& history_prefix) {
  const auto b = *broker();
  s.OCPP_CS.LOCAL_INSTALLATION = false;
  s.OCPP2HTTP.HOST = "127.0.0.1";
  s.OCPP2HTTP.PORT = backend.port();
  s.MQTT.HOST = b.host;
  s.MQTT.PORT = b.port;
  s.MQTT.TOPIC_PUB_HISTORY_PREF = history_prefix;
  s.MQTT.TOPIC_SUBSCRIPTIONS = {};
  s.MQTT.RECONNECT_CHECK_WAIT = 100ms;
  s.MQTT.RECONNECT_RETRY_DELAY = 100ms;
  const auto db = std::filesystem::temp_directory_path() /
                  ("ocpp-cs-test-" + std::to_string(::getpid()) + "-" + history_prefix.substr(11) + ".db");
  std::filesystem::remove(db);
  s.TDB.ENGINE = "sqlite";
  s.TDB.PATH = "///" + db.string();
}

// Collects the history records published below a prefix.
class HistorySubscriber {
 public:
  struct Record {
    std::string topic;
    json::object data;
    std::string action() const { return std::string(data.at("tags").at("action").as_string()); }
    const json::value& request() const { return data.at("fields").at("request"); }
    const json::value& response() const { return data.at("fields").at("response"); }
    const json::value& infra_id() const { return data.at("tags").at("infra_id"); }
  };

  explicit HistorySubscriber(const std::string& prefix) : filter_(prefix + "/#") {
    mqtt::init_mosquitto_library();
    const auto b = *broker();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      auto* s = static_cast<HistorySubscriber*>(self);
      // "prefix/#" also matches "prefix" itself, where records without infrastructure id go.
      if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<HistorySubscriber*>(self);
      std::lock_guard lock(s->mutex_);
      ++s->subscribed_;
      s->cv_.notify_all();
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* s = static_cast<HistorySubscriber*>(self);
      std::string payload(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
      std::lock_guard lock(s->mutex_);
      s->records_.push_back({msg->topic, json::parse(payload).as_object()});
      s->cv_.notify_all();
    });
    if (mosquitto_connect(m_, b.host.c_str(), b.port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("subscriber cannot connect");
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 5s, [this] { return subscribed_ >= 1; }))
      throw std::runtime_error("subscription not acknowledged");
  }
  ~HistorySubscriber() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<Record> with_action(const std::string& action) const {
    std::vector<Record> out;
    for (auto& r : records())
      if (r.action() == action) out.push_back(r);
    return out;
  }
  // Waits until `count` records with this action have arrived.
  std::vector<Record> wait_for(const std::string& action, std::size_t count = 1,
                               std::chrono::milliseconds limit = 5s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = with_action(action);
      if (r.size() >= count) return r;
      std::this_thread::sleep_for(10ms);
    }
    return with_action(action);
  }

 private:
  mosquitto* m_ = nullptr;
  std::string filter_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int subscribed_ = 0;
  std::vector<Record> records_;
};

// The admission answer the fake backend gives for a known charge point.
inline testing_support::CannedAnswer admitted(const std::string& infra, const std::string& extra = R"("is_lama": false)") {
  return {200, R"({"success": true, "infra_id": ")" + infra + R"(", )" + extra + "}"};
}

// Runs an operation of the session registered under `infra` on the service's loop and waits for it.
template <class F>
auto run_on_session(testing_support::ServiceRunner& svc, const std::string& infra, F make_op,
                    std::chrono::milliseconds limit = 10s) {
  auto cp = svc.on_loop([&] { return svc.registry().find(infra); });
  if (!cp) throw std::runtime_error("no session " + infra);
  auto fut = boost::asio::co_spawn(svc.ioc(), make_op(cp), boost::asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not end");
  return fut.get();
}

// Runs a coroutine on the service's loop and waits for its result.
template <class T>
T run_awaitable(testing_support::ServiceRunner& svc, boost::asio::awaitable<T> op,
                std::chrono::milliseconds limit = 15s) {
  auto fut = boost::asio::co_spawn(svc.ioc(), std::move(op), boost::asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not end");
  return fut.get();
}

// Waits until cond holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Closes a charge point's connection and waits until its disconnection (offline signal included)
// has ended, so that nothing of it still runs when the service goes away.
inline bool close_and_wait(testing_support::ServiceRunner& svc, testing_support::WsClient& c, const std::string& infra) {
  c.close();
  return eventually([&] { return !svc.on_loop([&] { return svc.registry().contains(infra); }); }, 10s);
}

}  // namespace cloud_test
