// What operators bill from, in cloud mode against the fake backend and a real store: a stop that
// is repeated, signed readings, the mark of a remote start, the stop without a transaction id,
// and signals the backend refused.
#include <gtest/gtest.h>

#include <future>

#include "charging_fixture.hpp"
#include "ocpp_cs/cp/signal_retry.hpp"
#include "support/wait.hpp"

namespace charging_test {
namespace {

using testing_support::WsClient;

json::object start_request(const std::string& tag, const std::string& ts, int connector = 1) {
  return {{"connectorId", connector}, {"idTag", tag}, {"meterStart", 1000}, {"timestamp", ts}};
}

json::object stop_request(TxId tx, int meter_stop, const std::string& ts) {
  return {{"transactionId", tx}, {"meterStop", meter_stop}, {"timestamp", ts}};
}

json::array signed_reading(const std::string& ts, const std::string& value, const std::string& context) {
  return json::array{meter_value(ts, json::array{sampled(value, {{"format", "SignedData"}, {"context", context.c_str()}})})};
}

using Billing = CloudTest;

// The charge point did not see the stop's answer in time and sends the stop again, later, with
// other values: the row keeps the first; the record goes again only if the first did not go.
class RepeatedStop : public CloudTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RepeatedStop, LeavesTheRowAndDispatchesOnlyWhatWasNotTaken) {
  const unsigned first_dispatch_status = GetParam();
  start();
  if (IsSkipped()) return;
  backend.answer("/dispatch_transaction/", {first_dispatch_status, R"({"success": true})"});
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  const TxId tx = result_of(cp.call("StartTransaction", start_request("TAG", "2024-05-01T10:00:00Z")))["transactionId"].as_int64();
  EXPECT_EQ(result_of(cp.call("StopTransaction", stop_request(tx, 5000, "2024-05-01T11:00:00Z"))), json::object{});
  backend.answer("/dispatch_transaction/", {200, R"({"success": true})"});
  EXPECT_EQ(result_of(cp.call("StopTransaction", stop_request(tx, 7000, "2024-05-01T11:05:00Z"))), json::object{});
  auto r = row(tx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end_time, (DateTime{2024, 5, 1, 11, 0, 0}));
  EXPECT_EQ(r->meter_stop, 5000.0);
  EXPECT_TRUE(r->dispatched);
  const auto sent = backend.requests_to("/dispatch_transaction/");
  ASSERT_EQ(sent.size(), first_dispatch_status == 200 ? 1u : 2u);
  for (const auto& d : sent) EXPECT_EQ(d.json().at("meter_stop"), 5000.0);
}

INSTANTIATE_TEST_SUITE_P(FirstDispatch, RepeatedStop, ::testing::Values(200u, 500u),
                         [](const auto& i) { return i.param == 200 ? "Taken" : "Refused"; });

TEST_F(Billing, SignedBeginAndEndValuesAreKept) {
  start();
  if (IsSkipped()) return;
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  const TxId tx = result_of(cp.call("StartTransaction", start_request("TAG", "2024-05-01T10:00:00Z")))["transactionId"].as_int64();
  const auto meter = [&](json::array values) {
    result_of(cp.call("MeterValues", {{"connectorId", 1}, {"transactionId", tx}, {"meterValue", std::move(values)}}));
  };
  meter(signed_reading("2024-05-01T10:00:01Z", "OCMF|begin", "Transaction.Begin"));
  // The first periodic signed reading the session sees no longer replaces the Begin value.
  meter(signed_reading("2024-05-01T10:15:00Z", "OCMF|periodic-1", "Sample.Periodic"));
  meter(signed_reading("2024-05-01T10:59:59Z", "OCMF|end", "Transaction.End"));
  // Nor does the stop without transaction data replace the End value with the last periodic one.
  result_of(cp.call("StopTransaction", stop_request(tx, 5000, "2024-05-01T11:00:00Z")));
  auto r = row(tx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meter_start_signed, "OCMF|begin");
  EXPECT_EQ(r->meter_stop_signed, "OCMF|end");
  const auto sent = backend.requests_to("/dispatch_transaction/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json().at("meter_stop_signed"), "OCMF|end");
}

TEST_F(Billing, StopByIdTagLooksOnlyAtItsOwnChargePoint) {
  start();
  if (IsSkipped()) return;
  // The same card has a session open on another charge point.
  backend.set_handler([](const testing_support::RecordedRequest& r) -> testing_support::CannedAnswer {
    if (r.target.starts_with("/cp_connect/CP2"))
      return {200, R"({"success": true, "infra_id": "CP2*", "is_lama": false})"};
    if (r.target.starts_with("/cp_connect/")) return {200, R"({"success": true, "infra_id": "CP1*", "is_lama": false})"};
    return {};
  });
  WsClient cp1, cp2;
  ASSERT_TRUE(cp1.connect(svc->ws_port(), "/ocpp/CP1"));
  ASSERT_TRUE(cp2.connect(svc->ws_port(), "/ocpp/CP2"));
  const TxId mine = result_of(cp1.call("StartTransaction", start_request("CARD", "2024-05-01T10:00:00Z")))["transactionId"].as_int64();
  const TxId other = result_of(cp2.call("StartTransaction", start_request("CARD", "2024-05-01T10:01:00Z")))["transactionId"].as_int64();
  result_of(cp1.call("StopTransaction", {{"transactionId", -1}, {"idTag", "CARD"}, {"meterStop", 900},
                                         {"timestamp", "2024-05-01T10:20:00Z"}}));
  EXPECT_EQ(row(mine)->meter_stop, 900.0);
  EXPECT_FALSE(row(other, "CP2*")->end_time);
}

// Plays the charge point until the service's remote start has been answered (Accepted).
testing_support::HttpAnswer remote_start(testing_support::ServiceRunner& svc, WsClient& cp, const std::string& tag) {
  const json::object body{{"connector_id", 1}, {"service_provider", 3}, {"external_id", tag}, {"external_ref", "HUB-7"},
                          {"emp_id", "DE*ICE"}};
  auto reply = std::async(std::launch::async, [&] {
    return testing_support::http_request(svc.http_port(), "POST", "/remote_start_external_transaction/CP1*",
                                         json::serialize(body));
  });
  while (reply.wait_for(50ms) != std::future_status::ready) (void)cp.call("Heartbeat", {});
  return reply.get();
}

TEST_F(Billing, RemoteStartMarkAdmitsOnlyItsOwnIdTagWhileItLasts) {
  start(Store::sqlite, [](ocpp_cs::Settings& s) { s.OCPP_CS.REMOTE_START_TIMEOUT = 0.5; });
  if (IsSkipped()) return;
  backend.answer("/authorize/", {200, R"({"success": false})"});
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  // Answered once the session is registered: the API finds the charge point from then on.
  ASSERT_EQ(cp.call("Heartbeat", {}).size(), 3u);

  // Another card on the marked connector is checked, and the backend refuses it.
  ASSERT_EQ(remote_start(*svc, cp, "EXT-1").status, 200);
  auto answer = result_of(cp.call("StartTransaction", start_request("STRANGER", "2024-05-01T10:00:00Z")));
  EXPECT_EQ(answer["idTagInfo"].at("status"), "Invalid");
  EXPECT_EQ(backend.requests_to("/authorize/").size(), 1u);

  // The remote start's own card: accepted without a check, billed to the remote session.
  ASSERT_EQ(remote_start(*svc, cp, "EXT-2").status, 200);
  answer = result_of(cp.call("StartTransaction", start_request("EXT-2", "2024-05-01T10:01:00Z")));
  EXPECT_EQ(answer["idTagInfo"].at("status"), "Accepted");
  EXPECT_EQ(backend.requests_to("/authorize/").size(), 1u);
  auto r = row(answer["transactionId"].as_int64());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->external_ref, "HUB-7");
  EXPECT_EQ(r->service_provider, 3);

  // Unused until it expires: the mark and the external data go; the card is checked as usual.
  ASSERT_EQ(remote_start(*svc, cp, "EXT-3").status, 200);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = with_session(*svc, [](ocpp_cs::ChargePoint& s) {
      return !s.state().is_remote.contains(1) && !s.state().external_refs.contains(1);
    });
  }
  EXPECT_TRUE(gone);
  answer = result_of(cp.call("StartTransaction", start_request("EXT-3", "2024-05-01T10:05:00Z")));
  EXPECT_EQ(answer["idTagInfo"].at("status"), "Invalid");
  EXPECT_EQ(backend.requests_to("/authorize/").size(), 2u);
}

TEST_F(Billing, RefusedStatusAndPresenceSignalsAreSentAgainLatestOnly) {
  start(Store::sqlite, [](ocpp_cs::Settings& s) { s.OCPP_CS.SIGNAL_RETRY_INTERVAL = 0.2; });
  if (IsSkipped()) return;
  backend.answer("/update_cp_status/", {503, R"({"detail": "down"})"});
  backend.answer("/cp_online/", {503, R"({"detail": "down"})"});
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  result_of(cp.call("BootNotification", {{"chargePointVendor", "V"}, {"chargePointModel", "M"}}));
  for (const char* status : {"Charging", "Finishing"})
    result_of(cp.call("StatusNotification", {{"connectorId", 1}, {"errorCode", "NoError"}, {"status", status}}));
  ASSERT_TRUE(backend.wait_for("/update_cp_status/", 3));  // refused, and retried while down
  backend.clear();
  backend.answer("/update_cp_status/", {200, R"({"success": true})"});
  backend.answer("/cp_online/", {200, R"({"success": true})"});
  ASSERT_TRUE(backend.wait_for("/update_cp_status/", 1));
  ASSERT_TRUE(backend.wait_for("/cp_online/", 1));
  // Delivered once, then nothing is left to send; only the latest status was kept.
  EXPECT_TRUE(testing_support::wait_until([&] {
    return with_session(*svc, [](ocpp_cs::ChargePoint& s) { return s.services().signals->pending() == 0; });
  })) << "signals still waiting to be sent again";
  const auto statuses = backend.requests_to("/update_cp_status/");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].json().at("status"), "Finishing");
  EXPECT_EQ(backend.requests_to("/cp_online/").size(), 1u);
}

}  // namespace
}  // namespace charging_test
