/*
 * Feeds readings into CpMeter and checks how they fold into first and last slots, a latest time
 * and a power value, then checks how PhaseReading turns phase currents into watts. Readings arrive
 * as small CpMeter objects passed to update(), so their order matters as much as their times. A
 * raw value of -1 and an empty signed text mean that the slot is unset. Record layouts are
 * compared through their text form, which also shows whether a number is an integer or a float.
 */
#include <gtest/gtest.h>

#include "ocpp_cs/meter/cpmeter.hpp"
#include "ocpp_cs/meter/phasereading.hpp"
#include "base/text_form.hpp"

namespace ocpp_cs::meter {
namespace {

const DateTime t0{2024, 5, 1, 10, 0, 0, 0};
// Offsets become whole microseconds, so at(60) is t0 plus 60,000,000 µs. The cast drops any
// smaller fraction.
DateTime at(double seconds) {
  return t0.plus(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
}

// A raw of -1 or an empty signed_text leaves that kind of value out of the reading.
struct Reading {
  double raw;
  std::string signed_text;
  double at_s;
};

struct UpdateCase {
  const char* name;
  Reading start;
  std::vector<Reading> updates;
  std::string power;  // text form of the power after the updates
  double first_raw, last_raw;
  std::string first_signed, last_signed;
  double last_time_s;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the object's bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class MeterUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(MeterUpdate, FoldsReadings) {
  const auto& c = GetParam();
  CpMeter m(c.start.raw, c.start.signed_text, at(c.start.at_s));
  for (const auto& r : c.updates) m.update(CpMeter(r.raw, r.signed_text, at(r.at_s)));
  // Power holds alternative number types, so its text is compared: "0" and "0.0" are different
  // results here, which a numeric comparison would miss.
  EXPECT_EQ(text_form(std::visit([](auto v) { return TextValue(v); }, m.power)), c.power);
  EXPECT_EQ(m.raw_data.first, c.first_raw);
  EXPECT_EQ(m.raw_data.last, c.last_raw);
  EXPECT_EQ(m.signed_data.first, c.first_signed);
  EXPECT_EQ(m.signed_data.last, c.last_signed);
  EXPECT_EQ(m.get_last_timestamp(), at(c.last_time_s));
  // A new meter starts as dispatched, and any update clears the flag, even one that brings no
  // higher reading.
  EXPECT_EQ(m.dispatched, c.updates.empty());
}

// Power is the raw difference times 3600 over the seconds since the latest reading of any kind. In
// power_over_time_since_any_reading that is 50 * 3600 / 60 = 3000, counted from the repeated value
// at 60 s; counting from 0 s would give 1500. Equal times would divide by zero and yield the
// integer 0 instead. A lower raw value moves only the time, so power and last value stay.
INSTANTIATE_TEST_SUITE_P(
    Rules, MeterUpdate,
    ::testing::Values(
        UpdateCase{"fresh", {100, "s0", 0}, {}, "-1", 100, -1, "s0", "", 0},
        UpdateCase{"equal_raw_later_time", {100, "", 0}, {{100, "", 60}}, "0.0", 100, -1, "", "", 60},
        UpdateCase{"power_over_time_since_any_reading",
                   {100, "", 0}, {{100, "", 60}, {150, "", 120}}, "3000.0", 100, 150, "", "", 120},
        UpdateCase{"lower_raw_keeps_power", {100, "", 0}, {{160, "", 60}, {50, "", 120}},
                   "3600.0", 100, 160, "", "", 120},
        UpdateCase{"same_time_higher_raw", {100, "", 0}, {{200, "", 0}}, "0", 100, 200, "", "", 0},
        UpdateCase{"earlier_time_higher_raw", {100, "", 60}, {{160, "", 0}}, "-3600.0", 100, 160,
                   "", "", 0},
        UpdateCase{"signed_only_moves_time", {100, "a", 0}, {{-1, "b", 30}, {-1, "c", 60}},
                   "-1", 100, -1, "a", "c", 60},
        UpdateCase{"signed_then_raw_same_time", {100, "", 0}, {{-1, "b", 60}, {150, "", 60}},
                   "0", 100, 150, "b", "", 60},
        UpdateCase{"signed_only_meter", {-1, "a", 0}, {{-1, "b", 10}}, "0.0", -1, -1, "a", "b", 10},
        UpdateCase{"first_raw_after_signed_only", {-1, "a", 0}, {{3600, "", 3600}}, "3601.0", 3600,
                   -1, "a", "", 3600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CpMeter, SlotRulesAndLastValues) {
  CpMeter m(-1.0, "", std::nullopt);
  EXPECT_EQ(m.is_first_or_last(CpmDataType::raw_data), Slot::first);
  EXPECT_EQ(m.is_unset_first(CpmDataType::raw_data), Slot::first);
  EXPECT_EQ(m.get_last_raw_data(), -1.0);
  EXPECT_EQ(m.get_last_timestamp(), std::nullopt);
  m.update(CpMeter(10, "x", t0));
  // Once first is filled, the next free slot is last. The newest value still sits in first because
  // last is empty, so the two slot queries now differ.
  EXPECT_EQ(m.is_unset_first(CpmDataType::raw_data), Slot::last);
  EXPECT_EQ(m.is_first_or_last(CpmDataType::raw_data), Slot::first);
  EXPECT_EQ(m.get_last_signed_data(), "x");
  EXPECT_EQ(to_string(CpmDataType::signed_data), "signed_data");
}

TEST(CpMeter, RecordKeepsFieldOrderAndSlotNames) {
  CpMeter m(1234.0, "", t0);
  m.time_stored_signedvaluetodb = t0;
  // The expected text fixes key order and number kinds: the raw values are floats, while the
  // initial power is the integer -1.
  EXPECT_EQ(text_form(m.to_tvalue()),
            "{'raw_data': {'first': 1234.0, 'last': -1.0}, 'signed_data': {'first': '', 'last': ''}, "
            "'timestamp': {'first': " + text_form(TextValue(t0)) + ", 'last': None}, 'power': -1, "
            "'time_stored_signedvaluetodb': " + text_form(TextValue(t0)) + ", "
            "'charging_start_time': None, 'charging_end_time': None, 'context': None, "
            "'dispatched': True}");
}

struct PowerCase {
  double l1, l2, l3, watts;
};
class LivePower : public ::testing::TestWithParam<PowerCase> {};
TEST_P(LivePower, SumsSetPhases) {
  auto c = GetParam();
  // The expected watts are 230 times the sum of the set phases: (16 + 15.5) * 230 = 7245. A phase
  // at -1 is skipped, not added as a negative current. The last case shows the rounding, 2.829 to
  // 2.83.
  EXPECT_EQ(PhaseReading(t0, c.l1, c.l2, c.l3).get_live_power(), c.watts);
}
INSTANTIATE_TEST_SUITE_P(Phases, LivePower,
                         ::testing::Values(PowerCase{16.0, 15.5, -1.0, 7245.0},
                                           PowerCase{-1.0, -1.0, -1.0, 0.0},
                                           PowerCase{16, 16, 16, 11040.0},
                                           PowerCase{0.1, -1.0, -1.0, 23.0},
                                           PowerCase{0.0123, -1.0, -1.0, 2.83}));

// These inputs separate rounding the stored binary value from rounding the decimal text: 0.125 and
// 0.375 are exact ties and go to the even digit, whereas 2.675 and 1.005 are stored slightly lower
// and go down.
TEST(PhaseReading, RoundsTiesToEvenOnBinaryValue) {
  EXPECT_EQ(round2(0.125), 0.12);   // exact tie -> even
  EXPECT_EQ(round2(0.375), 0.38);
  EXPECT_EQ(round2(2.675), 2.67);   // binary value lies below the tie
  EXPECT_EQ(round2(1.005), 1.0);
}

// Only the currents return to -1. With no phase set the power is 0.0, not a negative sum.
TEST(PhaseReading, ResetKeepsTime) {
  PhaseReading p(t0, 1, 2, 3);
  p.phase_reset();
  EXPECT_EQ(p.timestamp, t0);
  EXPECT_EQ(p.get_live_power(), 0.0);
  EXPECT_EQ(text_form(p.to_tvalue()),
            "{'timestamp': " + text_form(TextValue(t0)) + ", 'L1': -1.0, 'L2': -1.0, 'L3': -1.0}");
}

}  // namespace
}  // namespace ocpp_cs::meter
