// The three dispatches to the backend decide from the answer itself, never from the log level:
// a 200 whose body is not JSON gives the same answers at INFO and at DEBUG.
#include <gtest/gtest.h>

#include "charging_fixture.hpp"

namespace charging_test {
namespace {

using testing_support::WsClient;

struct DispatchCase {
  bool debug;
  const char* body;
};

class UnreadableDispatchAnswer : public CloudTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(UnreadableDispatchAnswer, SameAnswersAtEveryLogLevel) {
  std::optional<testing_support::DebugLevel> debug;
  if (GetParam().debug) debug.emplace();
  start();
  if (IsSkipped()) return;
  testing_support::LogLines log;
  const testing_support::CannedAnswer unreadable{200, GetParam().body, "text/plain"};
  for (const char* path : {"/dispatch_meter_values", "/dispatch_start_transaction/", "/dispatch_transaction/"})
    backend.answer(path, unreadable);
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));

  // Start: answered Accepted; the dispatch counts as failed.
  auto started = result_of(cp.call("StartTransaction", {{"connectorId", 1}, {"idTag", "T"}, {"meterStart", 0},
                                                         {"timestamp", "2024-05-01T10:00:00Z"}}));
  EXPECT_EQ(started["idTagInfo"].at("status"), "Accepted");
  const TxId tx = started["transactionId"].as_int64();
  EXPECT_TRUE(log.contains("Dispatching StartTransaction " + std::to_string(tx) + " failed!"));

  // Meter values: answered; the dispatch fails and is tried again with the next request.
  auto values = [&](const char* ts, const char* value) {
    return cp.call("MeterValues", {{"connectorId", 1},
                                   {"transactionId", tx},
                                   {"meterValue", json::array{meter_value(ts, {sampled(value)})}}});
  };
  result_of(values("2024-05-01T10:00:00Z", "100"));
  result_of(values("2024-05-01T10:01:00Z", "200"));
  EXPECT_EQ(log.count("Couldn't send meter_values to frontend. Transaction_ID=" + std::to_string(tx)), 1u);
  result_of(cp.call("MeterValues", {{"connectorId", 1},
                                    {"transactionId", tx},
                                    {"meterValue", json::array{meter_value("2024-05-01T10:01:30Z",
                                                                           {sampled("16", {{"measurand", "Current.Import"},
                                                                                           {"phase", "L1"}})})}}}));
  EXPECT_EQ(backend.requests_to("/dispatch_meter_values").size(), 2u);

  // Completion: the 200 is the acceptance; the charge point gets its answer and the row is marked.
  auto stopped = cp.call("StopTransaction",
                         {{"transactionId", tx}, {"meterStop", 300}, {"timestamp", "2024-05-01T10:02:00Z"}});
  result_of(stopped);
  ASSERT_EQ(backend.requests_to("/dispatch_transaction/").size(), 1u);
  auto stored = row(tx);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->dispatched);
  EXPECT_FALSE(log.contains("Dispatch failed"));
}

INSTANTIATE_TEST_SUITE_P(Levels, UnreadableDispatchAnswer,
                         ::testing::Values(DispatchCase{false, ""}, DispatchCase{true, ""},
                                           DispatchCase{false, "not json"}, DispatchCase{true, "not json"}),
                         [](const auto& info) {
                           return std::string(info.param.debug ? "Debug" : "Info") +
                                  (info.param.body[0] ? "NotJson" : "Empty");
                         });

}  // namespace
}  // namespace charging_test
