// A charge point session against stand-ins: admission, boot and heartbeat in both modes, the
// transactions and meter values of cloud mode with their store writes and backend dispatches, and
// the end of a session on an invalid request.
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "support/service_fixture.hpp"
#include "support/scoped_tz.hpp"

namespace cp_test {
namespace {

using testing_support::LogLines;

// The backend's answer to /cp_connect/ in the cloud-mode tests. The id "CP1*" it assigns comes
// back in expected URLs, store calls, log lines and registry lookups, so changing it here breaks
// those checks.
constexpr char kAdmitted[] = R"({"success": true, "infra_id": "CP1*", "is_lama": false})";

json::object boot(const char* vendor, const char* model) {
  return {{"chargePointVendor", vendor}, {"chargePointModel", model}};
}

// ---- admission ----------------------------------------------------------------------------------

TEST_F(SessionTest, CloudAdmissionTakesTheBackendsAnswer) {
  configure(Mode::cloud);
  settings().OCPP_CS.SIMULATOR_ID_MARKER = "CP-SIMULATOR-CON-";
  // 6.5 differs from the 10.0 and 16.0 in the answers below, so the expected fallback shows where
  // the value came from: 10.0 was taken from the answer, 6.5 from the settings.
  settings().LAMA.PROFILE_FALLBACK = 6.5;
  // The optional fields keep "not set" apart from a value. A refused session has no infra_id but
  // an is_lama of false, while an admitted one whose answer lacks the flag ends with no is_lama
  // value.
  struct Case {
    const char* ocpp_id;
    FakeBackendClient::Answer answer;
    bool admitted;
    std::optional<std::string> infra_id;
    std::optional<bool> is_lama;
    double fallback;
  };
  // The first three rows are the ways to be refused: a server error, an explicit success of false,
  // and a success that names no infra_id. The third shows that success alone does not admit a
  // charge point.
  const Case cases[] = {
      {"DOWN", {500, ""}, false, std::nullopt, false, 6.5},
      {"UNKNOWN", {200, R"({"success": false, "message": "unknown"})"}, false, std::nullopt, false, 6.5},
      {"NOID", {200, R"({"success": true})"}, false, std::nullopt, false, 6.5},
      {"KNOWN",
       {200, R"({"success": true, "infra_id": "KNOWN*", "is_lama": true, "static_group_limit": 32,
                 "ocpp_limit_name": "grp", "evse_lama_fallback": 10.0})"},
       true, "KNOWN*", true, 10.0},
      {"NOFLAG", {200, R"({"success": true, "infra_id": "NOFLAG*"})"}, true, "NOFLAG*", std::nullopt, 6.5},
      // A simulator is load-managed with the configured fallback whatever the answer says.
      {"CP-SIMULATOR-CON-7",
       {200, R"({"success": true, "infra_id": "SIM*", "is_lama": false, "evse_lama_fallback": 16.0})"},
       true, "SIM*", true, 6.5},
  };
  // Each case gets a session and connection of its own, so no state carries over. The backend is
  // shared and its list of sent requests keeps growing, which is why the newest entry is the one
  // examined and the total is compared with the number of cases at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ocpp_id);
    backend->answer(std::string("/cp_connect/") + c.ocpp_id, c.answer);
    auto session = std::make_shared<ocpp_cs::ChargePoint>(c.ocpp_id, std::make_shared<ocpp::testing::FakeConnection>(),
                                                          services_);
    EXPECT_EQ(run(session->try_cp_connect()), c.admitted);
    EXPECT_EQ(session->state().infra_id, c.infra_id);
    EXPECT_EQ(session->state().is_lama, c.is_lama);
    EXPECT_EQ(session->state().evse_lama_fallback, c.fallback);
    const auto sent = backend->sent.back();
    EXPECT_EQ(sent.url, std::string(FakeBackendClient::kBase) + "/cp_connect/" + c.ocpp_id);
    // The session id is made by the session itself, so the expected body reads it from the state
    // instead of fixing a value.
    EXPECT_EQ(sent.json(), (json::object{{"ocpp_id", c.ocpp_id}, {"session_id", session->state().session_id}}));
    EXPECT_EQ(sent.infra_id, std::nullopt);  // the exchange belongs to no infrastructure yet
  }
  EXPECT_EQ(backend->sent.size(), std::size(cases));
}

TEST_F(SessionTest, LocalAdmissionNeedsNoBackendAndConfiguresTheChargePoint) {
  // An interval other than a round default, so that the "61" expected in the first
  // ChangeConfiguration can be traced to this setting and to its conversion to text.
  settings().OCPP_CS.METER_VALUES_INTERVAL = 61;
  ASSERT_TRUE(admit());
  EXPECT_EQ(cp->state().infra_id, "CP1*");
  EXPECT_EQ(cp->state().is_lama, true);
  EXPECT_EQ(cp->state().evse_lama_fallback, 6.0);
  EXPECT_EQ(registry.find("CP1*"), cp);
  EXPECT_TRUE(backend->sent.empty());
  // The default configuration in order, then the load management's.
  const std::pair<const char*, const char*> defaults[] = {
      {"MeterValueSampleInterval", "61"},
      {"MeterValuesSampledData", "Energy.Active.Import.Register"},
      {"StopTxnAlignedData", ""},
      {"StopTxnSampledData", ""},
      {"MeterValuesSampledData", "Energy.Active.Import.Register,Current.Import"}};
  // Five ChangeConfiguration calls and one SetChargingProfile. This has to be an ASSERT because
  // the loop and the last check index into the list. MeterValuesSampledData is sent twice, and the
  // order matters: the later value, which adds Current.Import, has to be the one that stays in
  // force.
  ASSERT_EQ(own_calls.size(), 6u);
  for (std::size_t i = 0; i < std::size(defaults); ++i) {
    EXPECT_EQ(own_calls[i].at(2), "ChangeConfiguration");
    EXPECT_EQ(own_calls[i].at(3), (json::object{{"key", defaults[i].first}, {"value", defaults[i].second}}));
  }
  EXPECT_EQ(own_calls[5].at(2), "SetChargingProfile");
}

// A new authorization key is the charge point's password: the CALL carries it, the debug log shows
// it masked; any other key is logged as sent.
TEST_F(SessionTest, AnAuthorizationKeyIsMaskedInTheDebugLog) {
  ASSERT_TRUE(admit());
  // Raised before the command is sent, since the lines examined below are debug output. The guard
  // and the log capture both last until the end of the test and so cover the second command too.
  testing_support::DebugLevel debug;
  LogLines log;
  const std::string key = "47727565c39f652d6175732d4bc3b66c6e";
  const auto sent = run(cp->command(ocpp_cs::Command::change_configuration,
                                    json::object{{"key", "AuthorizationKey"}, {"value", key}}));
  EXPECT_EQ(ocpp_cs::result_status(sent), "Accepted");
  // Both sides are needed: the frame must hold the real key, or the charge point would be given
  // "***" as its password, while the log must not hold it anywhere.
  EXPECT_EQ(own_calls.back().at(3), (json::object{{"key", "AuthorizationKey"}, {"value", key}}));
  EXPECT_FALSE(log.contains(key));
  EXPECT_TRUE(log.contains(R"("ChangeConfiguration",{"key":"AuthorizationKey","value":"***"}])"));

  // The counterpart with an ordinary key. Its value appears in the log unchanged, which proves
  // that masking depends on the key's name and not on the action.
  run(cp->command(ocpp_cs::Command::change_configuration, json::object{{"key", "HeartbeatInterval"}, {"value", "30"}}));
  EXPECT_TRUE(log.contains(R"("ChangeConfiguration",{"key":"HeartbeatInterval","value":"30"}])"));
}

// ---- boot and heartbeat -------------------------------------------------------------------------

class Boot : public SessionTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(Boot, IsAnsweredRecordedAndInCloudModeSignalledOnline) {
  LogLines log;
  const bool cloud = GetParam() == Mode::cloud;
  configure(GetParam());
  // Set in both modes to keep the test body the same. Only cloud admission asks for it.
  backend->answer("/cp_connect/", {200, kAdmitted});
  ASSERT_TRUE(admit());
  // Drops the admission's request, so that the counts below cover the boot alone.
  backend->sent.clear();

  auto payload = boot("Vendor", "Model");
  payload["firmwareVersion"] = "1.2.3";
  payload["chargeBoxSerialNumber"] = "BOX";
  // The clock stands at 10:00:00 plus a fraction of a second, and the answer gives whole seconds.
  // Comparing the complete object also catches a field too many.
  EXPECT_EQ(result_of(call("BootNotification", payload)),
            json::parse(R"({"currentTime":"2024-05-01T10:00:00Z","interval":60,"status":"Accepted"})"));
  EXPECT_EQ(cp->state().charge_point_vendor, "Vendor");
  EXPECT_EQ(cp->state().charge_point_model, "Model");
  EXPECT_EQ(cp->state().firmware_version, "1.2.3");
  EXPECT_EQ(cp->state().charge_point_serial_number, "BOX");

  const auto records = history->of("BootNotification");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].infra_id, "CP1*");
  // The record is text, compared character by character: snake_case keys, single quotes, and the
  // fields in the order the request had them. In the response the status is written as an
  // enumeration member, not as the plain string that goes over the wire.
  EXPECT_EQ(records[0].request,
            "{'charge_point_vendor': 'Vendor', 'charge_point_model': 'Model', 'firmware_version': '1.2.3', "
            "'charge_box_serial_number': 'BOX'}");
  EXPECT_EQ(records[0].response,
            "{'current_time': '2024-05-01T10:00:00Z', 'interval': 60, 'status': <RegistrationStatus.accepted: "
            "'Accepted'>}");

  const auto online = backend->to("/cp_online/");
  ASSERT_EQ(online.size(), cloud ? 1u : 0u);
  // The total equals the number of online signals, so a boot causes no other backend request, and
  // in local mode none at all.
  EXPECT_EQ(backend->sent.size(), online.size());
  if (cloud) {
    EXPECT_EQ(online[0].url, std::string(FakeBackendClient::kBase) + "/cp_online/CP1*");
    EXPECT_EQ(online[0].infra_id, "CP1*");
    // The attributes are one string in the notation of the history records, not a nested JSON
    // object. Their order is fixed and differs from the request's: firmware version and serial
    // number come before vendor and model.
    EXPECT_EQ(online[0].json(), (json::object{{"firmware_version", "1.2.3"},
                                              {"attributes",
                                               "{'firmware_version': '1.2.3', 'charge_box_serial_number': 'BOX', "
                                               "'charge_point_vendor': 'Vendor', 'charge_point_model': 'Model'}"},
                                              {"session_id", cp->state().session_id}}));
  }
  EXPECT_EQ(log.contains("Successfully sent online signal for CP1*"), cloud);
}

// The lambda gives the instances readable names, so a failure is reported with Local or Cloud
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Modes, Boot, ::testing::Values(Mode::local, Mode::cloud),
                         [](const auto& i) { return i.param == Mode::local ? "Local" : "Cloud"; });

TEST_F(SessionTest, BootAnswersAndOnlineSignals) {
  LogLines log;
  configure(Mode::cloud);
  backend->answer("/cp_connect/", {200, kAdmitted});
  ASSERT_TRUE(admit());
  struct Case {
    json::object request;
    const char* status;
    FakeBackendClient::Answer online_answer;
    const char* firmware_sent;  // the online signal's firmware version
    const char* logged;
  };
  // The two outcomes are independent. The status follows from the request: an empty vendor or
  // model is rejected. The log line follows from the backend: success of false and a 503 both
  // count as errors. Hence a rejected boot still sends its online signal, and a busy backend does
  // not turn an accepted boot into a rejected one.
  const Case cases[] = {
      // A charge point without firmware version still comes online.
      {boot("V", "M"), "Accepted", {200, R"({"success": true})"}, "", "Successfully sent online signal for CP1*"},
      {boot("", "M"), "Rejected", {200, R"({"success": true})"}, "", "Successfully sent online signal for CP1*"},
      {boot("V", ""), "Rejected", {200, R"({"success": false})"}, "", "Error when sending online signal for CP1*"},
      {boot("V", "M"), "Accepted", {503, "busy"}, "", "Error when sending online signal for CP1*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.request));
    // A capture for each case, so that a success or error line from an earlier row cannot satisfy
    // the check for this one.
    LogLines lines;
    backend->answer("/cp_online/", c.online_answer);
    backend->sent.clear();
    EXPECT_EQ(result_of(call("BootNotification", c.request)).at("status"), c.status);
    const auto online = backend->to("/cp_online/");
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].json().at("firmware_version"), c.firmware_sent);
    EXPECT_TRUE(lines.contains(c.logged));
  }
}

TEST_F(SessionTest, HeartbeatAnswersTheTimeAndKeepsIt) {
  ASSERT_TRUE(admit());
  // Admission already counts as a sign of life, so the field is set before the first Heartbeat
  // arrives.
  EXPECT_EQ(cp->state().last_heartbeat, (DateTime{2024, 5, 1, 10, 0, 0, 999000}));  // the admission
  // 10:00:00.999 plus 90 seconds is 10:01:30.999. The answer cuts the fraction off and says
  // 10:01:30Z, without rounding up to 31, while the state keeps all 999000 microseconds.
  advance(std::chrono::seconds(90));
  EXPECT_EQ(result_of(call("Heartbeat", {})), (json::object{{"currentTime", "2024-05-01T10:01:30Z"}}));
  EXPECT_EQ(cp->state().last_heartbeat, (DateTime{2024, 5, 1, 10, 1, 30, 999000}));
  const auto records = history->of("Heartbeat");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].infra_id, "CP1*");
  EXPECT_EQ(records[0].request, "{}");
  EXPECT_EQ(records[0].response, "{'current_time': '2024-05-01T10:01:30Z'}");

  // Without a place for history records none is made.
  history->on = false;
  // Three elements are a CALLRESULT: the type, the message id and the payload. The charge point is
  // still answered although the number of records stays at one.
  EXPECT_EQ(call("Heartbeat", {}).size(), 3u);
  EXPECT_EQ(history->of("Heartbeat").size(), 1u);
}

// A host on local time (a HEMS box): the time a charge point syncs to is UTC, winter and summer.
TEST_F(SessionTest, HeartbeatTimeIsUtcOnAHostOnLocalTime) {
  // Berlin is one hour ahead of UTC in January and two in July. The clock is set in local time, so
  // 11:00 in winter and 12:00 in summer must both be answered as 10:00Z. A fixed offset would pass
  // one of the two checks and fail the other.
  testing_support::ScopedTz berlin("Europe/Berlin");
  ASSERT_TRUE(admit());
  set_now(DateTime{2024, 1, 15, 11, 0, 0});
  EXPECT_EQ(result_of(call("Heartbeat", {})), (json::object{{"currentTime", "2024-01-15T10:00:00Z"}}));
  set_now(DateTime{2024, 7, 15, 12, 0, 0});
  EXPECT_EQ(result_of(call("Heartbeat", {})), (json::object{{"currentTime", "2024-07-15T10:00:00Z"}}));
}

// ---- transactions in cloud mode -----------------------------------------------------------------

class CloudSession : public SessionTest {
 protected:
  // The mode, the clock and the backend's answer must be in place before admit() uses them. The
  // clock is set to a whole second because later checks compare stored times as text. If the
  // ASSERT fails, googletest skips the test body, so no test runs on a session that was not
  // admitted.
  void SetUp() override {
    configure(Mode::cloud);
    set_now(DateTime{2024, 5, 1, 10, 0, 0});
    backend->answer("/cp_connect/", {200, kAdmitted});
    ASSERT_TRUE(admit());
  }
  // Starts a transaction and returns the id from the answer. The id is drawn during the call, so a
  // test has to build its expected store calls and requests from this return value. The
  // authorization status in the answer is not checked here.
  TxId start(const std::string& tag, const std::string& ts, int meter_start = 1000, int connector = 1) {
    auto answer = result_of(call("StartTransaction", {{"connectorId", connector},
                                                      {"idTag", tag},
                                                      {"meterStart", meter_start},
                                                      {"timestamp", ts}}));
    return answer.at("transactionId").as_int64();
  }
  // Packs all values into a single meterValue entry with one timestamp. It returns the raw frame,
  // which may be an error; callers wrap it in result_of() to get at the result.
  json::array send_values(TxId tx, const std::string& ts, json::array values, int connector = 1) {
    return call("MeterValues", {{"connectorId", connector},
                                {"transactionId", tx},
                                {"meterValue", json::array{meter_value(ts, std::move(values))}}});
  }
};

TEST_F(CloudSession, TransactionWritesTheStoreAndDispatchesToTheBackend) {
  LogLines log;
  // The provider 3 and the reference "ext-1" are followed through the whole test: into the stored
  // row, the path of each transaction dispatch and the body of the meter value dispatch.
  backend->answer("/authorize/", {200, R"({"success": true, "service_provider": 3, "external_ref": "ext-1"})"});

  // Authorize: one backend check without body.
  EXPECT_EQ(result_of(call("Authorize", {{"idTag", "TAG1"}})),
            (json::object{{"idTagInfo", json::object{{"status", "Accepted"}}}}));
  auto checks = backend->to("/authorize/");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].url, std::string(FakeBackendClient::kBase) + "/authorize/CP1*/TAG1");
  EXPECT_EQ(checks[0].method, "POST");
  EXPECT_EQ(checks[0].data, std::nullopt);
  EXPECT_EQ(cp->state().auth_status, "Accepted");
  ASSERT_EQ(history->of("Authorize").size(), 1u);
  EXPECT_EQ(history->of("Authorize")[0].response,
            "{'id_tag_info': {'status': <AuthorizationStatus.accepted: 'Accepted'>}}");

  // Start: the row, then its dispatch built from it.
  const TxId tx = start("TAG1", "2024-05-01T10:00:00.000Z");
  EXPECT_GE(tx, 1);
  EXPECT_LE(tx, 100'000'000);
  const std::string t = std::to_string(tx);
  // The fake store writes each call as one line of text, with None for a missing value. Here the
  // provider 3 and "ext-1" learned from authorization are saved along with the start, between two
  // fields that stay empty.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"save_start_transaction " + t +
                                                    " CP1* 1 2024-05-01 10:00:00 1000 TAG1 3 None ext-1 None"}));
  auto dispatched = backend->to("/dispatch_start_transaction/");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].url, std::string(FakeBackendClient::kBase) + "/dispatch_start_transaction/3");
  // The provider goes into both the path and the body. The start time has become plain text
  // without a zone, and the missing fields are sent as null instead of being left out.
  EXPECT_EQ(dispatched[0].json(),
            json::parse(R"({"id": )" + t + R"(, "infra_id": "CP1*", "connector_id": 1,
                            "start_time": "2024-05-01 10:00:00", "meter_start": 1000.0, "rfid": "TAG1",
                            "service_provider": 3, "emp_id": null, "external_ref": "ext-1", "external_infos": null})"));
  // find() gives a pointer. Falling back to 0 makes a missing entry fail the comparison, since ids
  // start at 1, instead of dereferencing null.
  EXPECT_EQ(cp->state().started_transactions.find(1) ? *cp->state().started_transactions.find(1) : 0, tx);
  ASSERT_EQ(history->of("StartTransaction").size(), 1u);
  EXPECT_EQ(history->of("StartTransaction")[0].response,
            "{'transaction_id': " + t + ", 'id_tag_info': {'status': <AuthorizationStatus.accepted: 'Accepted'>}}");
  // Cleared after each step, so that the next comparison covers the complete and ordered list of
  // that step's writes alone.
  store->calls.clear();

  // Begin readings go to the row only.
  result_of(send_values(tx, "2024-05-01T10:00:00Z",
                        {sampled("1001", {{"context", "Transaction.Begin"}, {"unit", "Wh"}}),
                         sampled("OCMF-BEGIN", {{"context", "Transaction.Begin"}, {"format", "SignedData"}})}));
  EXPECT_EQ(store->calls, (std::vector<std::string>{"add_meter_start_raw 1001 CP1* 1 " + t,
                                                    "add_meter_start_signed OCMF-BEGIN CP1* 1 " + t}));
  EXPECT_FALSE(cp->state().cp_meters.contains(1));
  store->calls.clear();

  // The first periodic sample makes the meter record and is dispatched with the power not known.
  advance(std::chrono::minutes(1));
  // The reading is given in kWh and kept in Wh: 1.5 becomes 1500.0. With a single reading there is
  // no difference to compute a power from, so -1 is sent to mean unknown.
  result_of(send_values(tx, "2024-05-01T10:01:00Z",
                        {sampled("1.5", {{"unit", "kWh"}}), sampled("S1", {{"format", "SignedData"}})}));
  auto mv = backend->to("/dispatch_meter_values");
  ASSERT_EQ(mv.size(), 1u);
  EXPECT_EQ(mv[0].json(), json::parse(R"({"infra_id": "CP1*", "connector_id": 1, "transaction_id": )" + t +
                                      R"(, "power": -1, "last_meter_raw": 1500.0, "last_meter_signed": "S1",
                                          "service_provider": 3})"));
  EXPECT_EQ(store->calls, (std::vector<std::string>{"add_signed_start S1 CP1* 1 " + t}));
  store->calls.clear();

  // Eleven minutes on the periodic store writes the stop values; power starts the charging time.
  advance(std::chrono::minutes(11));
  result_of(send_values(tx, "2024-05-01T10:02:00Z", {sampled("2500"), sampled("S2", {{"format", "SignedData"}})}));
  // The first write pairs the new reading 2500 with the signed value S1 from the previous message,
  // although S2 came in the same request; S2 shows up in the dispatch. The charging start is the
  // clock's time, 10:00 plus 1 and 11 minutes, and not the message's 10:02. The signed start stays
  // at the first value, S1.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"add_meter_stop 2500 S1 CP1* 1 " + t,
                                                    "add_charging_start 2024-05-01 10:12:00 CP1* 1 " + t,
                                                    "add_signed_start S1 CP1* 1 " + t}));
  mv = backend->to("/dispatch_meter_values");
  ASSERT_EQ(mv.size(), 2u);
  // Power comes from the timestamps in the messages, not from the clock: 2500 - 1500 = 1000 Wh
  // between 10:01 and 10:02 is 1000 * 60 = 60000 W. The 11 minutes that passed on the clock would
  // give about 5455 W.
  EXPECT_EQ(mv[1].json().at("power"), 60000);
  EXPECT_EQ(mv[1].json().at("last_meter_raw"), 2500.0);
  EXPECT_EQ(mv[1].json().at("last_meter_signed"), "S2");
  ASSERT_FALSE(history->of("ExtendedMeterValues").empty());
  // One record for each of the three requests, including the one with the begin readings that made
  // no meter record.
  EXPECT_EQ(history->of("MeterValues").size(), 3u);
  store->calls.clear();

  // Stop: completed, the last signed value kept, the row dispatched and marked.
  OcppTransaction completed;
  // This is the row the fake store gives back once the transaction is completed, so it must be in
  // place before StopTransaction is sent. Its id is text, and the dispatch body carries it as
  // text, unlike the number in the start dispatch.
  completed.id = t;
  completed.infra_id = "CP1*";
  completed.connector_id = 1;
  completed.start_time = DateTime{2024, 5, 1, 10, 0, 0};
  completed.end_time = DateTime{2024, 5, 1, 10, 29, 0};
  completed.meter_stop = 3000;
  completed.service_provider = 3;
  store->completed = completed;
  advance(std::chrono::minutes(17));
  EXPECT_EQ(result_of(call("StopTransaction", {{"transactionId", tx},
                                               {"idTag", "TAG1"},
                                               {"meterStop", 3000},
                                               {"timestamp", "2024-05-01T10:29:00Z"},
                                               {"reason", "Local"}})),
            json::object{});
  // The order is part of the check. The row is completed first, then gets S2 as its last signed
  // value, and the dispatched mark comes at the end.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"complete_transaction " + t + " CP1* 2024-05-01 10:29:00 3000",
                                                    "add_meter_stop_signed S2 CP1* 1 " + t,
                                                    "set_transaction_dispatched " + t + " CP1*"}));
  auto done = backend->to("/dispatch_transaction/");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].url, std::string(FakeBackendClient::kBase) + "/dispatch_transaction/3");
  EXPECT_EQ(done[0].json().at("id"), json::value(t));
  EXPECT_EQ(done[0].json().at("meter_stop"), 3000.0);
  // Both per-connector entries must go with the stop, or the next transaction on connector 1 would
  // begin with the old readings and the old id.
  EXPECT_FALSE(cp->state().cp_meters.contains(1));
  EXPECT_FALSE(cp->state().started_transactions.contains(1));
  ASSERT_EQ(history->of("StopTransaction").size(), 1u);
  EXPECT_EQ(history->of("StopTransaction")[0].response, "{'id_tag_info': None}");
  EXPECT_FALSE(log.contains("Could not find transaction"));
  EXPECT_FALSE(log.contains("Dispatch"));
}

TEST_F(CloudSession, StartDispatchAnswersOnlyLog) {
  struct Case {
    FakeBackendClient::Answer answer;
    bool row_known;  // the store has the transaction to dispatch
    bool warned;
  };
  // What counts is whether the answer can be read, not its status: a 500 with a JSON body gives no
  // warning, while a 200 with HTML does. The last row warns without any request, because there is
  // no row to build one from.
  const Case cases[] = {
      {{200, R"({"success": true})"}, true, false},
      {{500, R"({"detail": "down"})"}, true, false},
      {{200, "<html>maintenance</html>"}, true, true},  // unreadable: the dispatch failed
      {{200, R"({"success": true})"}, false, true},
  };
  int connector = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    LogLines log;
    backend->answer("/dispatch_start_transaction/", c.answer);
    if (!c.row_known) store->redundant = 4242;  // a repeated start of a row the store no longer gives
    const TxId tx = start("TAG", "2024-05-01T10:00:00Z", 0, ++connector);
    // Requests add up over the loop and each case uses the next connector, so the connector number
    // is also the expected total: 1, 2, 3. The fourth case sends nothing and the total stays at 3.
    EXPECT_EQ(backend->to("/dispatch_start_transaction/").size(), c.row_known ? std::size_t(connector) : 3u);
    EXPECT_EQ(log.contains("Dispatching StartTransaction " + std::to_string(tx) + " failed!"), c.warned);
  }
  EXPECT_EQ(store->calls_to("save_start_transaction").size(), 3u);  // the repeated start saves nothing
}

TEST_F(CloudSession, ATakenTransactionIdIsDrawnAgain) {
  // The first two saves report their id as taken, so the third must succeed: three saves, one
  // dispatch, and the charge point is told the id of the last save.
  store->taken_saves = 2;
  const TxId tx = start("TAG1", "2024-05-01T10:00:00Z");
  const auto saves = store->calls_to("save_start_transaction");
  ASSERT_EQ(saves.size(), 3u);
  // rfind() with position 0 tests whether the text starts with the prefix. The blank after the id
  // keeps a longer id that begins with the same digits from matching.
  EXPECT_EQ(saves[2].rfind("save_start_transaction " + std::to_string(tx) + " ", 0), 0u) << saves[2];
  EXPECT_EQ(backend->to("/dispatch_start_transaction/").size(), 1u);
}

// OCPP's integers are 32 bits: a wider one is refused before any handler narrows it, as every
// request that breaks its schema is (and the connection closes after the CALLERROR).
struct WideInteger {
  const char* action;
  json::object payload;
};

class IntegerRange : public CloudSession, public ::testing::WithParamInterface<WideInteger> {};

TEST_P(IntegerRange, BeyondItsTypeIsAConstraintViolation) {
  const auto frame = call(GetParam().action, GetParam().payload);
  // Guards the at(2) below. Type 4 is a CALLERROR, whose third element is the error code; in a
  // CALLRESULT, type 3, the payload stands there.
  ASSERT_GE(frame.size(), 3u);
  EXPECT_EQ(frame.at(0), 4);
  EXPECT_EQ(frame.at(2), "PropertyConstraintViolation");
  EXPECT_TRUE(store->calls.empty());
}

// Several of these would look harmless once cut to 32 bits. 4294967297 is 2^32 + 1 and -4294967295
// is -2^32 + 1, so both would become connector 1. -2147483649 is one below the smallest value and
// 2147483648 one above the largest, while 2^63 - 1 would turn into -1.
INSTANTIATE_TEST_SUITE_P(
    Requests, IntegerRange,
    ::testing::Values(
        WideInteger{"StartTransaction",
                    {{"connectorId", 4294967297LL}, {"idTag", "T"}, {"meterStart", 0}, {"timestamp", "2024-05-01T10:00:00Z"}}},
        WideInteger{"StartTransaction",
                    {{"connectorId", 1}, {"idTag", "T"}, {"meterStart", -2147483649LL}, {"timestamp", "2024-05-01T10:00:00Z"}}},
        WideInteger{"StopTransaction",
                    {{"transactionId", 9223372036854775807LL}, {"meterStop", 0}, {"timestamp", "2024-05-01T10:00:00Z"}}},
        WideInteger{"StatusNotification", {{"connectorId", 2147483648LL}, {"errorCode", "NoError"}, {"status", "Available"}}},
        WideInteger{"MeterValues",
                    {{"connectorId", -4294967295LL},
                     {"meterValue", json::array{json::object{{"timestamp", "2024-05-01T10:00:00Z"},
                                                             {"sampledValue", json::array{json::object{{"value", "1"}}}}}}}}}));

TEST_F(CloudSession, TheWidestIntegersThatFitAreRead) {
  // 2147483647 is 2^31 - 1, the largest value that fits and one less than the refused
  // StatusNotification above. Together they pin the limit exactly. Type 3 means the request was
  // answered with a result.
  EXPECT_EQ(call("StatusNotification", {{"connectorId", 2147483647LL}, {"errorCode", "NoError"}, {"status", "Available"}})
                .at(0),
            3);
}

TEST_F(CloudSession, RefusedStartIsStoppedRemotely) {
  backend->answer("/authorize/", {200, R"({"success": false})"});
  // Without a delay the remote stop is already among the charge point's received calls when they
  // are counted below.
  settings().OCPP_CS.REFUSED_START_STOP_DELAY = 0;
  // Admission may already have sent calls of its own, so the check counts from here.
  const std::size_t calls_before = own_calls.size();
  auto answer = result_of(call("StartTransaction", {{"connectorId", 1},
                                                    {"idTag", "BAD"},
                                                    {"meterStart", 0},
                                                    {"timestamp", "2024-05-01T10:00:00Z"}}));
  EXPECT_EQ(answer.at("idTagInfo"), (json::object{{"status", "Invalid"}}));
  // Even a refused start is given a transaction id. The remote stop has to name it, though nothing
  // was stored or dispatched under it.
  const auto tx = answer.at("transactionId").as_int64();
  EXPECT_TRUE(store->calls.empty());
  EXPECT_TRUE(backend->to("/dispatch_start_transaction/").empty());
  ASSERT_EQ(own_calls.size(), calls_before + 1);
  EXPECT_EQ(own_calls.back().at(2), "RemoteStopTransaction");
  EXPECT_EQ(own_calls.back().at(3), (json::object{{"transactionId", tx}}));
}

TEST_F(CloudSession, StopDispatchAndItsFailures) {
  struct Case {
    const char* name;
    bool completes;
    bool payload;
    FakeBackendClient::Answer answer;
    bool dispatched;
    const char* logged;
  };
  // Marking a transaction as dispatched takes all three: the store completes it, gives back its
  // row, and the backend accepts that row. The last two cases differ inside but log the same
  // message: in one the completion finds nothing, in the other it succeeds and the row is gone
  // when it is to be sent.
  const Case cases[] = {
      {"accepted", true, true, {200, R"({"ok": 1})"}, true, nullptr},
      {"refused", true, true, {500, R"({"detail": "no"})"}, false,
       "Dispatch failed: RESPONSE dispatch_transaction: {'detail': 'no'}"},
      {"not completed", false, true, {200, "{}"}, false,
       "Could not find transaction to complete with ID: 7 for infrastructure CP1*"},
      {"vanished", true, false, {200, "{}"}, false,
       "Could not find transaction to complete with ID: 7 for infrastructure CP1*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    store->calls.clear();
    backend->sent.clear();
    // Transaction 7 was not started in this session, so its connector has to come from the store.
    // For the same reason the session holds no meter values for it, which gives the log line
    // checked at the end of the loop, expected whenever the completion succeeds.
    store->connectors[7] = 2;
    store->completes = c.completes;
    store->completed = std::nullopt;
    if (c.payload) {
      OcppTransaction p;
      p.id = "7";
      p.infra_id = "CP1*";
      p.connector_id = 2;
      p.start_time = DateTime{2024, 5, 1, 10, 0, 0};
      p.end_time = DateTime{2024, 5, 1, 11, 0, 0};
      p.service_provider = 1;
      store->completed = p;
    }
    backend->answer("/dispatch_transaction/", c.answer);
    EXPECT_EQ(result_of(call("StopTransaction",
                             {{"transactionId", 7}, {"meterStop", 10}, {"timestamp", "2024-05-01T11:00:00Z"}})),
              json::object{});
    EXPECT_EQ(backend->to("/dispatch_transaction/").size(), c.completes && c.payload ? 1u : 0u);
    EXPECT_EQ(store->calls_to("set_transaction_dispatched").size(), c.dispatched ? 1u : 0u);
    // A null pointer means that the case expects no particular message, so nothing is looked up.
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    EXPECT_EQ(log.contains("No meter values found - possibly due to reconnection after connection abort!"),
              c.completes);
  }
}

// ---- meter values in cloud mode -----------------------------------------------------------------

TEST_F(CloudSession, FailedMeterDispatchIsRetriedWithTheNextRequest) {
  LogLines log;
  backend->answer("/dispatch_meter_values", {200, "not json"});
  const TxId tx = start("T", "2024-05-01T10:00:00Z", 0);
  // The EVSE id in the message is the infrastructure id followed directly by the connector: "CP1*"
  // and 1 give "CP1*1".
  const std::string failed =
      "Couldn't send meter_values to frontend. Transaction_ID=" + std::to_string(tx) + " EVSE_ID=CP1*1";
  result_of(send_values(tx, "2024-05-01T10:00:00Z", {sampled("100")}));
  EXPECT_TRUE(backend->to("/dispatch_meter_values").empty());  // a new record is not sent

  // The second reading makes a power known and triggers the first dispatch. The answer has status
  // 200 but is not JSON, which counts as a failure, so the values remain to be sent.
  result_of(send_values(tx, "2024-05-01T10:01:00Z", {sampled("200")}));
  ASSERT_EQ(backend->to("/dispatch_meter_values").size(), 1u);
  EXPECT_TRUE(log.contains(failed));

  backend->answer("/dispatch_meter_values", {200, R"({"success": true})"});
  // Carries a current and no energy reading, so the request itself brings nothing new for the
  // power. What is sent is the held-back result of the earlier readings: 100 Wh in one minute,
  // 6000 W, with the last reading 200.
  result_of(send_values(tx, "2024-05-01T10:01:30Z",
                        {sampled("8", {{"measurand", "Current.Import"}, {"phase", "L1"}, {"unit", "A"}})}));
  auto sent = backend->to("/dispatch_meter_values");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json().at("power"), 6000);
  EXPECT_EQ(sent[1].json().at("last_meter_raw"), 200.0);
  EXPECT_EQ(sent[1].json().at("service_provider"), 1);
  EXPECT_EQ(sent[1].infra_id, "CP1*");

  // The same kind of request once more. The retry succeeded, so nothing is outstanding and the
  // count stays at 2; without this step, sending on every request would go unnoticed.
  result_of(send_values(tx, "2024-05-01T10:02:00Z",
                        {sampled("8", {{"measurand", "Current.Import"}, {"phase", "L1"}, {"unit", "A"}})}));
  EXPECT_EQ(backend->to("/dispatch_meter_values").size(), 2u);
}

TEST_F(CloudSession, APowerBeyondTheIntegerRangeIsNotDispatched) {
  LogLines log;
  const TxId tx = start("T", "2024-05-01T10:00:00Z", 0);
  result_of(send_values(tx, "2024-05-01T10:00:00Z", {sampled("100")}));
  // 2e17 Wh more within a minute: 1.2e19 W, more than an integer power can hold.
  result_of(send_values(tx, "2024-05-01T10:01:00Z", {sampled("2e17")}));
  // The value is stopped before any request is made, yet the log shows the same message as for a
  // failed send. The request itself is still answered normally, as result_of() around it requires.
  EXPECT_TRUE(backend->to("/dispatch_meter_values").empty());
  EXPECT_TRUE(log.contains("Couldn't send meter_values to frontend. Transaction_ID=" + std::to_string(tx) +
                           " EVSE_ID=CP1*1"));
}

// ---- the end of a session -----------------------------------------------------------------------

class SessionEnd : public SessionTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(SessionEnd, InvalidRequestClosesAndEndsTheSession) {
  LogLines log;
  const bool cloud = GetParam() == Mode::cloud;
  configure(GetParam());
  backend->answer("/cp_connect/", {200, kAdmitted});
  ASSERT_TRUE(admit());
  // An open transaction with a meter record on connector 1.
  store->open_by_connector[1] = 9;
  result_of(call("MeterValues", {{"connectorId", 1},
                                 {"transactionId", 9},
                                 {"meterValue", json::array{meter_value("2024-05-01T10:00:00Z", {sampled("100")})}}}));
  // Admission and the meter values have left their traces by now. Clearing both lists means that
  // what follows is caused by the end of the session alone.
  backend->sent.clear();
  store->calls.clear();

  // A request its schema refuses: answered with a CALLERROR, then the connection is closed.
  const auto bad = call("BootNotification", {{"chargePointVendor", 5}, {"chargePointModel", "M"}});
  // A CALLERROR has five elements: type, message id, error code, description and details. The
  // vendor was sent as a number where the schema wants a string.
  ASSERT_EQ(bad.size(), 5u);
  EXPECT_EQ(bad.at(0), 4);
  EXPECT_TRUE(connection->is_closed());
  EXPECT_EQ(loop_end, "Connection closed due to invalid request!");
  EXPECT_TRUE(log.contains("Infrastructure CP1* sent invalid request: CP1"));

  // Cloud mode: the last values go to the open transaction, then the offline signal.
  const std::vector<std::string> last_values{"add_meter_stop 100  CP1* 1 9"};
  // The two blanks after 100 in the expected text enclose an empty signed value, as no signed
  // reading ever arrived. In local mode the end of the session writes nothing to the store.
  EXPECT_EQ(store->calls, cloud ? last_values : std::vector<std::string>{});
  const auto offline = backend->to("/cp_offline/");
  ASSERT_EQ(offline.size(), cloud ? 1u : 0u);
  EXPECT_EQ(backend->sent.size(), offline.size());
  if (cloud) {
    EXPECT_EQ(offline[0].url, std::string(FakeBackendClient::kBase) + "/cp_offline/CP1*");
    EXPECT_EQ(offline[0].json(), (json::object{{"session_id", cp->state().session_id}}));
    EXPECT_TRUE(log.contains("Successfully sent offline signal for CP1*"));
  }
  // Removed at once: the charge point may come back without waiting for the reconnect threshold.
  EXPECT_FALSE(registry.contains("CP1*"));
  // The log shortens the session id to its first eight characters, so the expected text does too.
  EXPECT_TRUE(log.contains("Removed Infrastructure CP1* (session=" + cp->state().session_id.substr(0, 8) + ")"));
}

TEST_F(SessionTest, AFailedClosingStepCostsNeitherTheOtherConnectorsNorTheOfflineSignal) {
  LogLines log;
  configure(Mode::cloud);
  backend->answer("/cp_connect/", {200, kAdmitted});
  ASSERT_TRUE(admit());
  store->open_by_connector = {{1, 9}, {2, 10}};
  // 8 + connector gives the transactions 9 and 10, matching the open ones set for connectors 1 and
  // 2. Each connector needs a meter record of its own, or there would be no last value to save for
  // it.
  for (int connector : {1, 2})
    result_of(call("MeterValues",
                   {{"connectorId", connector},
                    {"transactionId", 8 + connector},
                    {"meterValue", json::array{meter_value("2024-05-01T10:00:00Z", {sampled("100")})}}}));
  store->calls.clear();
  // Switched on only after the meter records exist, so that the failures hit the closing writes
  // and not the preparation.
  store->fail_writes = true;
  // Here the other side closes the connection, so the loop ends with "closed" and not with the
  // invalid-request message. settle() lets the closing steps run before their effects are checked.
  connection->close_remote();
  settle();
  EXPECT_EQ(loop_end, "closed");
  // The fake store notes a write even when it then fails, so both lines show that connector 2 was
  // still tried after connector 1 had failed. Each failure is logged, and the offline signal and
  // the removal from the registry follow regardless.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"add_meter_stop 100  CP1* 1 9", "add_meter_stop 100  CP1* 2 10"}));
  EXPECT_EQ(log.count("Saving last meter values of CP1* connector"), 2u);
  EXPECT_EQ(backend->to("/cp_offline/").size(), 1u);
  EXPECT_FALSE(registry.contains("CP1*"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionEnd, ::testing::Values(Mode::local, Mode::cloud),
                         [](const auto& i) { return i.param == Mode::local ? "Local" : "Cloud"; });

}  // namespace
}  // namespace cp_test
