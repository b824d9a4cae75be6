/*
 * Drives the service's HTTP API while a WebSocket client plays the charge point. The tests with a
 * service boot "CP1" through connect_and_boot, which answers the calls sent at connection, so the
 * size of server_calls taken before a request marks where its own calls begin. Readings and limits
 * are mostly written straight into the session's state, through on_loop so that they change on the
 * service's loop. post then sends the request from a second thread and answers as many calls as
 * the test announces, so that number must match what the request causes.
 */
#include <gtest/gtest.h>

#include "api_helpers.hpp"
#include "support/state_access.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "base/clock.hpp"

using namespace testing_support;
using namespace api_test;
using ocpp_cs::DateTime;

namespace {

// The lookup runs on the service's loop, and the shared pointer keeps the session object alive for
// the test. The key is the infrastructure id with its star, "CP1*", not the id in the connection
// path.
std::shared_ptr<ocpp_cs::ChargePoint> session(ServiceRunner& svc, const std::string& infra) {
  return svc.on_loop([&] { return svc.registry().find(infra); });
}

// as_double throws on a JSON integer, so a limit sent as 10 instead of 10.0 fails the test too.
double slot_limit(const json::array& call) {
  return call[3].at("csChargingProfiles").at("chargingSchedule").at("chargingSchedulePeriod").at(0).at("limit").as_double();
}

}  // namespace

// The number may use a comma or a point, may lack digits on one side of it and may have an
// exponent; a "value=" without a number is passed over.
TEST(ApiUtils, ExtractLimitAndEvseIds) {
  using ocpp_cs::api::extract_limit;
  EXPECT_EQ(extract_limit("logicalid=x;value=10"), 10.0);
  EXPECT_EQ(extract_limit("value=7,5"), 7.5);
  EXPECT_EQ(extract_limit("value=.5"), 0.5);
  EXPECT_EQ(extract_limit("value=1e1"), 10.0);
  // The first readable number wins: -2.5E-1 is -0.25, and the 9 after it is ignored.
  EXPECT_EQ(extract_limit("value=-2.5E-1;value=9"), -0.25);
  // "value=" is found anywhere in the text, also at the end of a longer key.
  EXPECT_EQ(extract_limit("maxvalue=5"), 5.0);
  EXPECT_EQ(extract_limit("logicalid=x"), std::nullopt);
  EXPECT_EQ(extract_limit("value=abc"), std::nullopt);
  EXPECT_EQ(extract_limit("value=value=5"), 5.0);
  EXPECT_EQ(extract_limit("value=+;value=3"), 3.0);
  // An exponent without digits is dropped, so "2e" reads as 2.
  EXPECT_EQ(extract_limit("value=2e;x"), 2.0);
  EXPECT_EQ(extract_limit("value=5.e1"), 50.0);
  EXPECT_EQ(extract_limit("value=,25"), 0.25);
  EXPECT_EQ(extract_limit("value=1e999"), std::nullopt);  // beyond any limit: not usable
  EXPECT_EQ(extract_limit("value=" + std::string(300'000, '9')), std::nullopt);
  // The long run of v makes many false starts for a search, and 100,000 digits are beyond the
  // range of a double.
  EXPECT_EQ(extract_limit(std::string(100'000, 'v') + "value=" + std::string(100'000, '1') + "x"), std::nullopt);

  const auto id = ocpp_cs::api::split_evse_id("X1*2");
  EXPECT_EQ(id.infra_id, "X1*");
  EXPECT_EQ(id.connector_id, 2);
  // The split is at the last star, and the star stays with the infrastructure id.
  EXPECT_EQ(ocpp_cs::api::split_evse_id("A*B*12").infra_id, "A*B*");
  EXPECT_THROW(ocpp_cs::api::split_evse_id("X1*a"), std::invalid_argument);
  EXPECT_THROW(ocpp_cs::api::split_evse_id("X1*"), std::invalid_argument);
  EXPECT_THROW(ocpp_cs::api::split_evse_id("X1"), std::invalid_argument);
}

TEST(ApiHems, ConnectedInfraAndEvseValues) {
  ServiceRunner svc;
  EXPECT_EQ(http_request(svc.http_port(), "POST", "/get_connected_infra").json(),
            json::parse(R"({"success":true,"message":null,"code":null,"infra":[]})"));
  WsClient c, d;
  connect_and_boot(svc, c, "CP1");
  ASSERT_TRUE(d.connect(svc.ws_port(), "/ocpp/CP2"));
  // CP2 gets its configuration without having booted, which is why its vendor and model are null
  // in the list below.
  serve_connection_setup(d);
  EXPECT_EQ(post(svc, c, "/get_connected_infra").json(),
            json::parse(R"({"success":true,"message":null,"code":null,"infra":[
                {"infra_id":"CP1*","vendor":"ABL","model":"eMH3"},{"infra_id":"CP2*","vendor":null,"model":null}]})"));

  auto cp = session(svc, "CP1*");
  svc.on_loop([&] {
    ocpp_cs::testing::state_of(*cp).status.set(1, "Charging");
    ocpp_cs::testing::state_of(*cp).cp_meters.set(1, ocpp_cs::CpMeter(1234.5, "", DateTime{2024, 5, 1, 12, 0, 0, 0}));
    ocpp_cs::testing::state_of(*cp).phase_reading.set(1, ocpp_cs::PhaseReading(DateTime{2024, 5, 1, 12, 0, 0, 0}, 10.0, 11.0, -1.0));
    ocpp_cs::testing::state_of(*cp).cp_meters.set(2, ocpp_cs::CpMeter(500.0, "", DateTime{2024, 5, 1, 12, 0, 0, 250000}));
  });
  // Power is the sum of the measured phases times 230 V: (10 + 11) * 230 = 4830. The -1 of phase 3
  // means no reading and is left out of the sum.
  EXPECT_EQ(post(svc, c, "/get_evse_values/CP1*1").json(),
            json::parse(R"({"success":true,"message":null,"code":null,"status":"Charging","power":4830.0,
                "meter_value":1234.5,"timestamp":"2024-05-01T12:00:00","phase_1":10.0,"phase_2":11.0,"phase_3":-1.0})"));
  // Connector 2 has a meter value only, so the rest is null. Its 250000 microseconds are written
  // out, while a zero fraction is omitted above.
  EXPECT_EQ(post(svc, c, "/get_evse_values/CP1*2").json(),
            json::parse(R"({"success":true,"message":null,"code":null,"status":null,"power":null,
                "meter_value":500.0,"timestamp":"2024-05-01T12:00:00.250000","phase_1":null,"phase_2":null,"phase_3":null})"));
  EXPECT_TRUE(post(svc, c, "/get_evse_values/CP1*7").json().at("meter_value").is_null());
  // An infrastructure that is not connected gives 400 but keeps the value fields, as null; a
  // connector that has no data still gives a normal answer.
  auto off = post(svc, c, "/get_evse_values/NO*1");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json(), json::parse(R"j({"success":false,
      "message":"The infrastructure you tried to reach is offline (=not connected to the CS)","code":300,
      "status":null,"power":null,"meter_value":null,"timestamp":null,"phase_1":null,"phase_2":null,"phase_3":null})j"));
  EXPECT_EQ(post(svc, c, "/get_evse_values/CP1*one").status, 500);
}

TEST(ApiAblLama, SlotFromTheDataOnALocalInstallation) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  struct Case {
    std::string data;
    std::optional<double> limit;  // the slot's limit; none: no slot
  };
  const std::vector<Case> cases = {{"logicalid=x;value=10", 10.0},
                                   {"logicalid=x;value=7,5", 7.5},
                                   {"logicalid=x;value=.5", 0.5},
                                   {"logicalid=x;value=1e1", 10.0},
                                   {"logicalid=x", std::nullopt},
                                   // Once enough to overflow the stack of a recursive matcher.
                                   {"logicalid=x;value=" + std::string(300'000, '7'), std::nullopt}};
  LogLines log;
  ServiceRunner svc;
  WsClient c;
  connect_and_boot(svc, c, "CP1");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.data);
    const auto before = c.server_calls.size();
    json::object body{{"vendor_id", "ABL"}, {"message_id", "SetLimit"}, {"data", k.data}};
    // Without a readable limit no call follows, so 0 is announced: waiting for one would run into
    // the time limit, and the abandoned read would end the connection that the later cases use.
    auto a = post(svc, c, "/set_charge_power_limit/CP1*1", json::serialize(body), {}, k.limit ? 1 : 0);
    ASSERT_EQ(a.status, 200) << a.body;
    if (k.limit) {
      ASSERT_EQ(c.server_calls.size(), before + 1);  // no group limit: nothing forwarded
      const auto& call = c.server_calls.back();
      EXPECT_EQ(call[2].as_string(), "SetChargingProfile");
      EXPECT_EQ(call[3].at("connectorId"), 1);
      EXPECT_EQ(slot_limit(call), *k.limit);
      EXPECT_EQ(a.json(), json::parse(R"({"success":true,"message":"Success. No current reading...","code":null,
          "current_L1":-1,"current_L2":-1,"current_L3":-1,"status":null})"));
    } else {
      // The request itself still gets status 200; only the body tells that nothing was set.
      EXPECT_EQ(c.server_calls.size(), before);
      EXPECT_TRUE(log.contains("Could not extract limit from the requests data: logicalid=x"));
      EXPECT_EQ(a.json().at("success"), false);
      EXPECT_EQ(a.json().at("message"), "Unable to set charge power limit. No current reading...");
    }
  }
  EXPECT_TRUE(log.contains("LAMA: Successfully set charging profile/slot with limit 7.5 A"));
  EXPECT_TRUE(log.contains("Set Charge Power Limit at: CP1*1"));
}

TEST(ApiAblLama, ForwardCurrentsAndFailures) {
  LogLines log;
  ServiceRunner svc;
  WsClient c;
  connect_and_boot(svc, c, "CP1");
  auto cp = session(svc, "CP1*");
  const DateTime now{2024, 5, 1, 12, 0, 0, 0};
  // A fixed clock lets last_lama_action be compared for equality, and the reading below carries
  // the same time.
  ocpp_cs::clock::set_override([now] { return now; });
  svc.on_loop([&] {
    ocpp_cs::testing::state_of(*cp).static_group_limit = 32;
    ocpp_cs::testing::state_of(*cp).ocpp_limit_name = "grp1";
    ocpp_cs::testing::state_of(*cp).status.set(1, "Charging");
    ocpp_cs::testing::state_of(*cp).phase_reading.set(1, ocpp_cs::PhaseReading(now, 15.5, 16.5, -1.0));
  });
  const std::string body = R"({"vendor_id":"ABL","message_id":"SetLimit","data":"logicalid=grp1;value=16"})";

  // The forward is accepted, the slot rejected: still a success, and the energy manager counts as active.
  const Responder forward_only = [](const std::string& action, const json::object&) {
    // Only the payload is given, so error_code stays empty and even a refusal goes out as a
    // confirmation with status "Rejected", not as a CALLERROR.
    return Reply{{{"status", action == "DataTransfer" ? "Accepted" : "Rejected"}}};
  };
  const auto before = c.server_calls.size();
  auto a = post(svc, c, "/set_charge_power_limit/CP1*1", body, forward_only, 2);
  // Halves are rounded to the even neighbour: 15.5 and 16.5 both become 16.
  EXPECT_EQ(a.json(), json::parse(R"({"success":true,"message":"Success.","code":null,
      "current_L1":16,"current_L2":16,"current_L3":-1,"status":"Charging"})"));
  ASSERT_EQ(c.server_calls.size(), before + 2);
  EXPECT_EQ(c.server_calls[before][3],
            json::parse(R"({"vendorId":"ABL","messageId":"SetLimit","data":"logicalid=grp1;value=16"})"));
  EXPECT_EQ(svc.on_loop([&] { return cp->state().last_lama_action; }), now);
  EXPECT_TRUE(log.contains("LAMA: Could not set fallback charging profile/slot! Status: Rejected"));

  // Both refused: no success, last_lama_action untouched.
  svc.on_loop([&] { ocpp_cs::testing::state_of(*cp).last_lama_action.reset(); });
  const Responder refuse = [](const std::string&, const json::object&) { return Reply{{{"status", "Rejected"}}}; };
  // Two calls again: the slot is still tried after the charge point has refused the forward.
  auto r = post(svc, c, "/set_charge_power_limit/CP1*1", body, refuse, 2);
  EXPECT_EQ(r.json().at("success"), false);
  EXPECT_EQ(r.json().at("message"), "Unable to set charge power limit.");
  EXPECT_FALSE(svc.on_loop([&] { return cp->state().last_lama_action.has_value(); }));
  EXPECT_TRUE(log.contains("Could not set Charge Power Limit - CP-Status: Rejected"));
  // Back to the real clock, so the override does not reach into later tests.
  ocpp_cs::clock::set_override({});

  EXPECT_EQ(post(svc, c, "/set_charge_power_limit/NO*1", body).status, 400);
  EXPECT_EQ(post(svc, c, "/set_charge_power_limit/CP1*x", body).status, 500);
  EXPECT_EQ(post(svc, c, "/set_charge_power_limit/CP1*1", R"({"vendor_id":"ABL"})").status, 422);
}

// The forward needs the group limit in force, by the same rule as the other senders of it: a
// limit other than 0 and a limit name that is not empty.
TEST(ApiAblLama, ForwardsOnlyAGroupLimitInForce) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::string> name;
    bool forwarded;
  };
  // The first case has both conditions met; the others break one at a time, by a zero or empty
  // value or by none.
  const Case cases[] = {{32, "grp1", true},
                        {0, "grp1", false},
                        {32, "", false},
                        {std::nullopt, "grp1", false},
                        {32, std::nullopt, false}};
  ServiceRunner svc;
  WsClient c;
  connect_and_boot(svc, c, "CP1");
  auto cp = session(svc, "CP1*");
  const std::string body = R"({"vendor_id":"ABL","message_id":"SetLimit","data":"logicalid=grp1;value=16"})";
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.limit.value_or(-1) << " " << k.name.value_or("(none)"));
    svc.on_loop([&] {
      ocpp_cs::testing::state_of(*cp).static_group_limit = k.limit;
      ocpp_cs::testing::state_of(*cp).ocpp_limit_name = k.name;
    });
    const auto before = c.server_calls.size();
    // The slot of the profile fallback goes out in every case.
    ASSERT_EQ(post(svc, c, "/set_charge_power_limit/CP1*1", body, {}, k.forwarded ? 2 : 1).status, 200);
    ASSERT_EQ(c.server_calls.size(), before + (k.forwarded ? 2 : 1));
    // The forward goes out before the slot, so the first new call tells which case applied.
    EXPECT_EQ(c.server_calls[before][2].as_string(), k.forwarded ? "DataTransfer" : "SetChargingProfile");
  }
}

// Readings no number type can hold: every answer stays valid JSON, and no double is converted to
// an integer it does not fit (the sanitizer build stops on that).
TEST(ApiHems, ReadingsBeyondEveryRangeStayOutOfTheAnswers) {
  ServiceRunner svc;
  WsClient c;
  connect_and_boot(svc, c, "CP1");
  // An empty phase is left out of the object, as for the energy register, which belongs to no
  // single phase.
  auto sampled = [](const char* value, const char* measurand, const char* phase) {
    json::object o{{"value", value}, {"measurand", measurand}};
    if (*phase) o["phase"] = phase;
    return o;
  };
  const json::object request{
      {"connectorId", 1},
      {"transactionId", 5},
      {"meterValue", json::array{json::object{
                         {"timestamp", "2024-05-01T12:00:00Z"},
                         {"sampledValue", json::array{sampled("1e300", "Current.Import", "L1"),
                                                      sampled("1e307", "Current.Import", "L2"),
                                                      sampled("-Infinity", "Current.Import", "L3"),
                                                      sampled("1e300", "Energy.Active.Import.Register", "")}}}}}};
  // Three elements are a confirmation; a CALLERROR has five. The service therefore accepts the
  // message despite its extreme values.
  ASSERT_EQ(c.call("MeterValues", request).size(), 3u);

  // 1e307 A times 230 V is no double any more.
  const auto values = post(svc, c, "/get_evse_values/CP1*1");
  // 1e307 * 230 is 2.3e309, above the largest double of about 1.8e308, so power is null while the
  // phases themselves remain readable.
  ASSERT_EQ(values.status, 200) << values.body;
  const auto v = values.json();
  EXPECT_TRUE(v.at("power").is_null()) << values.body;
  EXPECT_EQ(v.at("phase_1"), 1e300);
  // The infinite reading has become -1, the same value as a phase without a reading.
  EXPECT_EQ(v.at("phase_3"), -1.0);
  EXPECT_EQ(v.at("meter_value"), 1e300);

  // Whole amperes and whole Wh: beyond the integer range they count as no value.
  const std::string body = R"({"vendor_id":"ABL","message_id":"SetLimit","data":"logicalid=x"})";
  // The data holds no limit, so no call is announced. The message lacks "No current reading...",
  // so a reading is present, but its currents do not fit an integer and show as -1.
  EXPECT_EQ(post(svc, c, "/set_charge_power_limit/CP1*1", body).json(),
            json::parse(R"({"success":false,"message":"Unable to set charge power limit.","code":null,
                "current_L1":-1,"current_L2":-1,"current_L3":-1,"status":null})"));
  auto cp = session(svc, "CP1*");
  const auto lama =
      svc.on_loop([&] { return ocpp_cs::dump_json(model::to_api_json(cp->load_management().get_lama_values(1)), ocpp_cs::kCompactJson); });
  const auto parsed = json::parse(lama).as_object();
  // The meter value is a whole number here, so 1e300 becomes null, while the phases stay doubles
  // and keep it. Parsing the text again shows that it is valid JSON.
  EXPECT_TRUE(parsed.at("meter_value").is_null()) << lama;
  EXPECT_EQ(parsed.at("phase_1"), 1e300);
}
