// GET /metrics as a Prometheus server reads it: the answer is parsed by an independent parser of
// the text format (tests/service/metrics_check.js), and the counters move by what the charge
// point did. Each test compares before and after.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "api_helpers.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/version.hpp"
#include "support/service_fixture.hpp"

using namespace testing_support;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// One reading of /metrics. Two readings taken around some action are subtracted to see what it
// counted.
struct Scrape {
  std::map<std::string, std::string> types;  // family name -> COUNTER, GAUGE, HISTOGRAM
  std::map<std::string, double> samples;     // "name{label=\"value\",...}" -> value

  // Absent samples count as zero: a series appears on its first count.
  double operator[](const std::string& key) const {
    // Searching instead of indexing the map keeps a reading unchanged by lookups. The result
    // cannot tell an absent series from one that stands at 0; where presence matters, look in
    // `types`.
    auto it = samples.find(key);
    return it == samples.end() ? 0.0 : it->second;
  }
};

// Lets the Node script fetch and parse the metrics from the service's HTTP port and turns the JSON
// it prints into a Scrape. If the script cannot be run or fails, the test is marked as failed and
// an empty Scrape comes back, so later comparisons in the same test may fail as a consequence.
Scrape scrape(const ServiceRunner& svc) {
  const fs::path root = ocpp_cs::resource_dir().parent_path();
  const fs::path script = root / "tests" / "service" / "metrics_check.js";
  const char* env_modules = std::getenv("OCPP_TEST_NODE_MODULES");
  const fs::path modules = env_modules ? fs::path(env_modules) : root / "node_modules";
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(fs::exists(modules / "parse-prometheus-text-format")) << "run scripts/setup.sh";
  // The quotes keep paths with spaces in one piece. Error output is joined to normal output so
  // that it appears in the failure message; in return, a successful run may print nothing but the
  // JSON.
  const std::string cmd = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' " +
                          std::to_string(svc.http_port()) + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return {};
  }
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  // Called after reading to the end, since pclose waits for the script to exit. Its result is 0
  // only when the script ended normally with exit code 0.
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  if (rc != 0) return {};
  Scrape s;
  const auto doc = json::parse(out).as_object();
  for (const auto& kv : doc.at("types").as_object()) s.types[std::string(kv.key())] = kv.value().as_string().c_str();
  // `to_number` accepts whole numbers as well as fractions; `as_double` would throw on a count
  // printed as 1.
  for (const auto& kv : doc.at("samples").as_object()) s.samples[std::string(kv.key())] = kv.value().to_number<double>();
  return s;
}

// Builds the sample key exactly as the script prints it, labels in the order action, direction,
// result. A key that differs in one character finds nothing and reads as 0.
std::string message(const std::string& direction, const std::string& action, const std::string& result) {
  return "ocpp_cs_ocpp_messages_total{action=\"" + action + "\",direction=\"" + direction + "\",result=\"" + result +
         "\"}";
}

std::string handshakes(const std::string& outcome) {
  return "ocpp_cs_websocket_handshakes_total{outcome=\"" + outcome + "\"}";
}

}  // namespace

TEST(Metrics, MoveWithBootAndHeartbeat) {
  ServiceRunner svc;
  const Scrape before = scrape(svc);
  EXPECT_EQ(before["ocpp_cs_charge_points_connected"], 0);
  const std::map<std::string, std::string> types{
      {"ocpp_cs_charge_points_connected", "GAUGE"},
      {"ocpp_cs_websocket_handshakes_total", "COUNTER"},
      {"ocpp_cs_mqtt_publications_total", "COUNTER"},
      {"ocpp_cs_mqtt_publication_failures_total", "COUNTER"},
      {"ocpp_cs_mqtt_reconnections_total", "COUNTER"},
      {"ocpp_cs_store_pool_wait_seconds", "HISTOGRAM"},
      {"ocpp_cs_event_loop_lag_seconds", "GAUGE"},
  };
  // Checked on the reading taken before any charge point connects: these families have to be
  // announced from the start, even while nothing has been counted.
  for (const auto& [name, type] : types) {
    auto it = before.types.find(name);
    ASSERT_NE(it, before.types.end()) << name;
    EXPECT_EQ(it->second, type) << name;
  }

  WsClient c;
  api_test::connect_and_boot(svc, c, "CP1");
  auto beat = c.call("Heartbeat", {});
  // A result frame has three elements (type, id, payload), while an error frame has five.
  ASSERT_EQ(beat.size(), 3u);
  const Scrape after = scrape(svc);

  // A gauge shows the present state, so it is compared directly and not as a difference.
  EXPECT_EQ(after["ocpp_cs_charge_points_connected"], 1);
  const std::string moved[] = {
      handshakes("accepted"),
      message("received", "BootNotification", "call"),
      message("sent", "BootNotification", "result"),
      message("received", "Heartbeat", "call"),
      message("sent", "Heartbeat", "result"),
  };
  for (const auto& key : moved) EXPECT_EQ(after[key] - before[key], 1) << key;
  // The service's own CALLs at connection (its configuration of the charge point) are counted
  // as sent, one for each CALL the charge point saw.
  std::map<std::string, double> calls;
  // In a CALL frame, [2, id, action, payload], index 2 is the action. A new map entry starts at 0,
  // so the first increment gives 1.
  for (const auto& f : c.server_calls) calls[std::string(f[2].as_string())] += 1;
  // Without any calls the loop below would check nothing and still pass.
  ASSERT_FALSE(calls.empty());
  for (const auto& [action, n] : calls)
    EXPECT_EQ(after[message("sent", action, "call")] - before[message("sent", action, "call")], n) << action;
}

// Each service counts into its own registry: two in one process show what each of them saw, and
// only that.
TEST(Metrics, TwoServicesInOneProcessCountSeparately) {
  // Both services run at the same time, but only `busy` gets a charge point. Plain values are
  // compared without a reading beforehand, which also shows that a new service starts counting
  // from zero.
  ServiceRunner busy, idle;
  WsClient c;
  api_test::connect_and_boot(busy, c, "CP1");
  ASSERT_EQ(c.call("Heartbeat", {}).size(), 3u);
  const Scrape seen = scrape(busy), unseen = scrape(idle);
  const std::pair<std::string, double> counted[] = {
      {handshakes("accepted"), 1},
      {message("received", "Heartbeat", "call"), 1},
      {message("sent", "Heartbeat", "result"), 1},
      {"ocpp_cs_charge_points_connected", 1},
  };
  for (const auto& [key, n] : counted) {
    EXPECT_EQ(seen[key], n) << key;
    // Holds whether the idle service shows the series at 0 or does not show it yet.
    EXPECT_EQ(unseen[key], 0) << key;
  }
}

// A charge point's action names never become label values: what OCPP 1.6 lacks is "unknown".
TEST(Metrics, UnknownActionsAndRefusedHandshakes) {
  ServiceRunner svc;
  const Scrape before = scrape(svc);

  WsClient c;
  // No boot is needed: the made-up action is answered right after connecting.
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/CP7"));
  auto answer = c.call("MadeUpAction", {{"x", 1}});
  // An error frame is [4, id, code, description, details], which puts the error code at index 2.
  ASSERT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer[2], "NotImplemented");

  struct Refusal {
    std::vector<std::string> subprotocols;
    std::string outcome;
  };
  // The first client offers no subprotocol at all, the second only one that the service does not
  // speak.
  const Refusal refusals[] = {{{}, "no_subprotocol"}, {{"ocpp2.0.1"}, "subprotocol_mismatch"}};
  for (const auto& r : refusals) {
    WsClient refused;
    // The refusal comes after the WebSocket is open: connecting succeeds, and the service then
    // closes the connection.
    ASSERT_TRUE(refused.connect(svc.ws_port(), "/ocpp/CP8", r.subprotocols)) << r.outcome;
    EXPECT_TRUE(refused.wait_closed()) << r.outcome;
  }
  // A plain GET without upgrade headers is answered with 426 Upgrade Required and counted as
  // "not_websocket".
  EXPECT_EQ(http_request(svc.ws_port(), "GET", "/ocpp/CP9").status, 426);

  const Scrape after = scrape(svc);
  EXPECT_EQ(after[message("received", "unknown", "call")] - before[message("received", "unknown", "call")], 1);
  EXPECT_EQ(after[message("sent", "unknown", "error")] - before[message("sent", "unknown", "error")], 1);
  // Searches each whole sample key, so the name would be found in any label of any metric.
  for (const auto& [key, value] : after.samples) EXPECT_EQ(key.find("MadeUpAction"), std::string::npos) << key;
  for (const auto& outcome : {"no_subprotocol", "subprotocol_mismatch", "not_websocket"})
    EXPECT_EQ(after[handshakes(outcome)] - before[handshakes(outcome)], 1) << outcome;
}

// Backend paths are labelled by their template: no id, tag or number reaches a label.
TEST(Metrics, BackendPathsAreTemplates) {
  // Scheme, host and port play no part in the label. An escaped slash stays inside its segment, so
  // "CP%2F1" is a single id. A path must match in full: "/dispatch_meter_values/extra" becomes
  // "other" although its beginning is known. This keeps the number of different labels fixed
  // however many charge points or tags there are.
  const std::pair<std::string, std::string> cases[] = {
      {"http://backend:8082/boot_notification", "/boot_notification"},
      {"http://backend:8082/cp_connect/CP%2F1", "/cp_connect/{ocpp_id}"},
      {"https://backend:443/cp_online/CP1*", "/cp_online/{infra_id}"},
      {"http://backend:8082/authorize/CP1*/TAG%20X", "/authorize/{infra_id}/{id_tag}"},
      {"http://backend:8082/dispatch_start_transaction/17", "/dispatch_start_transaction/{service_provider}"},
      {"http://backend:8082/dispatch_transaction/17", "/dispatch_transaction/{service_provider}"},
      {"http://backend:8082/dispatch_meter_values", "/dispatch_meter_values"},
      {"http://backend:8082/lama/fetch_group_info", "/lama/fetch_group_info"},
      {"http://backend:8082/dispatch_meter_values/extra", "other"},
      {"http://backend:8082/somewhere/else", "other"},
  };
  for (const auto& [url, label] : cases) EXPECT_EQ(ocpp_cs::backend_path_template(url), label) << url;
}
