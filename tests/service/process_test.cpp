// The service as an operator runs it: the installed program in a process of its own, stopped by
// signals, watched through /ready, ending with an exit status a supervisor can act on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.hpp"
#include "support/fake_backend.hpp"
#include "support/process.hpp"
#include "support/service_fixture.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::free_port;
using testing_support::Process;
using testing_support::WsClient;

// A broker of the test's own, which it can take away.
class OwnBroker {
 public:
  explicit OwnBroker(const fs::path& dir) : port_(free_port()) {
    const auto conf = dir / "mosquitto.conf";
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    proc_.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf.string()},
                  std::map<std::string, std::string>{}, make_dir(dir / "broker"));
    for (int i = 0; i < 100 && !accepts(); ++i) std::this_thread::sleep_for(20ms);
  }
  unsigned short port() const { return port_; }
  bool accepts() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }
  void stop() { proc_.reset(); }

 private:
  static fs::path make_dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  unsigned short port_;
  std::optional<Process> proc_;
};

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::temp_directory_path() / ("ocpp-cs-process-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Every charge point is admitted under its own id with a "*".
    backend.set_handler([](const testing_support::RecordedRequest& r) {
      testing_support::CannedAnswer a;
      const std::string prefix = "/cp_connect/";
      if (r.target.rfind(prefix, 0) == 0) {
        const auto id = r.target.substr(prefix.size(), r.target.find_first_of("/?", prefix.size()) - prefix.size());
        a.body = json::serialize(json::object{{"success", true}, {"infra_id", id + "*"}, {"is_lama", false}});
      }
      return a;
    });
  }
  void TearDown() override {
    proc.reset();
    fs::remove_all(dir_);
  }

  // Cloud mode against the fake backend and the given broker, the store in a SQLite file.
  void start(unsigned short broker_port, std::map<std::string, std::string> more = {}) {
    ws_port = free_port();
    http_port = free_port();
    std::map<std::string, std::string> env{
        {"OCPP_CS_LOCAL_INSTALLATION", "false"},
        {"OCPP_CS_WEBSOCKETS_HOST", "127.0.0.1"},
        {"OCPP_CS_WEBSOCKETS_PORT", std::to_string(ws_port)},
        {"OCPP_CS_HTTP_HOST", "127.0.0.1"},
        {"OCPP_CS_HTTP_PORT", std::to_string(http_port)},
        {"OCPP_CS_OCPP2HTTP_HOST", "127.0.0.1"},
        {"OCPP_CS_OCPP2HTTP_PORT", std::to_string(backend.port())},
        {"MQTT_HOST", "127.0.0.1"},
        {"MQTT_PORT", std::to_string(broker_port)},
        {"MQTT_RECONNECT_CHECK_WAIT", "0.1"},
        {"MQTT_RECONNECT_RETRY_DELAY", "0.1"},
        {"TOPIC_PUBLISH_HISTORY_PREFIX", "/history/process-" + std::to_string(::getpid())},
        {"OCPP_CS_TDB_ENGINE", "sqlite"},
        {"OCPP_CS_TDB_PATH", "///" + (dir_ / "transactions.db").string()},
        {"OCPP_CS_SHUTDOWN_TIMEOUT", "10"},
    };
    for (auto& [k, v] : more) env[k] = v;
    proc.emplace(std::vector<std::string>{test_paths::service_binary(), "--no-startup-profile"}, env, dir_);
    ASSERT_TRUE(proc->started());
  }

  // Waits until /ready answers `status`; the last answer either way.
  testing_support::HttpAnswer wait_ready(int status, std::chrono::milliseconds limit = 20s) {
    testing_support::HttpAnswer last;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && proc->running()) {
      try {
        last = testing_support::http_request(http_port, "GET", "/ready");
        if (last.status == status) return last;
      } catch (const std::exception&) {
        // not listening yet
      }
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  // A booted charge point with an open transaction and one meter reading on connector 1.
  std::int64_t charge(WsClient& cp, const std::string& id, const std::string& reading) {
    EXPECT_TRUE(cp.connect(ws_port, "/ocpp/" + id));
    auto boot = cp.call("BootNotification", {{"chargePointVendor", "V"}, {"chargePointModel", "M"}});
    EXPECT_EQ(boot.at(0).as_int64(), 3) << json::serialize(boot);
    auto started = cp.call("StartTransaction", {{"connectorId", 1}, {"idTag", "TAG1"}, {"meterStart", 1000},
                                                {"timestamp", "2024-05-01T10:00:00Z"}});
    const auto tx = started.at(2).at("transactionId").as_int64();
    json::array values{json::object{{"value", reading}}};
    (void)cp.call("MeterValues", {{"connectorId", 1}, {"transactionId", tx},
                                  {"meterValue", json::array{json::object{{"timestamp", "2024-05-01T10:01:00Z"},
                                                                          {"sampledValue", values}}}}});
    return tx;
  }

  std::optional<double> meter_stop(std::int64_t tx, const std::string& infra_id) {
    sqlite3* db = nullptr;
    std::optional<double> out;
    if (sqlite3_open_v2((dir_ / "transactions.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT meter_stop FROM ocpp_transaction WHERE id = ? AND infra_id = ?", -1, &st, nullptr);
      sqlite3_bind_int64(st, 1, tx);
      sqlite3_bind_text(st, 2, infra_id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) out = sqlite3_column_double(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  std::optional<unsigned short> shared_broker() {
    const char* p = std::getenv("OCPP_TEST_MQTT_PORT");
    if (!p) return std::nullopt;
    return static_cast<unsigned short>(std::atoi(p));
  }

  testing_support::FakeBackend backend;
  std::optional<Process> proc;
  unsigned short ws_port = 0, http_port = 0;
  fs::path dir_;
};

struct StopSignal {
  int signal;
  const char* printed;  // what the process prints at its end
};

class StopBySignal : public ServiceProcess, public ::testing::WithParamInterface<StopSignal> {};

// An orderly stop: every charge point hears "going away", its open transaction keeps the last
// reading, the backend learns it went offline, and the process ends well within the deadline.
TEST_P(StopBySignal, ClosesChargePointsAfterTheirClosingSteps) {
  const auto broker = shared_broker();
  if (!broker) GTEST_SKIP() << "OCPP_TEST_MQTT_PORT not set";
  start(*broker);
  ASSERT_EQ(wait_ready(200).status, 200) << proc->err();
  WsClient cp1, cp2;
  const auto tx1 = charge(cp1, "CP1", "1200");
  const auto tx2 = charge(cp2, "CP2", "2400");

  const auto asked = std::chrono::steady_clock::now();
  proc->signal(GetParam().signal);
  // Charge points read all the time: they answer the close frame at once.
  auto closed1 = std::async(std::launch::async, [&] { return cp1.wait_closed(12s); });
  auto closed2 = std::async(std::launch::async, [&] { return cp2.wait_closed(12s); });
  const auto status = proc->wait_exit(15s);
  ASSERT_TRUE(status) << "still running after the stop";
  EXPECT_EQ(*status, 0) << proc->err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << proc->err();
  // The store's lookups print their misses on standard output; the stop's lines come last.
  const std::string out = proc->out(), printed = GetParam().printed;
  EXPECT_TRUE(out.ends_with(printed)) << out;
  if (printed.empty()) {
    EXPECT_EQ(out.find("Exit"), std::string::npos) << out;
  }
  EXPECT_TRUE(closed1.get());
  EXPECT_TRUE(closed2.get());
  for (auto* cp : {&cp1, &cp2}) EXPECT_EQ(cp->close_code(), std::optional<int>(1001));
  EXPECT_EQ(meter_stop(tx1, "CP1*"), std::optional<double>(1200));
  EXPECT_EQ(meter_stop(tx2, "CP2*"), std::optional<double>(2400));
  auto offline = backend.requests_to("/cp_offline/");
  ASSERT_EQ(offline.size(), 2u);
  std::vector<std::string> targets{offline[0].target, offline[1].target};
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/cp_offline/CP1*", "/cp_offline/CP2*"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal,
                         ::testing::Values(StopSignal{SIGTERM, ""},
                                           StopSignal{SIGINT, "\nKeyboardInterrupt\n()\nExit\n"}),
                         [](const auto& info) { return info.param.signal == SIGTERM ? "SIGTERM" : "SIGINT"; });

// The broker goes away: /ready says so at once, and once the service gives up on it the process
// ends with the status that tells a supervisor to restart it.
TEST_F(ServiceProcess, ABrokerThatStaysAwayMakesItUnreadyThenEndsItWithAFailure) {
  OwnBroker broker(dir_);
  ASSERT_TRUE(broker.accepts());
  start(broker.port());
  auto ready = wait_ready(200);
  ASSERT_EQ(ready.status, 200) << proc->err();
  EXPECT_EQ(ready.json(), json::parse(R"({"ready": true, "reasons": []})"));
  WsClient cp;
  ASSERT_TRUE(cp.connect(ws_port, "/ocpp/CP1"));

  broker.stop();
  auto unready = wait_ready(503, 10s);
  ASSERT_EQ(unready.status, 503) << unready.body << proc->err();
  EXPECT_EQ(unready.json(), json::parse(R"({"ready": false, "reasons": ["MQTT broker not connected"]})"));

  // The next history record finds the broker gone; the retries fail and the service gives up.
  (void)cp.call("Heartbeat", {});
  const auto status = proc->wait_exit(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 3) << proc->err();
  EXPECT_TRUE(proc->out().ends_with("-1\nSystemExit\n(-1,)\nExit\n")) << proc->out();
  EXPECT_TRUE(cp.wait_closed(1s));
}

// No broker at start: the API cannot start, so the service does not go on without it.
TEST_F(ServiceProcess, AnHttpStartThatFailsEndsTheProcessWithAFailure) {
  start(free_port());
  const auto status = proc->wait_exit(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 4) << proc->err();
  EXPECT_NE(proc->err().find("HTTP server failed to start"), std::string::npos) << proc->err();
  // Nor does it go on admitting charge points.
  WsClient cp;
  bool admitted = false;
  try {
    admitted = cp.connect(ws_port, "/ocpp/CP1");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(admitted);
}

}  // namespace

// SIGHUP (systemctl reload) reads the TLS files again and never ends the service, also when it
// has none.
TEST_F(ServiceProcess, SighupReloadsWithoutEndingTheService) {
  const auto broker = shared_broker();
  if (!broker) GTEST_SKIP() << "OCPP_TEST_MQTT_PORT not set";
  start(*broker);
  ASSERT_EQ(wait_ready(200).status, 200) << proc->err();
  WsClient cp;
  ASSERT_TRUE(cp.connect(ws_port, "/ocpp/CP1"));
  proc->signal(SIGHUP);
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto logged = [&] {
    const auto all = proc->out() + proc->err();
    return all.find("No TLS files in use: nothing to reload") != std::string::npos;
  };
  while (!logged() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logged()) << proc->err();
  EXPECT_TRUE(proc->running());
  EXPECT_EQ(cp.call("Heartbeat", {}).at(0).as_int64(), 3);
  proc->signal(SIGTERM);
  EXPECT_EQ(proc->wait_exit(15s), std::optional<int>(0)) << proc->err();
}
