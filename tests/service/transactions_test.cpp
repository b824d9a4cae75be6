// Id tag checks and transactions in cloud mode against the fake backend and a real store, and
// the transaction bookkeeping of a local installation.
#include <gtest/gtest.h>

#include <future>

#include "charging_fixture.hpp"

namespace charging_test {
namespace {

using testing_support::WsClient;

// Builds the StartTransaction payload. The defaults, a meter start of 1000 on connector 1,
// reappear in expected values further down, so changing them breaks those tests.
json::object start_request(const std::string& tag, const std::string& ts, int meter_start = 1000, int connector = 1) {
  return {{"connectorId", connector}, {"idTag", tag}, {"meterStart", meter_start}, {"timestamp", ts}};
}

// Times on the day the requests use, 2024-05-01. The result is optional so that it compares
// directly with nullable row columns; start_time is not nullable, which is why its check
// dereferences the value.
std::optional<DateTime> at(int h, int m, int s = 0) { return DateTime{2024, 5, 1, h, m, s}; }

// The store kind is the test parameter, so the same session must leave identical rows in both
// databases.
class WholeSession : public CloudTest, public ::testing::WithParamInterface<Store> {};

// Follows one transaction from card check to stop, then a second whose stop carries its own
// readings. The steps build on each other: the backend's request lists are cumulative, and the
// expected host times are sums of the clock advances, 10:00 plus 1, 11 and 18 minutes.
TEST_P(WholeSession, RowAndBackendBodiesFollowTheTransaction) {
  start(GetParam());
  // A skip raised inside a helper ends just that helper, so the body has to return by itself.
  if (IsSkipped()) return;
  // Set before the charge point connects. The provider 3 returns as the last path segment of the
  // dispatch targets, and ext-1 must reach both the row and the dispatched bodies.
  backend.answer("/authorize/", {200, R"({"success": true, "service_provider": 3, "external_ref": "ext-1"})"});
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));

  // Authorize: one backend check without body; the provider goes to the charge point default.
  auto auth = result_of(cp.call("Authorize", {{"idTag", "TAG1"}}));
  EXPECT_EQ(auth["idTagInfo"].at("status"), "Accepted");
  auto checks = backend.requests_to("/authorize/");
  ASSERT_EQ(checks.size(), 1u);
  // The charge point connects as CP1, but the service names it CP1* towards the backend and in the
  // store.
  EXPECT_EQ(checks[0].target, "/authorize/CP1*/TAG1");
  EXPECT_TRUE(checks[0].body.empty());
  EXPECT_EQ(with_session(*svc, [](ocpp_cs::ChargePoint& s) { return s.state().auth_status; }), "Accepted");

  auto started = result_of(cp.call("StartTransaction", start_request("TAG1", "2024-05-01T10:00:00.000Z")));
  const TxId tx = started["transactionId"].as_int64();
  // The service picks the id itself; the test pins its range to 1 through 100,000,000.
  EXPECT_GE(tx, 1);
  EXPECT_LE(tx, 100'000'000);
  EXPECT_EQ(started["idTagInfo"].at("status"), "Accepted");
  auto start_dispatch = backend.requests_to("/dispatch_start_transaction/");
  ASSERT_EQ(start_dispatch.size(), 1u);
  EXPECT_EQ(start_dispatch[0].target, "/dispatch_start_transaction/3");
  // Boost.JSON treats an integer and a double as different kinds, so 1000.0 also pins the number
  // type. The id is a number here, while the body sent at the stop carries it as a string.
  EXPECT_EQ(start_dispatch[0].json(),
            json::parse(R"({"id": )" + std::to_string(tx) +
                        R"(, "infra_id": "CP1*", "connector_id": 1, "start_time": "2024-05-01 10:00:00",
                            "meter_start": 1000.0, "rfid": "TAG1", "service_provider": 3, "emp_id": null,
                            "external_ref": "ext-1", "external_infos": null})"));

  // Begin readings go to the row only.
  json::array begin{sampled("1001", {{"context", "Transaction.Begin"}, {"measurand", "Energy.Active.Import.Register"},
                                     {"unit", "Wh"}}),
                    sampled("OCMF-BEGIN", {{"context", "Transaction.Begin"}, {"format", "SignedData"}})};
  result_of(cp.call("MeterValues", {{"connectorId", 1}, {"transactionId", tx},
                                    {"meterValue", json::array{meter_value("2024-05-01T10:00:00Z", begin)}}}));
  // Begin readings create no meter record. The raw one, 1001, replaces the 1000 of the start
  // request in the row, which the meter_start checks below rely on.
  EXPECT_FALSE(with_session(*svc, [](ocpp_cs::ChargePoint& s) { return s.state().cp_meters.contains(1); }));
  EXPECT_EQ(row(tx)->meter_start_signed, "OCMF-BEGIN");

  // First periodic sample (raw in kWh, signed, three phase currents): the record is made and
  // updated by the signed value, so it is dispatched once with the power not yet known.
  clock.advance(1min);
  // The raw sample names no measurand and is still taken as the energy register; 1.5 kWh becomes
  // 1500.0 in the record and in the dispatched body.
  json::array first{sampled("1.5", {{"unit", "kWh"}}),
                    sampled("S1", {{"format", "SignedData"}, {"measurand", "Energy.Active.Import.Register"}}),
                    sampled("16.0", {{"measurand", "Current.Import"}, {"phase", "L1"}, {"unit", "A"}}),
                    sampled("16.0", {{"measurand", "Current.Import"}, {"phase", "L2"}, {"unit", "A"}}),
                    sampled("15.5", {{"measurand", "Current.Import"}, {"phase", "L3"}, {"unit", "A"}})};
  result_of(cp.call("MeterValues", {{"connectorId", 1}, {"transactionId", tx},
                                    {"meterValue", json::array{meter_value("2024-05-01T10:01:00Z", first)}}}));
  auto mv = backend.requests_to("/dispatch_meter_values");
  ASSERT_EQ(mv.size(), 1u);
  // A power of -1 stands for not yet known: it is derived from the difference of two energy
  // readings, and so far there is one.
  EXPECT_EQ(mv[0].json(), json::parse(R"({"infra_id": "CP1*", "connector_id": 1, "transaction_id": )" +
                                      std::to_string(tx) +
                                      R"(, "power": -1, "last_meter_raw": 1500.0, "last_meter_signed": "S1",
                                          "service_provider": 3})"));
  // Live power comes from the phase currents instead: 16 + 16 + 15.5 = 47.5 A at 230 V gives 10925
  // W. It is available now although the dispatched power is still -1.
  EXPECT_DOUBLE_EQ(with_session(*svc, [](ocpp_cs::ChargePoint& s) { return s.state().phase_reading.find(1)->get_live_power(); }),
                   230 * 47.5);

  // Eleven minutes on: the periodic store writes the stop values, power starts the charging time.
  clock.advance(11min);
  // This reading is stamped 10:02, one minute after the first, while the host clock has moved
  // eleven minutes. The gap shows which of the two times each result uses.
  json::array second{sampled("2500", {{"measurand", "Energy.Active.Import.Register"}, {"unit", "Wh"}}),
                     sampled("S2", {{"format", "SignedData"}})};
  result_of(cp.call("MeterValues", {{"connectorId", 1}, {"transactionId", tx},
                                    {"meterValue", json::array{meter_value("2024-05-01T10:02:00Z", second)}}}));
  mv = backend.requests_to("/dispatch_meter_values");
  ASSERT_EQ(mv.size(), 2u);
  // 2500 - 1500 = 1000 Wh within the one minute between the sample timestamps is 60000 W. Computed
  // over the eleven minutes of the host clock it would be about 5455 W.
  EXPECT_EQ(mv[1].json().at("power"), 60000);
  EXPECT_EQ(mv[1].json().at("last_meter_raw"), 2500.0);
  EXPECT_EQ(mv[1].json().at("last_meter_signed"), "S2");
  auto mid = row(tx);
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->meter_stop, 2500.0);
  EXPECT_EQ(mid->meter_stop_signed, "S1");  // stored before the signed value of the same instant
  // Taken from the host clock, 10:00 + 1 + 11 minutes, and not from the sample's 10:02. The
  // charging start below follows the same clock.
  EXPECT_EQ(mid->last_meter_update, at(10, 12));
  EXPECT_EQ(mid->charging_start_time, at(10, 12));
  EXPECT_EQ(mid->meter_start, 1001.0);
  EXPECT_EQ(mid->meter_start_signed, "OCMF-BEGIN");  // a periodic value never replaces the Begin value

  clock.advance(18min);
  auto stopped = cp.call("StopTransaction", {{"transactionId", tx}, {"idTag", "TAG1"}, {"meterStop", 3000},
                                             {"timestamp", "2024-05-01T10:29:00Z"}, {"reason", "Local"}});
  EXPECT_EQ(result_of(stopped), json::object{});
  auto done = backend.requests_to("/dispatch_transaction/");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "/dispatch_transaction/3");
  // This stop has no transaction data, so meter_stop is the request's 3000 and the signed stop
  // value is S2 from the meter record, replacing the S1 stored earlier. The end time is the
  // request's timestamp. charging_end_time is still null in this body, although the row has it
  // afterwards.
  EXPECT_EQ(done[0].json(),
            json::parse(R"({"id": ")" + std::to_string(tx) + R"(", "infra_id": "CP1*", "connector_id": 1,
                "start_time": "2024-05-01 10:00:00", "end_time": "2024-05-01 10:29:00",
                "charging_start_time": "2024-05-01 10:12:00", "charging_end_time": null, "meter_start": 1001.0,
                "meter_stop": 3000.0, "meter_start_signed": "OCMF-BEGIN", "meter_stop_signed": "S2", "rfid": "TAG1",
                "service_provider": 3, "emp_id": null, "external_ref": "ext-1", "external_infos": null})"));
  auto end = row(tx);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->id, tx);
  EXPECT_EQ(end->infra_id, "CP1*");
  EXPECT_EQ(end->connector_id, 1);
  EXPECT_EQ(end->start_time, *at(10, 0));
  EXPECT_EQ(end->end_time, at(10, 29));
  EXPECT_EQ(end->charging_start_time, at(10, 12));
  EXPECT_EQ(end->charging_end_time, at(10, 30));  // completion on the host clock
  EXPECT_EQ(end->meter_start, 1001.0);
  EXPECT_EQ(end->meter_stop, 3000.0);
  EXPECT_EQ(end->meter_start_signed, "OCMF-BEGIN");
  EXPECT_EQ(end->meter_stop_signed, "S2");
  EXPECT_EQ(end->last_meter_update, at(10, 30));
  EXPECT_EQ(end->rfid, "TAG1");
  EXPECT_EQ(end->service_provider, 3);
  EXPECT_EQ(end->emp_id, std::nullopt);
  EXPECT_EQ(end->external_ref, "ext-1");
  EXPECT_EQ(end->external_infos, std::nullopt);
  EXPECT_TRUE(end->dispatched);
  // The stop drops the connector's meter record, so the next transaction on it does not begin with
  // old readings.
  EXPECT_FALSE(with_session(*svc, [](ocpp_cs::ChargePoint& s) { return s.state().cp_meters.contains(1); }));

  // Transaction data of the StopTransaction overwrites start and stop values; the meter record's
  // signed value is not written then.
  auto second_start = result_of(cp.call("StartTransaction", start_request("TAG1", "2024-05-01T11:00:00Z", 5000)));
  const TxId tx2 = second_start["transactionId"].as_int64();
  // The readings differ on purpose from the plain fields: 5005 against the start's 5000, and 6000
  // against the stop's meterStop of 5900. The row and the dispatched body must both show the
  // transaction data.
  json::array tx_data{
      meter_value("2024-05-01T11:00:00Z", json::array{sampled("5005", {{"context", "Transaction.Begin"}})}),
      meter_value("2024-05-01T11:30:00Z",
                  json::array{sampled("6000", {{"context", "Transaction.End"}}),
                              sampled("S-END", {{"context", "Transaction.End"}, {"format", "SignedData"}})})};
  result_of(cp.call("StopTransaction", {{"transactionId", tx2}, {"meterStop", 5900},
                                        {"timestamp", "2024-05-01T11:30:00Z"}, {"transactionData", tx_data}}));
  auto second_row = row(tx2);
  ASSERT_TRUE(second_row);
  EXPECT_EQ(second_row->meter_start, 5005.0);
  EXPECT_EQ(second_row->meter_stop, 6000.0);
  EXPECT_EQ(second_row->meter_stop_signed, "S-END");
  EXPECT_EQ(second_row->end_time, at(11, 30));
  done = backend.requests_to("/dispatch_transaction/");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].json().at("meter_start"), 5005.0);
  EXPECT_EQ(done[1].json().at("meter_stop"), 6000.0);
}

// The generator turns the parameter into a readable test name suffix. GoogleTest requires these
// names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Stores, WholeSession, ::testing::Values(Store::sqlite, Store::mariadb),
                         [](const auto& i) { return i.param == Store::sqlite ? "SQLite" : "MariaDB"; });

using Transactions = CloudTest;

// A charge point may send the same start again when it missed the answer. The repeat must return
// the stored id and add no row, yet the backend is told a second time, with that same id.
TEST_F(Transactions, RepeatedStartKeepsItsIdAndOneRow) {
  start();
  if (IsSkipped()) return;
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  const auto request = start_request("TAG1", "2024-05-01T10:00:00.250Z");
  const TxId first = result_of(cp.call("StartTransaction", request))["transactionId"].as_int64();
  const TxId again = result_of(cp.call("StartTransaction", request))["transactionId"].as_int64();
  EXPECT_EQ(again, first);
  // The cast is to a reference, so a store of another kind throws and fails the test instead of
  // yielding a null pointer.
  auto* store = &dynamic_cast<ocpp_cs::database::SqlStore&>(*svc->service().store());
  // Runs the query on the service's own io_context and blocks this thread until it is done, so it
  // must not be called from the thread that runs that loop.
  auto open = boost::asio::co_spawn(svc->ioc(), store->get_all_incomplete_transactions(), boost::asio::use_future).get();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].start_time, (DateTime{2024, 5, 1, 10, 0, 0, 250000}));
  auto dispatched = backend.requests_to("/dispatch_start_transaction/");
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[1].json().at("id"), first);
  // The fraction is written with six digits when there is one; a whole second, as in the session
  // test above, has no fractional part.
  EXPECT_EQ(dispatched[1].json().at("start_time"), "2024-05-01 10:00:00.250000");
}

TEST_F(Transactions, RefusedStartIsStoppedRemotelyAndItsStopOnlyLogs) {
  start();
  if (IsSkipped()) return;
  testing_support::LogLines log;
  backend.answer("/authorize/", {200, R"({"success": false})"});
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  auto answer = result_of(cp.call("StartTransaction", start_request("BAD", "2024-05-01T10:00:00Z")));
  EXPECT_EQ(answer["idTagInfo"].at("status"), "Invalid");
  // Even a refused start gets an id in the usual range, because the remote stop needs one to name
  // the transaction. Neither a row nor a start dispatch may exist for it.
  const TxId tx = answer["transactionId"].as_int64();
  EXPECT_GE(tx, 1);
  EXPECT_LE(tx, 100'000'000);
  EXPECT_FALSE(row(tx));
  EXPECT_TRUE(backend.requests_to("/dispatch_start_transaction/").empty());

  // The remote stop queues behind the configuration requests of the new session.
  std::vector<json::array> stops;
  // Waits at most 25 rounds of 200 ms, about five seconds, and ends as soon as the stop has
  // arrived.
  for (int i = 0; i < 25 && stops.empty(); ++i) {
    pump(cp, 200ms);
    for (const auto& c : cp.server_calls)
      if (c.at(2) == "RemoteStopTransaction") stops.push_back(c);
  }
  // A command asked for now queues behind whatever the service still had to send: once the
  // charge point has it, a second remote stop would have come before it.
  cp.on_call = [](const std::string& action, const json::object&) -> json::value {
    // The marker request completes only with a well-formed answer, so GetConfiguration gets its
    // key list; other commands are simply accepted.
    if (action == "GetConfiguration") return json::object{{"configurationKey", json::array{}}};
    return json::object{{"status", "Accepted"}};
  };
  // The HTTP call returns after the charge point has answered, and the client answers while this
  // thread is inside its own calls. It therefore runs on a second thread while the loop below
  // keeps sending heartbeats.
  auto marker = std::async(std::launch::async, [&] {
    return testing_support::http_request(svc->http_port(), "POST", "/get_configuration/CP1*", R"({"key":["Marker"]})");
  });
  for (int i = 0; i < 400 && marker.wait_for(50ms) != std::future_status::ready; ++i) (void)cp.call("Heartbeat", {});
  ASSERT_EQ(marker.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(marker.get().status, 200);
  // Counted afresh over the whole session, so the stop found earlier is included and a late
  // duplicate would make it two.
  stops.clear();
  for (const auto& c : cp.server_calls)
    if (c.at(2) == "RemoteStopTransaction") stops.push_back(c);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].at(3), (json::object{{"transactionId", tx}}));

  // The service holds no row for this id. The charge point still gets a normal empty result, so it
  // has no error to retry on; the miss shows up in the log and the backend hears nothing.
  auto stop = cp.call("StopTransaction", {{"transactionId", tx}, {"meterStop", 0}, {"timestamp", "2024-05-01T10:00:10Z"}});
  EXPECT_EQ(result_of(stop), json::object{});
  EXPECT_TRUE(log.contains("Could not find transaction to complete with ID: " + std::to_string(tx) +
                           " for infrastructure CP1*"));
  EXPECT_TRUE(backend.requests_to("/dispatch_transaction/").empty());
}

TEST_F(Transactions, StopWithoutIdFindsTheTransactionByIdTag) {
  start();
  if (IsSkipped()) return;
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  const TxId tx = result_of(cp.call("StartTransaction", start_request("TAG7", "2024-05-01T10:00:00Z", 100, 2)))
                      ["transactionId"].as_int64();
  // The id -1 matches no transaction, so the open one is looked up by TAG7. Connector 2 in the
  // dispatched body shows that the data came from the stored row, since the stop request names no
  // connector.
  result_of(cp.call("StopTransaction", {{"transactionId", -1}, {"idTag", "TAG7"}, {"meterStop", 900},
                                        {"timestamp", "2024-05-01T10:20:00Z"}}));
  auto r = row(tx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end_time, at(10, 20));
  EXPECT_EQ(r->meter_stop, 900.0);
  auto done = backend.requests_to("/dispatch_transaction/");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].json().at("id"), json::value(std::to_string(tx)));
  EXPECT_EQ(done[0].json().at("connector_id"), 2);
}

// A 200 status is not enough: a body that is not JSON turns the start into a CALLERROR, message
// type 4, and not into a refused card. No start is dispatched.
TEST_F(Transactions, UnreadableBackendAnswerIsAnErrorOfTheRequest) {
  start();
  if (IsSkipped()) return;
  backend.answer("/authorize/", {200, "<html>ok</html>", "text/html"});
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  auto frame = cp.call("StartTransaction", start_request("TAG1", "2024-05-01T10:00:00Z"));
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.at(0), 4);
  EXPECT_TRUE(backend.requests_to("/dispatch_start_transaction/").empty());
}

TEST_F(Transactions, ClosingStoresTheLastMeterValuesOfOpenTransactions) {
  start();
  if (IsSkipped()) return;
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc->ws_port(), "/ocpp/CP1"));
  const TxId tx = result_of(cp.call("StartTransaction", start_request("TAG1", "2024-05-01T10:00:00Z")))
                      ["transactionId"].as_int64();
  json::array values{sampled("1200"), sampled("S-LAST", {{"format", "SignedData"}})};
  result_of(cp.call("MeterValues", {{"connectorId", 1}, {"transactionId", tx},
                                    {"meterValue", json::array{meter_value("2024-05-01T10:01:00Z", values)}}}));
  cp.close();
  // The offline notice is the signal that the session's closing work has been done; reading the
  // row before it would race with the store.
  ASSERT_TRUE(backend.wait_for("/cp_offline/"));
  auto r = row(tx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meter_stop, 1200.0);
  EXPECT_EQ(r->meter_stop_signed, "S-LAST");
  // Losing the connection does not end the transaction: the latest readings are saved as stop
  // values, but the row stays open.
  EXPECT_EQ(r->end_time, std::nullopt);
}

// A local installation has no store to name the connector of a stopped transaction; the session
// remembers where it started each one, so a second connector's stop leaves the first alone.
TEST(LocalTransactions, StopClearsTheMeterRecordOfItsOwnConnector) {
  testing_support::ServiceRunner svc;
  WsClient cp;
  ASSERT_TRUE(cp.connect(svc.ws_port(), "/ocpp/CP1"));
  const TxId tx1 = result_of(cp.call("StartTransaction", start_request("A", "2024-05-01T10:00:00Z", 0, 1)))
                       ["transactionId"].as_int64();
  const TxId tx2 = result_of(cp.call("StartTransaction", start_request("B", "2024-05-01T10:00:00Z", 0, 2)))
                       ["transactionId"].as_int64();
  // Gives both connectors a meter record reading 100, so that the stop has one to remove and one
  // to leave alone.
  for (auto [c, tx] : {std::pair{1, tx1}, std::pair{2, tx2}})
    result_of(cp.call("MeterValues", {{"connectorId", c}, {"transactionId", tx},
                                      {"meterValue", json::array{meter_value("2024-05-01T10:01:00Z",
                                                                             json::array{sampled("100")})}}}));
  json::array tx_data{meter_value("2024-05-01T10:05:00Z", json::array{sampled("500")})};
  result_of(cp.call("StopTransaction", {{"transactionId", tx2}, {"meterStop", 500},
                                        {"timestamp", "2024-05-01T10:05:00Z"}, {"transactionData", tx_data}}));
  auto left = with_session(svc, [](ocpp_cs::ChargePoint& s) {
    return std::pair{s.state().cp_meters.contains(1), s.state().cp_meters.contains(2)};
  });
  EXPECT_TRUE(left.first);
  EXPECT_FALSE(left.second);
  // Had the stop's transaction data gone to connector 1, its last reading would be 500 instead of
  // 100.
  EXPECT_EQ(with_session(svc, [](ocpp_cs::ChargePoint& s) { return s.state().cp_meters.find(1)->get_last_raw_data(); }),
            100.0);
}

}  // namespace
}  // namespace charging_test
