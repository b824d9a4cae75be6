// Meter values of a local installation: phase currents, energy readings, the meter record, the
// interval switch by live power, and values that cannot be read.
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "support/service_fixture.hpp"

namespace cp_test {
namespace {

using ocpp_cs::CpMeter;
using testing_support::LogLines;

json::object current(const std::string& value, const char* phase) {
  return sampled(value, {{"measurand", "Current.Import"}, {"phase", phase}, {"unit", "A"}});
}

struct Phases {
  double l1, l2, l3, live;
};

class LocalMeterValues : public SessionTest {
 protected:
  void SetUp() override { ASSERT_TRUE(admit()); }

  json::array send_values(std::optional<TxId> tx, const std::string& ts, json::array values) {
    json::object request{{"connectorId", 1}, {"meterValue", json::array{meter_value(ts, std::move(values))}}};
    if (tx) request["transactionId"] = *tx;
    return call("MeterValues", request);
  }
  Phases phases() const {
    const auto* r = cp->state().phase_reading.find(1);
    return r ? Phases{r->L1, r->L2, r->L3, r->get_live_power()} : Phases{-2, -2, -2, -2};
  }
  // The values of MeterValueSampleInterval the session sent since admission.
  std::vector<std::string> intervals() const {
    std::vector<std::string> out;
    for (std::size_t i = 4; i < own_calls.size(); ++i)
      if (own_calls[i].at(2) == "ChangeConfiguration" && own_calls[i].at(3).at("key") == "MeterValueSampleInterval")
        out.emplace_back(own_calls[i].at(3).at("value").as_string());
    return out;
  }
};

TEST_F(LocalMeterValues, LivePowerSwitchesTheChargingFlagOfALoadManagedChargePoint) {
  // Without a transaction: the phase reading is kept, no meter record is made.
  result_of(send_values(std::nullopt, "2024-05-01T10:00:00Z",
                        {current("16", "L1"), current("16", "L2"), current("16", "L3"), sampled("99")}));
  EXPECT_EQ(phases().live, 11040.0);
  EXPECT_TRUE(cp->state().is_charging);
  EXPECT_TRUE(cp->state().cp_meters.empty());

  result_of(send_values(std::nullopt, "2024-05-01T10:00:05Z",
                        {current("0", "L1"), current("0", "L2"), current("0", "L3")}));
  EXPECT_EQ(phases().live, 0.0);
  EXPECT_FALSE(cp->state().is_charging);
  EXPECT_EQ(intervals(), (std::vector<std::string>{"5", "60"}));
}

TEST_F(LocalMeterValues, FirstValuePerPhaseAndInstantWins) {
  LogLines log;
  result_of(send_values(std::nullopt, "2024-05-01T10:00:00Z",
                        {current("10", "L1"), current("20", "L1"), current("NaN", "L2"),
                         sampled("7", {{"measurand", "Current.Import"}, {"phase", "L3"}, {"unit", "W"}}),
                         sampled("30", {{"measurand", "Current.Import"}}),
                         sampled("230", {{"measurand", "Voltage"}, {"phase", "L1"}})}));
  auto p = phases();
  EXPECT_EQ(p.l1, 10.0);
  EXPECT_EQ(p.l2, -1.0);
  EXPECT_EQ(p.l3, 7.0);
  EXPECT_TRUE(log.contains("Unit is different from A: W"));

  // The same instant again adds only to unset phases; a later one starts afresh.
  result_of(send_values(std::nullopt, "2024-05-01T10:00:00Z", {current("5", "L1"), current("6", "L2")}));
  p = phases();
  EXPECT_EQ(p.l1, 10.0);
  EXPECT_EQ(p.l2, 6.0);
  result_of(send_values(std::nullopt, "2024-05-01T10:00:10Z", {current("4", "L1")}));
  p = phases();
  EXPECT_EQ(p.l1, 4.0);
  EXPECT_EQ(p.l2, -1.0);
  EXPECT_EQ(p.l3, -1.0);
}

TEST_F(LocalMeterValues, EnergyUnitsAndContexts) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  LogLines log;
  // A begin reading creates no record; kWh becomes Wh; another unit is taken as it stands.
  result_of(send_values(42, "2024-05-01T10:00:00Z",
                        {sampled("1", {{"context", "Transaction.Begin"}}), sampled("12.5", {{"unit", "kWh"}})}));
  EXPECT_EQ(cp->state().cp_meters.find(1)->raw_data.first, 12500.0);
  EXPECT_TRUE(log.contains("Unit is kWh - converted to Wh: 12500.0"));
  EXPECT_TRUE(log.contains("Action: meter_values"));
  result_of(send_values(42, "2024-05-01T10:01:00Z", {sampled("13000", {{"unit", "varh"}})}));
  EXPECT_TRUE(log.contains("Unit is different from Wh or kWh: varh"));
  EXPECT_TRUE(log.contains("raw_data is not being converted!"));
  const CpMeter meter = *cp->state().cp_meters.find(1);
  EXPECT_EQ(meter.raw_data.last, 13000.0);
  EXPECT_EQ(meter.power_as_double(), 30000.0);  // 500 Wh in one minute
  EXPECT_TRUE(meter.charging_start_time);
}

TEST_F(LocalMeterValues, SignedBeforeRawGivesPowerZero) {
  for (auto [ts, s, r] :
       {std::tuple{"2024-05-01T10:00:00Z", "S1", "100"}, std::tuple{"2024-05-01T10:01:00Z", "S2", "200"}})
    result_of(send_values(7, ts, {sampled(s, {{"format", "SignedData"}}), sampled(r)}));
  const CpMeter meter = *cp->state().cp_meters.find(1);
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(meter.power));
  EXPECT_EQ(std::get<std::int64_t>(meter.power), 0);
  EXPECT_EQ(meter.get_last_raw_data(), 200.0);
  EXPECT_EQ(meter.signed_data.first, "S1");
  EXPECT_EQ(meter.signed_data.last, "S2");
  EXPECT_TRUE(meter.charging_end_time);
  EXPECT_FALSE(meter.charging_start_time);
}

TEST_F(LocalMeterValues, UnreadableValuesAnswerWithAnErrorAndKeepWhatCameBefore) {
  auto frame = send_values(std::nullopt, "2024-05-01T10:00:00Z", {current("12", "L1"), current("abc", "L2")});
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.at(0), 4);
  EXPECT_EQ(phases().l1, 12.0);
  EXPECT_FALSE(cp->state().is_charging);  // no switch after the error

  // A reading before the unreadable one has its write made all the same.
  frame = send_values(5, "2024-05-01T10:00:00Z", {sampled("100", {{"context", "Transaction.Begin"}}), sampled("x1")});
  EXPECT_EQ(frame.at(0), 4);
  EXPECT_EQ(store->calls_to("add_meter_start_raw"), std::vector<std::string>{"add_meter_start_raw 100 CP1* 1 5"});
  frame = send_values(5, "yesterday", {sampled("1")});
  EXPECT_EQ(frame.at(0), 4);
  EXPECT_TRUE(cp->state().cp_meters.empty());
  EXPECT_FALSE(loop_end);  // an error of one request does not end the session
}

TEST_F(LocalMeterValues, ReadingsThatAreNoFiniteNumberCountAsUnset) {
  // Each spelling leaves the phase unset, so that a real value of the same instant still fills it.
  const char* spellings[] = {"NaN", "nan", "-nan", "inf", "-Infinity", " +INF "};
  int second = 0;
  for (const char* text : spellings) {
    SCOPED_TRACE(text);
    const std::string ts = "2024-05-01T10:00:0" + std::to_string(second++) + "Z";
    result_of(send_values(std::nullopt, ts, {current(text, "L1"), current(text, "L2"), current("3", "L2")}));
    const auto p = phases();
    EXPECT_EQ(p.l1, -1.0);
    EXPECT_EQ(p.l2, 3.0);
    EXPECT_EQ(p.live, 690.0);
  }

  // Energy: neither the text nor a kWh value beyond the range of doubles once in Wh is a reading.
  result_of(send_values(9, "2024-05-01T10:01:00Z", {sampled("100")}));
  result_of(send_values(9, "2024-05-01T10:02:00Z", {sampled("inf")}));
  result_of(send_values(9, "2024-05-01T10:03:00Z", {sampled("1e306", {{"unit", "kWh"}})}));
  const CpMeter meter = *cp->state().cp_meters.find(1);
  EXPECT_EQ(meter.raw_data.first, 100.0);
  EXPECT_EQ(meter.raw_data.last, CpMeter::kUnsetRaw);
  EXPECT_EQ(meter.get_last_raw_data(), 100.0);
}

}  // namespace
}  // namespace cp_test
