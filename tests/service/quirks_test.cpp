// Traces of chargers that deviate from the schemas (tests/quirks), replayed in each validation
// mode against the service in cloud mode with a real store: strict refuses as it always has, an
// answering session goes on after the refusal, and a tolerant one closes every transaction with
// the right energy, counts every deviation and keeps the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "charging_fixture.hpp"
#include "support/build_paths.hpp"

namespace charging_test {
namespace {

using testing_support::WsClient;

struct Trace {
  std::string name;
  json::object doc;
};

std::vector<Trace> traces() {
  std::vector<Trace> out;
  for (const auto& e : std::filesystem::directory_iterator(test_paths::quirks_dir())) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    out.push_back({e.path().stem().string(), json::parse(text.str()).as_object()});
  }
  std::sort(out.begin(), out.end(), [](const Trace& a, const Trace& b) { return a.name < b.name; });
  return out;
}

// The payload with "$tx" replaced by the transaction's id, "$tx-text" by its text.
json::value with_transaction(const json::value& v, TxId tx) {
  if (v.is_string()) {
    if (v.get_string() == "$tx") return tx;
    if (v.get_string() == "$tx-text") return json::string(std::to_string(tx));
    return v;
  }
  if (v.is_array()) {
    json::array a;
    for (const auto& x : v.get_array()) a.push_back(with_transaction(x, tx));
    return a;
  }
  if (v.is_object()) {
    json::object o;
    for (const auto& kv : v.get_object()) o.emplace(kv.key(), with_transaction(kv.value(), tx));
    return o;
  }
  return v;
}

using Key = std::tuple<std::string, std::string, std::string>;

class Quirks : public CloudTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Quirks, EachTraceInThisMode) {
  const std::string mode = GetParam();
  const auto all = traces();
  ASSERT_GE(all.size(), 10u);
  for (const auto& trace : all) {
    SCOPED_TRACE(trace.name);
    start(Store::sqlite, [&](ocpp_cs::Settings& s) { ocpp::validation_from_text(mode, s.OCPP_CS.VALIDATION); });
    if (IsSkipped()) return;
    WsClient cp;
    ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
    const auto& strict = trace.doc.at("strict").as_object();
    const auto refused = strict.at("frame").as_int64();
    const bool refusal_is_error = strict.at("answer") == "CALLERROR";
    std::vector<TxId> started;
    bool closed = false;
    const auto& frames = trace.doc.at("frames").as_array();
    for (std::size_t i = 0; i < frames.size() && !closed; ++i) {
      const auto& f = frames[i].as_array();
      const std::string action(f.at(0).as_string());
      const auto payload = with_transaction(f.at(1), started.empty() ? 0 : started.back()).as_object();
      const auto answer = cp.call(action, payload);
      ASSERT_GE(answer.size(), 3u) << i;
      const bool deviating = static_cast<std::int64_t>(i) == refused;
      if (deviating && mode != "tolerant" && refusal_is_error) {
        EXPECT_EQ(answer.at(0), 4) << i;
        if (mode == "strict") {
          EXPECT_TRUE(cp.wait_closed());
          closed = true;
        }
        continue;
      }
      if (mode != "tolerant" && refused >= 0 && static_cast<std::int64_t>(i) > refused) continue;  // after a refusal
      EXPECT_EQ(answer.at(0), 3) << i << " " << json::serialize(answer);
      if (answer.at(0) != 3) continue;
      const auto& result = answer.at(2).as_object();
      if (action == "BootNotification") {
        EXPECT_EQ(result.at("status"), deviating && mode != "tolerant" ? "Rejected" : "Accepted") << i;
      }
      if (action == "StartTransaction") started.push_back(result.at("transactionId").as_int64());
    }
    if (mode == "tolerant" || refused < 0) {
      // Every transaction closed, with the energy the charger reported.
      const auto& stops = trace.doc.at("meter_stops").as_array();
      ASSERT_EQ(started.size(), stops.size());
      for (std::size_t t = 0; t < started.size(); ++t) {
        const auto r = row(started[t]);
        ASSERT_TRUE(r) << t;
        EXPECT_TRUE(r->end_time) << t;
        EXPECT_EQ(r->meter_stop, stops[t].to_number<double>()) << t;
      }
    }
    if (!closed) {
      // The session is still there: it answers, and the API knows what it forgave.
      EXPECT_EQ(cp.call("Heartbeat", {}).at(0), 3);
      const auto counts = testing_support::http_request(svc->http_port(), "POST", "/get_deviations/CP1*", "");
      ASSERT_EQ(counts.status, 200) << counts.body;
      std::set<Key> seen, expected;
      const json::value body = counts.json();
      for (const auto& d : body.at("deviations").as_array()) {
        const auto& o = d.as_object();
        EXPECT_GE(o.at("count").as_int64(), 1);
        seen.emplace(o.at("action").as_string(), o.at("field").as_string(), o.at("kind").as_string());
      }
      if (mode == "tolerant")
        for (const auto& d : trace.doc.at("deviations").as_array())
          expected.emplace(d.at(0).as_string(), d.at(1).as_string(), d.at(2).as_string());
      EXPECT_EQ(seen, expected);
      if (mode == "tolerant" && !expected.empty()) {
        const auto metrics = testing_support::http_request(svc->http_port(), "GET", "/metrics", "");
        for (const auto& [action, field, kind] : expected)
          EXPECT_NE(metrics.body.find("ocpp_cs_tolerated_deviations_total{action=\"" + action + "\",kind=\"" + kind + "\"}"),
                    std::string::npos) << action << " " << kind;
      }
    } else {
      // Once the closed session has gone from the registry, the API knows no charge point.
      for (int i = 0; i < 500 && !svc->on_loop([&] { return svc->registry().empty(); }); ++i)
        std::this_thread::sleep_for(10ms);
      const auto gone = testing_support::http_request(svc->http_port(), "POST", "/get_deviations/CP1*", "");
      EXPECT_EQ(gone.status, 404);
    }
    cp.close();
    TearDown();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Quirks, ::testing::Values("strict", "answer", "tolerant"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
}  // namespace charging_test
