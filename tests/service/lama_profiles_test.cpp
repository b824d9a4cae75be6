/*
 * Checks how charging limits reach a charge point as OCPP SetChargingProfile and DataTransfer
 * calls, and what its session remembers afterwards. The test thread plays the charge point through
 * a WsClient while the service runs on its own loop, so an operation that waits for an answer ends
 * only after the client has been served. Session state is read and changed inside `on_loop`, which
 * keeps the test thread from touching it directly. Tests that expect exact times pin the service
 * clock before the step that reads it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api_helpers.hpp"
#include "support/state_access.hpp"
#include "ocpp_cs/api/utils/utils.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/registry.hpp"
#include "ocpp_cs/chargeprofile.hpp"
#include "base/clock.hpp"

using namespace testing_support;
using namespace api_test;
using ocpp_cs::DateTime;

namespace {

// Holds the service's clock at one moment for as long as the object lives. The destructor clears
// the override instead of putting back an earlier one, so pins must not be nested.
struct PinnedClock {
  explicit PinnedClock(DateTime t) {
    ocpp_cs::clock::set_override([t] { return t; });
  }
  ~PinnedClock() { ocpp_cs::clock::set_override({}); }
};

// Looks the session up on the loop and shares ownership of it with the test. `infra` carries the
// trailing star, as in "CP1*"; the connector number in "CP1*1" is not part of it.
std::shared_ptr<ocpp_cs::ChargePoint> session(ServiceRunner& svc, const std::string& infra) {
  return svc.on_loop([&] { return svc.registry().find(infra); });
}

// Runs one of the session's operations on the service's loop while the charge point answers.
template <class Op>
bool run_on_loop(ServiceRunner& svc, WsClient& c, Op op, int calls, const Responder& respond = {}) {
  // Starts the coroutine without waiting for it: the operation may need an answer that this same
  // thread has yet to give, so blocking here would hang.
  auto fut = svc.on_loop([&] { return boost::asio::co_spawn(svc.ioc(), op(), boost::asio::use_future); });
  // Calls recorded earlier, such as those made at connection, must not count towards `calls`.
  const auto before = c.server_calls.size();
  serve_until(c, respond, [&] { return c.server_calls.size() - before >= static_cast<std::size_t>(calls); });
  // Blocks until the operation has ended, and rethrows an exception that left it. With `calls` at
  // 0 the serving condition holds from the start, and this wait alone decides the end.
  return fut.get();
}

}  // namespace

TEST(LamaProfiles, HistoryRecordWritesTheProfileAsObjects) {
  PinnedClock clock({2024, 5, 1, 12, 0, 30, 700000});
  // The expected start is 15 seconds before the pinned time with the fraction dropped: 12:00:30.7
  // gives 12:00:15.
  const auto slot = ocpp_cs::ChargeProfileFactory::generate_chargingslot_profile(ocpp_cs::clock::now(), 60, 10.0, "W");
  EXPECT_EQ(ocpp_cs::text_form(slot.record_request(1)),
            "{'connector_id': 1, 'cs_charging_profiles': ChargingProfile(charging_profile_id=2, stack_level=2, "
            "charging_profile_purpose='TxDefaultProfile', charging_profile_kind='Absolute', "
            "charging_schedule=ChargingSchedule(charging_rate_unit='W', "
            "charging_schedule_period=[ChargingSchedulePeriod(start_period=0, limit=10.0, number_phases=None)], "
            "duration=60, start_schedule='2024-05-01T12:00:15Z', min_charging_rate=None), transaction_id=None, "
            "recurrency_kind=None, valid_from=None, valid_to=None)}");
}

// The clock is pinned before the service starts, because the profile is sent on connection without
// any request from the test.
TEST(LamaProfiles, FallbackProfileAndMeasurandsAtConnection) {
  LogLines log;
  PinnedClock clock({2024, 5, 1, 0, 0, 5, 0});
  ServiceRunner svc;
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/CP1"));
  // Nothing more is served after this wait, so the ChangeConfiguration looked up below has to
  // arrive no later than the profile.
  serve_until(c, {}, [&] { return last_call(c, "SetChargingProfile") != nullptr; });
  const auto* config = last_call(c, "ChangeConfiguration");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ((*config)[3], json::parse(R"({"key":"MeterValuesSampledData","value":"Energy.Active.Import.Register,Current.Import"})"));
  const auto* profile = last_call(c, "SetChargingProfile");
  ASSERT_NE(profile, nullptr);
  // In OCPP, connector 0 makes a TxDefaultProfile apply to all connectors. Stack level 1 lies
  // below the level 2 of a charging slot, so a slot takes precedence while it is valid and this
  // profile applies again afterwards. It has no duration and therefore does not run out.
  EXPECT_EQ((*profile)[3], json::parse(R"({"connectorId":0,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":1,
      "chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{
      "startSchedule":"2024-05-01T00:00:00Z","chargingRateUnit":"A",
      "chargingSchedulePeriod":[{"startPeriod":0,"limit":6.0}]}}})"));
  // The limit must stay a floating-point number on the wire, 6.0 and not 6.
  EXPECT_TRUE((*profile)[3].at("csChargingProfiles").at("chargingSchedule").at("chargingSchedulePeriod").at(0).at(
      "limit").is_double());
  // The line is written on the service's side after the charge point's answer arrives, so it may
  // come later than this point and has to be waited for.
  EXPECT_TRUE(log.wait_for("LAMA: Successfully set fallback charging profile with limit 6.0 A"));
}

TEST(LamaProfiles, NoFallbackProfileWhenItsCurrentIsZero) {
  ServiceRunner svc([](ocpp_cs::Settings& s) { s.LAMA.PROFILE_FALLBACK = 0; });
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/CP1"));
  serve_until(c, {}, [&] { return last_call(c, "ChangeConfiguration") != nullptr; });
  // The condition is never true, so the client goes on answering for the full 500 ms. That gives
  // an unwanted profile time to show up before its absence is checked.
  serve_until(c, {}, [] { return false; }, 500ms);
  EXPECT_EQ(last_call(c, "SetChargingProfile"), nullptr);
}

TEST(LamaProfiles, ChargingSlotThroughTheHemsLimit) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  LogLines log;
  ServiceRunner svc;
  WsClient c;
  connect_and_boot(svc, c, "CP1");
  {
    // The pin covers just this request; connecting and booting ran on the real clock.
    PinnedClock clock({2024, 5, 1, 12, 0, 30, 700000});
    auto a = post(svc, c, "/set_profile_charge_power_limit/CP1*1", R"({"limit":10})", {}, 1);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json(), json::parse(R"({"success":true,"message":"Success.","code":null})"));
  }
  // The fallback sent at connection uses the same action, so the most recent call is the one to
  // look at.
  const auto* slot = last_call(c, "SetChargingProfile");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ((*slot)[3], json::parse(R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":2,"stackLevel":2,
      "chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{
      "duration":60,"startSchedule":"2024-05-01T12:00:15Z","chargingRateUnit":"A",
      "chargingSchedulePeriod":[{"startPeriod":0,"limit":10.0}]}}})"));
  EXPECT_TRUE(log.contains("LAMA: Successfully set limit for connector 1 to 10.0 A"));
  EXPECT_TRUE(log.contains("Set Charge Power Limit 10.0 via ChargingProfiles at: CP1*1"));
  auto cp = session(svc, "CP1*");
  // The stored time is the moment of setting, microseconds included, and not the earlier start
  // written into the profile.
  EXPECT_EQ(svc.on_loop([&] { return *cp->state().last_set_limit.find(1); }), (DateTime{2024, 5, 1, 12, 0, 30, 700000}));

  // Rejected: last_set_limit stays, the answer keeps its starting message.
  const Responder reject = [](const std::string&, const json::object&) { return Reply{{{"status", "Rejected"}}}; };
  auto r = post(svc, c, "/set_profile_charge_power_limit/CP1*2", R"({"limit":8.5})", reject, 1);
  EXPECT_EQ(r.json(), json::parse(R"({"success":false,"message":"Unable to set charge power limit.","code":null})"));
  // Connector 2 had no entry before, so a rejected limit must not create one.
  EXPECT_FALSE(svc.on_loop([&] { return cp->state().last_set_limit.contains(2); }));
  EXPECT_TRUE(log.contains("LAMA: Could not set limit for connector 2! Status: Rejected"));

  // Without a fallback current the limit is refused with a warning; nothing is sent.
  svc.on_loop([&] { ocpp_cs::testing::state_of(*cp).evse_lama_fallback = 0; });
  const auto before = c.server_calls.size();
  auto w = post(svc, c, "/set_profile_charge_power_limit/CP1*1", R"({"limit":8})");
  // The refusal is an ordinary answer with status 200; only its message tells the caller that no
  // limit was set.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.json().at("message"), "Warning: LAMA via ChargingProfiles is not activated (=>evse_lama_fallback not set)!");
  EXPECT_EQ(c.server_calls.size(), before);

  EXPECT_EQ(post(svc, c, "/set_profile_charge_power_limit/CP1*1", R"({"limit":"x"})").status, 422);
  EXPECT_EQ(post(svc, c, "/set_profile_charge_power_limit/CP1*1", R"({})").status, 422);
  EXPECT_EQ(post(svc, c, "/set_profile_charge_power_limit/NO*1", R"({"limit":8})").json(),
            json::parse(R"j({"success":false,"message":"The infrastructure you tried to reach is offline (=not connected to the CS)","code":300})j"));
}

// Tries both sides of the one-minute bound: 59 seconds after the last action the limit is sent,
// after 61 seconds it is not, and neither is it when no action was ever recorded.
TEST(LamaProfiles, StaticGroupLimitOnlyWithinAMinuteOfTheLastAction) {
  LogLines log;
  ServiceRunner svc;
  WsClient c;
  connect_and_boot(svc, c, "CP1");
  auto cp = session(svc, "CP1*");
  const DateTime now{2024, 5, 1, 12, 0, 0, 0};
  PinnedClock clock(now);
  svc.on_loop([&] {
    ocpp_cs::testing::state_of(*cp).static_group_limit = 32;
    ocpp_cs::testing::state_of(*cp).ocpp_limit_name = "grp1";
    ocpp_cs::testing::state_of(*cp).last_lama_action = now.plus(std::chrono::seconds(-59));
  });
  EXPECT_TRUE(run_on_loop(svc, c, [&] { return cp->load_management().set_static_group_limit(); }, 1));
  const auto* dt = last_call(c, "DataTransfer");
  ASSERT_NE(dt, nullptr);
  // `data` is put together from the session's `ocpp_limit_name` and `static_group_limit`, here
  // "grp1" and 32.
  EXPECT_EQ((*dt)[3], json::parse(R"({"vendorId":"ABL","messageId":"SetLimit","data":"logicalid=grp1;value=32"})"));
  EXPECT_TRUE(log.contains("LAMA: Setting static_group_limit for CP1*: data=logicalid=grp1;value=32"));

  const auto before = c.server_calls.size();
  svc.on_loop([&] { ocpp_cs::testing::state_of(*cp).last_lama_action = now.plus(std::chrono::seconds(-61)); });
  EXPECT_FALSE(run_on_loop(svc, c, [&] { return cp->load_management().set_static_group_limit(); }, 0));
  svc.on_loop([&] { ocpp_cs::testing::state_of(*cp).last_lama_action.reset(); });
  EXPECT_FALSE(run_on_loop(svc, c, [&] { return cp->load_management().set_static_group_limit(); }, 0));
  // One comparison covers both refusals, the outdated action and the missing one.
  EXPECT_EQ(c.server_calls.size(), before);
  // "None" stands where the time would be, so this line comes from the second refusal, after the
  // reset.
  EXPECT_TRUE(log.contains("LAMA: Not setting static_group limit for CP1* since last communication with OpenEMS "
                           "was longer than 1 minute ago at: None "));
}

TEST(LamaProfiles, LamaValuesOfAConnector) {
  ServiceRunner svc;
  WsClient c;
  connect_and_boot(svc, c, "CP1");
  auto cp = session(svc, "CP1*");
  // A connector without readings gives an answer with every key present and null, not an error or
  // an empty object.
  auto bare = svc.on_loop([&] { return model::to_api_json(cp->load_management().get_lama_values(1)); });
  EXPECT_EQ(bare, json::parse(R"({"status":null,"meter_value":null,"phase_1":null,"phase_2":null,"phase_3":null,
      "last_set_limit":null,"timestamp":null})"));
  auto full = svc.on_loop([&] {
    ocpp_cs::testing::state_of(*cp).status.set(1, "Charging");
    // The meter value is cut to a whole number, not rounded: 1234.9 is expected as 1234 below.
    ocpp_cs::testing::state_of(*cp).cp_meters.set(1, ocpp_cs::CpMeter(1234.9, "", DateTime{2024, 5, 1, 12, 0, 0, 0}));
    // The negative third phase has to come through unchanged as -1.0, not as null.
    ocpp_cs::testing::state_of(*cp).phase_reading.set(1, ocpp_cs::PhaseReading(DateTime{2024, 5, 1, 12, 0, 0, 0}, 10.0, 11.0, -1.0));
    return cp->load_management().get_lama_values(1);
  });
  EXPECT_EQ(full.status, model::common::ChargePointStatus::Charging);
  EXPECT_EQ(full.meter_value, 1234);
  EXPECT_EQ(full.phase_3, -1.0);
  EXPECT_FALSE(full.last_set_limit.has_value());
}
