// Two nodes of the service behind one HAProxy, as an operator runs a cluster: charge points land
// on either node, the API answers for all of them from either node, a charge point lives on one
// node only, the fleet survives the loss of a node, and the nodes share the daily work without
// doing it twice.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "database/store_fixture.hpp"
#include "ocpp_cs/version.hpp"
#include "support/build_paths.hpp"
#include "support/fake_backend.hpp"
#include "support/process.hpp"
#include "support/service_fixture.hpp"
#include "support/tcp_gate.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ocpp_cs::database::testing::MariaDbServer;
using ocpp_cs::database::testing::sync;
using testing_support::free_port;
using testing_support::http_request;
using testing_support::HttpAnswer;
using testing_support::Process;
using testing_support::WsClient;

constexpr int kFleetSize = 20;
constexpr std::int64_t kServiceProvider = 7;
// Enough stale transactions that one node's run (each dispatch answered slowly) outlasts the
// moment the other node starts its own: without coordination both would dispatch some of them.
constexpr int kStaleTransactions = 6;
constexpr auto kSlowDispatch = 500ms;
constexpr const char* kGroupSecret = "s3cret-G1";

std::string fleet_id(int n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 2) digits.insert(0, "0");
  return "CL-" + digits;
}

std::vector<std::string> fleet_infra_ids() {
  std::vector<std::string> ids;
  for (int n = 1; n <= kFleetSize; ++n) ids.push_back(fleet_id(n) + "*");
  return ids;
}

// Polls `done` until it holds or `limit` passes.
// Whatever is published under a topic filter, as anyone allowed to read the broker sees it.
class BrokerTap {
 public:
  BrokerTap(const std::string& host, int port, std::string filter) : filter_(std::move(filter)) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<BrokerTap*>(self)->filter_.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<BrokerTap*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* tap = static_cast<BrokerTap*>(self);
      std::lock_guard lock(tap->mu_);
      tap->payloads_.emplace_back(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    });
    mosquitto_connect(m_, host.c_str(), port, 30);
    mosquitto_loop_start(m_);
  }
  ~BrokerTap() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }
  bool subscribed() const { return subscribed_; }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  std::string filter_;
  mosquitto* m_ = nullptr;
  std::atomic<bool> subscribed_{false};
  mutable std::mutex mu_;
  std::vector<std::string> payloads_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

bool accepts(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::string tail(const std::string& text, std::size_t n = 3000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The cluster's record of which node holds which charge point, read straight from the store the
// nodes share. The statements carry only ids the test made up, so they are written out whole.
class PresenceTable {
 public:
  PresenceTable(const MariaDbServer& server, const std::string& db) : db_(mysql_init(nullptr)) {
    if (!mysql_real_connect(db_, server.host.c_str(), server.user.c_str(), server.password.c_str(), db.c_str(),
                            server.port, nullptr, 0))
      ADD_FAILURE() << "presence table: " << mysql_error(db_);
  }
  ~PresenceTable() { mysql_close(db_); }
  PresenceTable(const PresenceTable&) = delete;
  PresenceTable& operator=(const PresenceTable&) = delete;

  // Node id -> how many charge points it holds.
  std::map<std::string, int> count_by_node() {
    std::map<std::string, int> out;
    for (const auto& r : rows("SELECT node_id, COUNT(DISTINCT ocpp_id) FROM cluster_presence GROUP BY node_id"))
      out[r[0]] = std::atoi(r[1].c_str());
    return out;
  }
  std::vector<std::string> held_by(const std::string& node) {
    std::vector<std::string> ids;
    for (const auto& r : rows("SELECT DISTINCT ocpp_id FROM cluster_presence WHERE node_id = '" + node + "'"))
      ids.push_back(r[0]);
    return ids;
  }
  // When the node last marked its rows seen (empty while it has none). A refresh stamps all the
  // rows of its node with the moment it began, the moment it also read the node's sessions.
  std::string last_refresh(const std::string& node) {
    const auto r = rows("SELECT MAX(seen) FROM cluster_presence WHERE node_id = '" + node + "'");
    return r.empty() || r[0].empty() ? std::string() : r[0][0];
  }
  // (node id, session id) of every record of one charge point.
  std::vector<std::pair<std::string, std::string>> sessions_of(const std::string& ocpp_id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows("SELECT node_id, session_id FROM cluster_presence WHERE ocpp_id = '" + ocpp_id +
                              "' ORDER BY node_id, session_id"))
      out.emplace_back(r[0], r[1]);
    return out;
  }

 private:
  // No rows while the nodes have not made the table yet.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (mysql_query(db_, sql.c_str()) != 0) return out;
    MYSQL_RES* res = mysql_store_result(db_);
    if (!res) return out;
    const unsigned fields = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::vector<std::string> r;
      for (unsigned i = 0; i < fields; ++i) r.emplace_back(row[i] ? row[i] : "");
      out.push_back(std::move(r));
    }
    mysql_free_result(res);
    return out;
  }

  MYSQL* db_;
};

// What the fleet script reported, one JSON object per line.
struct FleetEvents {
  explicit FleetEvents(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object()) all.push_back(v.as_object());  // a line still being written is skipped
    }
  }
  std::size_t count(const std::string& event, const std::string& id) const {
    return std::count_if(all.begin(), all.end(), [&](const json::object& e) { return is(e, event) && of(e) == id; });
  }
  std::set<std::string> booted() const {
    std::set<std::string> ids;
    for (const auto& e : all)
      if (is(e, "open")) ids.insert(of(e));
    return ids;
  }
  static bool is(const json::object& e, const std::string& event) {
    const auto* v = e.if_contains("event");
    return v && v->is_string() && v->get_string() == event;
  }
  static std::string of(const json::object& e) {
    const auto* v = e.if_contains("id");
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  std::vector<json::object> all;
};

struct Node {
  std::string id;
  unsigned short ws_port = 0, http_port = 0;
  fs::path dir;
  std::map<std::string, std::string> env;
  std::optional<Process> proc;
  bool killed_by_test = false;
};

// node-a and node-b of one cluster on the shared MariaDB server and MQTT broker, HAProxy in front
// of both, and a fleet of charge points connected through it. Every name the cluster uses on the
// shared servers (database, topics) is new for each test.
class ClusterOfTwo : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MariaDbServer::from_env();
    if (!server_) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
    const char* mqtt_host = std::getenv("OCPP_TEST_MQTT_HOST");
    const char* mqtt_port = std::getenv("OCPP_TEST_MQTT_PORT");
    if (!mqtt_host || !mqtt_port) GTEST_SKIP() << "OCPP_TEST_MQTT_* not set";
    if (!fs::exists(kHaproxy)) GTEST_SKIP() << kHaproxy << " not installed";
    const char* modules = std::getenv("OCPP_TEST_NODE_MODULES");
    if (!modules || !fs::exists(fs::path(modules) / "ocpp-rpc")) GTEST_SKIP() << "ocpp-rpc not installed";

    static std::atomic<int> counter{0};
    const std::string run = std::to_string(::getpid()) + "_" + std::to_string(counter++);
    dir_ = fs::temp_directory_path() / ("ocpp-cs-cluster-" + run);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = "ocpp_cluster_" + run;
    server_->admin("CREATE DATABASE " + db_);
    if (HasFatalFailure()) return;
    add_stale_transactions();
    if (HasFatalFailure()) return;

    backend_.set_handler([](const testing_support::RecordedRequest& r) {
      testing_support::CannedAnswer a;
      const std::string admit = "/cp_connect/";
      if (r.target.rfind(admit, 0) == 0) {
        const auto id = r.target.substr(admit.size(), r.target.find_first_of("/?", admit.size()) - admit.size());
        a.body = json::serialize(json::object{{"success", true}, {"infra_id", id + "*"}, {"is_lama", false}});
      } else if (r.target.rfind("/dispatch_transaction/", 0) == 0) {
        a.delay = kSlowDispatch;
      } else if (r.target.rfind("/lama/fetch_group_info", 0) == 0) {
        a.body = group_answer();
      }
      return a;
    });

    // Both nodes start together, as after a deployment: their start-up jobs overlap.
    const std::map<std::string, std::string> shared = node_env(mqtt_host, mqtt_port, run);
    cluster_prefix_ = shared.at("OCPP_CS_CLUSTER_TOPIC_PREFIX");
    db_gate_.emplace(server_->host, static_cast<unsigned short>(server_->port));
    MariaDbServer gated = *server_;
    gated.host = "127.0.0.1";
    gated.port = db_gate_->port();
    for (auto [node, name] : {std::pair{&nodes_[0], "node-a"}, std::pair{&nodes_[1], "node-b"}}) {
      node->id = name;
      node->ws_port = free_port();
      node->http_port = free_port();
      node->dir = dir_ / name;
      fs::create_directories(node->dir);
      auto env = shared;
      env["OCPP_CS_NODE_ID"] = name;
      if (node == &nodes_[0]) env["OCPP_CS_TDB_PATH"] = gated.url(db_).substr(std::string("mysql:").size());
      env["OCPP_CS_WEBSOCKETS_PORT"] = std::to_string(node->ws_port);
      env["OCPP_CS_HTTP_PORT"] = std::to_string(node->http_port);
      node->env = env;
      node->proc.emplace(std::vector<std::string>{test_paths::service_binary(), "--no-startup-profile"}, env, node->dir, true);
      ASSERT_TRUE(node->proc->started());
    }
    for (auto& node : nodes_) ASSERT_TRUE(wait_ready(node)) << node.id << " not ready\n" << logs();
    presence_.emplace(*server_, db_);

    start_proxy();
    if (HasFatalFailure()) return;

    const auto script =
        ocpp_cs::resource_dir().parent_path() / "tests" / "service" / "interop" / "cluster_fleet.js";
    fs::create_directories(dir_ / "fleet");
    fleet_.emplace(std::vector<std::string>{"/usr/bin/env", "node", script.string(), modules,
                                            std::to_string(proxy_ws_port_), std::to_string(kFleetSize)},
                   std::map<std::string, std::string>{}, dir_ / "fleet");
    ASSERT_TRUE(fleet_->started());
    ASSERT_TRUE(eventually([&] { return fleet_events().booted().size() == kFleetSize; }, 30s))
        << "fleet did not boot\n" << logs();
    ASSERT_TRUE(eventually([&] { return held_in_total() == kFleetSize; }, 10s))
        << "presence: " << json::serialize(json::value_from(presence_->count_by_node())) << "\n" << logs();
  }

  void TearDown() override {
    fleet_.reset();
    proxy_.reset();
    for (auto& node : nodes_) {
      if (node.proc && !node.killed_by_test && !node.proc->running())
        ADD_FAILURE() << node.id << " ended during the test\n" << tail(node.proc->err());
      node.proc.reset();
    }
    presence_.reset();
    db_gate_.reset();
    if (server_ && !db_.empty()) server_->admin("DROP DATABASE IF EXISTS " + db_);
    if (HasFailure()) std::cerr << "cluster files kept in " << dir_ << "\n";
    else if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::map<std::string, std::string> node_env(const std::string& mqtt_host, const std::string& mqtt_port,
                                              const std::string& run) const {
    return {
        {"OCPP_CS_LOCAL_INSTALLATION", "false"},
        {"OCPP_CS_WEBSOCKETS_HOST", "127.0.0.1"},
        {"OCPP_CS_HTTP_HOST", "127.0.0.1"},
        {"OCPP_CS_OCPP2HTTP_HOST", "127.0.0.1"},
        {"OCPP_CS_OCPP2HTTP_PORT", std::to_string(backend_.port())},
        {"MQTT_HOST", mqtt_host},
        {"MQTT_PORT", mqtt_port},
        {"MQTT_RECONNECT_CHECK_WAIT", "0.1"},
        {"MQTT_RECONNECT_RETRY_DELAY", "0.1"},
        {"TOPIC_PUBLISH_HISTORY_PREFIX", "/history/cluster-" + run},
        {"OCPP_CS_TDB_ENGINE", "mysql"},
        {"OCPP_CS_TDB_PATH", server_->url(db_).substr(std::string("mysql:").size())},
        {"OCPP_CS_SHUTDOWN_TIMEOUT", "2"},
        // The daily jobs run at start-up and not again during the test.
        {"OCPP_CS_DAILY_TASKS_PERIOD", "3600"},
        {"OCPP_CS_CLUSTER", "true"},
        {"OCPP_CS_CLUSTER_SECRET", "5c0f6e1d2b7a4c3e9f8d1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d"},
        {"OCPP_CS_CLUSTER_TOPIC_PREFIX", "ocpp-cs-test-" + run + "/cluster"},
        {"OCPP_CS_CLUSTER_PRESENCE_INTERVAL", "0.5"},
        // Generous under a loaded test machine: a node taken for dead too early would let a second
        // connection take a live charge point over.
        {"OCPP_CS_CLUSTER_PRESENCE_LEASE", "10"},
        {"OCPP_CS_CLUSTER_ASK_TIMEOUT", "3"},
        {"OCPP_CS_CLUSTER_FORWARD_TIMEOUT", "10"},
    };
  }

  // One load-management group with the first connector of every charge point of the fleet.
  static std::string group_answer() {
    json::object evses;
    for (int n = 1; n <= kFleetSize; ++n) evses[fleet_id(n) + "*1"] = json::object{};
    return json::serialize(json::object{
        {"success", true},
        {"groups", json::object{{"G1", json::object{{"secret", kGroupSecret}, {"evse_ids", std::move(evses)}}}}}});
  }

  // Open transactions started 10 days ago and never heard of since: the daily job completes and
  // dispatches them.
  void add_stale_transactions() {
    ocpp_cs::database::SqlStore store(server_->url(db_));
    sync(store.initialize());
    const auto started = ocpp_cs::clock::now().plus(-std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::days(10)));
    for (int n = 1; n <= kStaleTransactions; ++n)
      sync(store.save_start_transaction(n, "STALE-" + std::to_string(n) + "*", 1, started, 100.0, "TAG1",
                                        kServiceProvider));
  }

  // Round robin over both nodes for the charge points' connections (a tunnel per connection) and
  // for the API (one node per request); a node that stops answering is left at once.
  void start_proxy() {
    proxy_ws_port_ = free_port();
    proxy_http_port_ = free_port();
    std::ostringstream servers_ws, servers_http;
    for (const auto& n : nodes_) {
      servers_ws << "  server " << n.id << " 127.0.0.1:" << n.ws_port << " check inter 200ms fall 1 rise 1\n";
      servers_http << "  server " << n.id << " 127.0.0.1:" << n.http_port << " check inter 200ms fall 1 rise 1\n";
    }
    const auto cfg = dir_ / "haproxy.cfg";
    std::ofstream(cfg) << "global\n  maxconn 512\n"
                       << "defaults\n  mode tcp\n  balance roundrobin\n  option redispatch\n  retries 3\n"
                       << "  timeout connect 1s\n  timeout client 60s\n  timeout server 60s\n  timeout tunnel 1h\n"
                       << "frontend chargepoints\n  mode tcp\n  bind 127.0.0.1:" << proxy_ws_port_
                       << "\n  default_backend nodes_ws\n"
                       << "backend nodes_ws\n  mode tcp\n" << servers_ws.str()
                       << "frontend api\n  mode http\n  option http-server-close\n  bind 127.0.0.1:" << proxy_http_port_
                       << "\n  default_backend nodes_http\n"
                       << "backend nodes_http\n  mode http\n  option http-server-close\n" << servers_http.str();
    fs::create_directories(dir_ / "haproxy");
    proxy_.emplace(std::vector<std::string>{kHaproxy, "-db", "-f", cfg.string()}, std::map<std::string, std::string>{},
                   dir_ / "haproxy");
    ASSERT_TRUE(proxy_->started());
    ASSERT_TRUE(eventually([&] { return accepts(proxy_ws_port_) && accepts(proxy_http_port_); }, 10s))
        << "haproxy: " << proxy_->err();
  }

  bool wait_ready(Node& node) {
    return eventually(
        [&] {
          if (!node.proc->running()) return true;  // reported below
          try {
            return http_request(node.http_port, "GET", "/ready").status == 200;
          } catch (const std::exception&) {
            return false;  // not listening yet
          }
        },
        30s) &&
           node.proc->running();
  }

  FleetEvents fleet_events() const { return FleetEvents(fleet_->out()); }

  int held_in_total() {
    int total = 0;
    for (const auto& [node, count] : presence_->count_by_node()) total += count;
    return total;
  }

  Node& node_named(const std::string& id) { return nodes_[0].id == id ? nodes_[0] : nodes_[1]; }
  Node& other_than(const std::string& id) { return nodes_[0].id == id ? nodes_[1] : nodes_[0]; }

  HttpAnswer get_configuration(unsigned short port, const std::string& ocpp_id) {
    return http_request(port, "POST", "/get_configuration/" + ocpp_id + "*", R"({"key":["Identity"]})");
  }

  // Each charge point answers a command sent to `port` with its own identity: the command
  // reached that very charge point, wherever it is connected.
  void expect_every_charge_point_answers(unsigned short port) {
    for (int n = 1; n <= kFleetSize; ++n) {
      const auto id = fleet_id(n);
      const auto expected =
          json::parse(R"({"configuration_key":[{"key":"Identity","readonly":true,"value":")" + id + R"("}]})");
      read_answer(get_configuration(port, id), id, [&](const json::value& v) { EXPECT_EQ(v, expected) << id; });
    }
  }

  // Reads the JSON of a 200 answer; a failure naming the answer when it is not what `read` expects
  // (a node that ends mid-answer leaves a cut body).
  static void read_answer(const HttpAnswer& a, const std::string& what,
                          const std::function<void(const json::value&)>& read) {
    EXPECT_EQ(a.status, 200) << what << ": " << a.body;
    try {
      read(json::parse(a.body));
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what() << " in " << a.body;
    }
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The ids /is_evse_online_all lists, sorted.
  std::vector<std::string> online_all(unsigned short port) {
    std::vector<std::string> ids;
    read_answer(http_request(port, "POST", "/is_evse_online_all"), "is_evse_online_all", [&](const json::value& v) {
      EXPECT_EQ(v.at("success"), true);
      const auto listed = json::parse(v.at("message").as_string());
      for (const auto& id : listed.as_array()) ids.emplace_back(id.as_string());
    });
    return sorted(ids);
  }
  // The infra ids /get_connected_infra lists, sorted.
  std::vector<std::string> connected_infra(unsigned short port) {
    std::vector<std::string> ids;
    read_answer(http_request(port, "POST", "/get_connected_infra"), "get_connected_infra", [&](const json::value& v) {
      EXPECT_EQ(v.at("success"), true);
      for (const auto& infra : v.at("infra").as_array()) ids.emplace_back(infra.at("infra_id").as_string());
    });
    return sorted(ids);
  }

  std::string logs() const {
    std::string text;
    for (const auto& n : nodes_)
      if (n.proc) text += "--- " + n.id + " stderr\n" + tail(n.proc->err()) + "\n";
    if (fleet_) text += "--- fleet stdout\n" + tail(fleet_->out(), 1500) + "--- fleet stderr\n" + tail(fleet_->err());
    return text;
  }

  static constexpr const char* kHaproxy = "/usr/sbin/haproxy";
  std::optional<MariaDbServer> server_;
  std::string db_;
  std::string cluster_prefix_;
  fs::path dir_;
  testing_support::FakeBackend backend_;
  std::array<Node, 2> nodes_;
  std::optional<PresenceTable> presence_;
  // node-a reaches the database through this, so that a test can take the database away from it.
  std::optional<testing_support::TcpGate> db_gate_;
  std::optional<Process> proxy_, fleet_;
  unsigned short proxy_ws_port_ = 0, proxy_http_port_ = 0;
};

}  // namespace

// The proxy spreads the fleet over both nodes, yet a command reaches any charge point through the
// proxy, and each node lists the whole fleet.
TEST_F(ClusterOfTwo, EveryChargePointIsReachableThroughEitherNode) {
  const auto held = presence_->count_by_node();
  EXPECT_GT(held.count("node-a") ? held.at("node-a") : 0, 0);
  EXPECT_GT(held.count("node-b") ? held.at("node-b") : 0, 0);

  expect_every_charge_point_answers(proxy_http_port_);
  for (const auto& node : nodes_) {
    SCOPED_TRACE(node.id);
    EXPECT_EQ(online_all(node.http_port), fleet_infra_ids());
    EXPECT_EQ(connected_infra(node.http_port), fleet_infra_ids());
  }
}

// A charge point that connects a second time to the other node while its first connection lives
// is turned away there; the first session keeps the charge point and still answers commands.
TEST_F(ClusterOfTwo, ASecondConnectionOfALiveChargePointIsRefused) {
  const std::string id = fleet_id(1);
  const auto before = presence_->sessions_of(id);
  ASSERT_EQ(before.size(), 1u);
  Node& other = other_than(before[0].first);

  // Turned away before or right after the upgrade; either way the connection does not stay.
  WsClient second;
  if (second.connect(other.ws_port, "/ocpp/" + id)) {
    EXPECT_TRUE(second.wait_closed(10s)) << logs();
  }

  // A takeover would show in the presence rows once each node has refreshed them from sessions
  // read after the refusal. The first refresh seen from now may have read them before it; the
  // one after it began later (a node refreshes one run at a time).
  for (const auto& node : nodes_) {
    std::string seen = presence_->last_refresh(node.id);
    ASSERT_FALSE(seen.empty()) << node.id << " holds no charge point: its refreshes cannot be seen";
    for (int round = 0; round < 2; ++round) {
      const std::string earlier = seen;
      ASSERT_TRUE(eventually([&] { return (seen = presence_->last_refresh(node.id)) > earlier; }, 15s))
          << node.id << " did not refresh its presence\n" << logs();
    }
  }
  EXPECT_EQ(presence_->sessions_of(id), before);
  for (const auto port : {proxy_http_port_, other.http_port, node_named(before[0].first).http_port}) {
    read_answer(get_configuration(port, id), id, [&](const json::value& v) {
      EXPECT_EQ(v.at("configuration_key").at(0).at("value"), id.c_str()) << port;
    });
  }
  // The fleet writes a lost connection down before a later connection can answer anything, so
  // after these answers a close would be in its report.
  EXPECT_EQ(fleet_events().count("close", id), 0u) << logs();
}

// The database is away while node-a admits a charge point and again while it loses one: neither
// is recorded then, and each presence refresh after the database is back mends the record, so the
// charge point is visible to the cluster and leaves no phantom behind.
TEST_F(ClusterOfTwo, PresenceIsMendedAfterTheDatabaseWasAway) {
  const std::string id = "CL-GATE";
  auto held_by_a = [&] {
    const auto ids = presence_->held_by("node-a");
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  db_gate_->cut();
  WsClient cp;
  ASSERT_TRUE(cp.connect(nodes_[0].ws_port, "/ocpp/" + id)) << logs();
  // Admitted once the node has given up on the database (its exchange time limit).
  ASSERT_EQ(cp.call("BootNotification", {{"chargePointVendor", "V"}, {"chargePointModel", "M"}}, 40s).size(), 3u)
      << logs();
  ASSERT_TRUE(eventually([&] { return nodes_[0].proc->err().find("Could not record that node node-a holds " + id) !=
                                      std::string::npos; }, 15s)) << logs();
  EXPECT_FALSE(held_by_a());
  db_gate_->open();
  EXPECT_TRUE(eventually(held_by_a, 15s)) << logs();
  // The line follows the write the database already shows.
  EXPECT_TRUE(eventually([&] { return nodes_[0].proc->err().find("Presence of node node-a repaired: 1 charge points "
                                                                 "recorded") != std::string::npos; }, 15s)) << logs();

  db_gate_->cut();
  cp.close();
  ASSERT_TRUE(eventually([&] { return nodes_[0].proc->err().find("Could not record that node node-a left " + id) !=
                                      std::string::npos; }, 15s)) << logs();
  EXPECT_TRUE(held_by_a());  // the phantom, until the database is back
  db_gate_->open();
  EXPECT_TRUE(eventually([&] { return !held_by_a(); }, 15s)) << logs();
  // The rest of the fleet stayed on record throughout.
  EXPECT_TRUE(eventually([&] { return held_in_total() == kFleetSize; }, 15s)) << logs();
}

// node-a dies without a word: its charge points come back through the proxy on node-b, and the
// cluster reaches all of them again.
TEST_F(ClusterOfTwo, ChargePointsOfAKilledNodeComeBackOnTheOther) {
  const auto lost = presence_->held_by("node-a");
  ASSERT_FALSE(lost.empty());
  nodes_[0].killed_by_test = true;
  nodes_[0].proc->signal(SIGKILL);
  ASSERT_EQ(nodes_[0].proc->wait_exit(5s), std::optional<int>(128 + SIGKILL));
  // Restarted at once under its id (as a supervisor does), it finds no live node of that id and
  // starts; its earlier charge points come back through the proxy all the same.
  {
    auto env = nodes_[0].env;
    env["OCPP_CS_WEBSOCKETS_PORT"] = std::to_string(free_port());
    env["OCPP_CS_HTTP_PORT"] = std::to_string(free_port());
    Process again({test_paths::service_binary(), "--no-startup-profile"}, env, nodes_[0].dir, true);
    ASSERT_TRUE(again.started());
    const auto http_port = static_cast<unsigned short>(std::stoi(env["OCPP_CS_HTTP_PORT"]));
    const auto ready = [&] {
      try {
        return !again.running() || http_request(http_port, "GET", "/ready").status == 200;
      } catch (const std::exception&) {
        return false;  // not listening yet
      }
    };
    EXPECT_TRUE(eventually(ready, 30s) && again.running()) << tail(again.err());
    again.signal(SIGKILL);
    EXPECT_EQ(again.wait_exit(5s), std::optional<int>(128 + SIGKILL));
  }

  ASSERT_TRUE(eventually([&] { return presence_->held_by("node-b").size() == kFleetSize; }, 20s))
      << "presence: " << json::serialize(json::value_from(presence_->count_by_node())) << "\n" << logs();
  expect_every_charge_point_answers(proxy_http_port_);
  EXPECT_EQ(online_all(nodes_[1].http_port), fleet_infra_ids());
  // Each charge point of node-a saw its connection end and booted again.
  const auto came_back = [&] {
    const auto events = fleet_events();
    return std::all_of(lost.begin(), lost.end(), [&](const std::string& id) {
      return events.count("close", id) >= 1 && events.count("open", id) >= 2;
    });
  };
  EXPECT_TRUE(eventually(came_back, 5s)) << logs();
}

// A load-management group spans both nodes: either node reads the values of every EVSE of the
// group and sets a limit on each, none of them reported "not connected".
TEST_F(ClusterOfTwo, GroupEndpointsSpanBothNodes) {
  json::object limits;
  for (int n = 1; n <= kFleetSize; ++n) limits[fleet_id(n) + "*1"] = json::object{{"value", 6 + n % 3}};
  const std::string set_body = json::serialize(json::object{{"secret", kGroupSecret}, {"limits", limits}});
  const std::string get_body = json::serialize(json::object{{"secret", kGroupSecret}});
  for (const auto& node : nodes_) {
    SCOPED_TRACE(node.id);
    const auto values = http_request(node.http_port, "POST", "/lama/get_values/G1", get_body);
    ASSERT_EQ(values.status, 200) << values.body;
    const auto read = values.json();
    EXPECT_EQ(read.at("success"), true) << values.body;
    std::vector<std::string> evses;
    for (const auto& kv : read.at("values").as_object()) evses.emplace_back(kv.key());
    EXPECT_EQ(sorted(evses).size(), std::size_t(kFleetSize)) << values.body;

    const auto set = http_request(node.http_port, "POST", "/lama/set_limits/G1", set_body);
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json(), json::parse(R"({"success": true, "message": "Limits set successfully", "code": null})"))
        << set.body;
  }
}

// The bodies the nodes pass each other cross the broker sealed: a password set through the other
// node (even one the holding node then refuses), its key form and a group's secret fanned out to
// both nodes are nowhere in what a reader of the cluster's topics sees.
TEST_F(ClusterOfTwo, NoSecretCrossesTheBrokerReadable) {
  BrokerTap tap(std::getenv("OCPP_TEST_MQTT_HOST"), std::atoi(std::getenv("OCPP_TEST_MQTT_PORT")),
                cluster_prefix_ + "/#");
  ASSERT_TRUE(eventually([&] { return tap.subscribed(); }, 10s));

  const std::string password = "Tap-Pass-0123456789";
  std::string hex;
  for (unsigned char c : password) hex += fmt::format("{:02x}", c);
  const auto held_by_b = presence_->held_by("node-b");
  ASSERT_FALSE(held_by_b.empty());
  const auto set = http_request(nodes_[0].http_port, "POST", "/set_charge_point_password/" + held_by_b.front(),
                                json::serialize(json::object{{"password", password}}));
  EXPECT_NE(set.status, 0) << set.body;
  const std::string group_body = json::serialize(json::object{{"secret", kGroupSecret}});
  const auto values = http_request(nodes_[0].http_port, "POST", "/lama/get_values/G1", group_body);
  ASSERT_EQ(values.status, 200) << values.body;

  // The forwarded password request and the group's fan-out, each asked and answered.
  ASSERT_TRUE(eventually([&] { return tap.payloads().size() >= 4; }, 10s)) << tap.payloads().size();
  for (const auto& payload : tap.payloads())
    for (const std::string& secret : {password, hex, std::string(kGroupSecret), held_by_b.front()})
      EXPECT_EQ(payload.find(secret), std::string::npos) << "\"" << secret << "\" readable on the broker";
}

// A third process started with node-a's id finds node-a alive on the broker and stops at once
// with a line naming the setting, leaving node-a's presence rows and charge points as they were.
TEST_F(ClusterOfTwo, ASecondNodeWithALiveNodesIdDoesNotStart) {
  const auto held_before = sorted(presence_->held_by("node-a"));
  ASSERT_FALSE(held_before.empty());
  auto env = nodes_[0].env;
  env["OCPP_CS_WEBSOCKETS_PORT"] = std::to_string(free_port());
  env["OCPP_CS_HTTP_PORT"] = std::to_string(free_port());
  const fs::path dir = dir_ / "node-a-twin";
  fs::create_directories(dir);
  Process twin({test_paths::service_binary(), "--no-startup-profile"}, env, dir, true);
  ASSERT_TRUE(twin.started());
  const auto status = twin.wait_exit(20s);
  ASSERT_TRUE(status) << tail(twin.err());
  EXPECT_NE(*status, 0);
  EXPECT_NE(twin.err().find("OCPP_CS_NODE_ID=node-a"), std::string::npos) << tail(twin.err());
  EXPECT_EQ(sorted(presence_->held_by("node-a")), held_before);
  expect_every_charge_point_answers(proxy_http_port_);
}

// Both nodes run the daily jobs at start-up, each stale transaction still reaches the backend
// exactly once.
TEST_F(ClusterOfTwo, StaleTransactionsAreDispatchedOnce) {
  const std::string path = "/dispatch_transaction/" + std::to_string(kServiceProvider);
  ASSERT_TRUE(backend_.wait_for(path, kStaleTransactions, 20s))
      << backend_.requests_to("/dispatch_transaction/").size() << " dispatched\n" << logs();
  // Each node's start-up run of the job has ended, run or left to the other node: a run waits
  // for each dispatch's answer, so any second dispatch of a transaction has reached the backend.
  for (const auto& node : nodes_) {
    const auto run_ended = [&] {
      const auto err = node.proc->err();
      return err.find("Job process_open_transactions runs on another node") != std::string::npos ||
             err.find("Open transactions processed:") != std::string::npos;
    };
    ASSERT_TRUE(eventually(run_ended, 30s)) << node.id << "\n" << logs();
  }
  std::vector<std::string> dispatched;
  for (const auto& r : backend_.requests_to("/dispatch_transaction/")) {
    EXPECT_EQ(r.target, path);
    dispatched.emplace_back(r.json().at("id").as_string());
  }
  std::vector<std::string> expected;
  for (int n = 1; n <= kStaleTransactions; ++n) expected.push_back(std::to_string(n));
  EXPECT_EQ(sorted(dispatched), expected);
}

// Cluster nodes share their records through the store; a SQLite file cannot be shared, so the
// service refuses to start instead of running a cluster that silently splits.
TEST(ClusterStart, RefusesAStoreTheNodesCannotShare) {
  const auto dir = fs::temp_directory_path() / ("ocpp-cs-cluster-sqlite-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const char* mqtt_port = std::getenv("OCPP_TEST_MQTT_PORT");
  Process proc({test_paths::service_binary(), "--no-startup-profile"},
               {
                   {"OCPP_CS_LOCAL_INSTALLATION", "false"},
                   {"OCPP_CS_WEBSOCKETS_HOST", "127.0.0.1"},
                   {"OCPP_CS_WEBSOCKETS_PORT", std::to_string(free_port())},
                   {"OCPP_CS_HTTP_HOST", "127.0.0.1"},
                   {"OCPP_CS_HTTP_PORT", std::to_string(free_port())},
                   {"OCPP_CS_OCPP2HTTP_HOST", "127.0.0.1"},
                   {"OCPP_CS_OCPP2HTTP_PORT", std::to_string(free_port())},
                   {"MQTT_HOST", "127.0.0.1"},
                   {"MQTT_PORT", mqtt_port ? mqtt_port : std::to_string(free_port())},
                   {"OCPP_CS_TDB_ENGINE", "sqlite"},
                   {"OCPP_CS_TDB_PATH", "///" + (dir / "transactions.db").string()},
                   {"OCPP_CS_CLUSTER", "true"},
                   {"OCPP_CS_NODE_ID", "node-a"},
                   {"OCPP_CS_CLUSTER_SECRET", "5c0f6e1d2b7a4c3e9f8d1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d"},
                   {"OCPP_CS_CLUSTER_TOPIC_PREFIX", "ocpp-cs-test-" + std::to_string(::getpid()) + "/sqlite"},
               },
               dir, true);
  ASSERT_TRUE(proc.started());
  const auto status = proc.wait_exit(20s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_NE(*status, 0);
  const std::string output = proc.out() + "\n" + proc.err();
  std::istringstream lines(output);
  bool named = false;
  for (std::string line; std::getline(lines, line);) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    named = named || (line.find("OCPP_CS_CLUSTER") != std::string::npos && lower.find("sqlite") != std::string::npos);
  }
  EXPECT_TRUE(named) << output;
  fs::remove_all(dir);
}
