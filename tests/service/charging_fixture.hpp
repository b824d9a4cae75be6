#pragma once
// The service in cloud mode with a real store (SQLite file or a fresh MariaDB database), a fake
// backend and the MQTT broker of the test run; a steppable clock; and a charge point "CP1" that
// the backend admits as "CP1*".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "database/store_fixture.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/database/store.hpp"
#include "ocpp_cs/registry.hpp"
#include "base/clock.hpp"
#include "support/fake_backend.hpp"
#include "support/service_fixture.hpp"

namespace charging_test {

namespace json = boost::json;
using ocpp_cs::DateTime;
using ocpp_cs::database::Transaction;
using ocpp_cs::database::TxId;
using namespace std::chrono_literals;

// The service's "now": pinned, moved on by the test.
class TestClock {
 public:
  explicit TestClock(DateTime start) {
    us().store(start.timeline().time_since_epoch().count());
    ocpp_cs::clock::set_override([] { return now(); });
  }
  ~TestClock() { ocpp_cs::clock::set_override({}); }
  static DateTime now() {
    return DateTime::from_timeline(std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(us().load())));
  }
  void advance(std::chrono::microseconds d) { us() += d.count(); }

 private:
  static std::atomic<std::int64_t>& us() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
};

enum class Store { sqlite, mariadb };

// Cloud mode; skips the test when the broker (or, for MariaDB, the server) is not given.
class CloudTest : public ::testing::Test {
 protected:
  void start(Store kind = Store::sqlite, std::function<void(ocpp_cs::Settings&)> adjust = {}) {
    const char* mh = std::getenv("OCPP_TEST_MQTT_HOST");
    const char* mp = std::getenv("OCPP_TEST_MQTT_PORT");
    if (!mh || !mp) GTEST_SKIP() << "OCPP_TEST_MQTT_* not set";
    std::string db_path;
    if (kind == Store::mariadb) {
      mariadb_ = ocpp_cs::database::testing::MariaDbServer::from_env();
      if (!mariadb_) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
      db_name_ = "ocpp_charging_" + std::to_string(::getpid());
      mariadb_->admin("DROP DATABASE IF EXISTS " + db_name_);
      mariadb_->admin("CREATE DATABASE " + db_name_);
      const std::string url = mariadb_->url(db_name_, "mariadb");
      db_engine_ = "mariadb";
      db_path = url.substr(url.find(':') + 1);
    } else {
      dir_ = std::filesystem::temp_directory_path() /
             ("ocpp_charging_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
      std::filesystem::create_directories(dir_);
      db_engine_ = "sqlite";
      db_path = "///" + (dir_ / "transactions.db").string();
    }
    backend.answer("/cp_connect/", {200, R"({"success": true, "infra_id": "CP1*", "is_lama": false})"});
    svc = std::make_unique<testing_support::ServiceRunner>([&](ocpp_cs::Settings& s) {
      s.OCPP_CS.LOCAL_INSTALLATION = false;
      s.OCPP_CS.REFUSED_START_STOP_DELAY = 0.2;
      s.OCPP_CS.RESPONSE_TIMEOUT = 2;
      s.OCPP2HTTP.HOST = "127.0.0.1";
      s.OCPP2HTTP.PORT = backend.port();
      s.MQTT.HOST = mh;
      s.MQTT.PORT = std::atoi(mp);
      s.TDB.ENGINE = db_engine_;
      s.TDB.PATH = db_path;
      if (adjust) adjust(s);
    });
  }

  void TearDown() override {
    // The test's charge points have gone; let their disconnections (store writes, offline
    // signal, history records) end before the service stops.
    for (int i = 0; svc && i < 300; ++i) {
      if (svc->on_loop([&] { return svc->registry().empty(); })) break;
      std::this_thread::sleep_for(10ms);
    }
    svc.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (mariadb_) mariadb_->admin("DROP DATABASE IF EXISTS " + db_name_);
  }

  // The row of a transaction as the store holds it.
  std::optional<Transaction> row(TxId id, const std::string& infra = "CP1*") {
    auto* store = &dynamic_cast<ocpp_cs::database::SqlStore&>(*svc->service().store());
    return boost::asio::co_spawn(svc->ioc(), store->get_transaction(id, infra), boost::asio::use_future).get();
  }

  testing_support::FakeBackend backend;
  TestClock clock{DateTime{2024, 5, 1, 10, 0, 0}};
  std::unique_ptr<testing_support::ServiceRunner> svc;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::optional<ocpp_cs::database::testing::MariaDbServer> mariadb_;
  std::string db_name_, db_engine_;
};

// The payload of a CALLRESULT; fails the test for anything else.
inline json::object result_of(const json::array& frame) {
  EXPECT_EQ(frame.at(0).as_int64(), 3) << json::serialize(frame);
  if (frame.size() < 3 || !frame.at(2).is_object()) return {};
  return frame.at(2).as_object();
}

inline json::object sampled(std::string value, std::initializer_list<std::pair<const char*, const char*>> more = {}) {
  json::object o{{"value", value}};
  for (const auto& [k, v] : more) o[k] = v;
  return o;
}

inline json::object meter_value(const std::string& ts, json::array values) {
  return json::object{{"timestamp", ts}, {"sampledValue", std::move(values)}};
}

// Runs fn with the registered session of `infra_id` on the service's loop.
template <class F>
auto with_session(testing_support::ServiceRunner& svc, F fn, const std::string& infra_id = "CP1*") {
  return svc.on_loop([&] {
    auto cp = svc.registry().find(infra_id);
    if (!cp) throw std::runtime_error("no session " + infra_id);
    return fn(*cp);
  });
}

// Lets the service's calls of the next while arrive, then has the client answer them (on the way
// to the answer of a Heartbeat).
inline void pump(testing_support::WsClient& c, std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  (void)c.call("Heartbeat", {});
}

}  // namespace charging_test
