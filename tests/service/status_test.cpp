// Connector status: the interval switch and the charge point time conversion.
#include <gtest/gtest.h>

#include "cloud_support.hpp"
#include "support/state_access.hpp"
#include "ocpp_cs/cp/timestamp.hpp"
#include "base/clock.hpp"
#include "base/datetime.hpp"
#include "base/errors.hpp"
#include "support/scoped_tz.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace json = boost::json;
using ocpp_cs::DateTime;

// The tests run on a UTC host (TZ unset): a zone the text names is applied, none keeps the text.
TEST(ConvertTimestamp, ReadsTheTimeOnTheHostClock) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  const auto now = [] { return DateTime{2024, 6, 2, 8, 0, 0, 0}; };
  struct Case {
    const char* text;
    DateTime expected;
    bool general;  // read by the general reader
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00.5Z", {2024, 5, 1, 10, 0, 0, 500000}, false},
      {"2024-05-01T10:00:00.123456Z", {2024, 5, 1, 10, 0, 0, 123456}, false},
      {"2024-05-01T10:00:00Z", {2024, 5, 1, 10, 0, 0, 0}, true},
      {"2024-05-01T12:00:00+02:00", {2024, 5, 1, 10, 0, 0, 0}, true},
      {"2024-05-01T10:00:00.1234567Z", {2024, 5, 1, 10, 0, 0, 123456}, true},
      {"2024-05-01 10:00:00.25", {2024, 5, 1, 10, 0, 0, 250000}, true},
      {"2024-05-01", {2024, 5, 1, 0, 0, 0, 0}, true},
      {"10:30:15", {2024, 6, 2, 10, 30, 15, 0}, true},
      {"10:30:15.5-05:00", {2024, 6, 2, 15, 30, 15, 500000}, true},
  };
  for (const auto& c : cases) {
    LogLines log;
    EXPECT_EQ(ocpp_cs::convert_timestamp(c.text, now), c.expected) << c.text;
    EXPECT_TRUE(log.contains("Check timestamp format..."));
    EXPECT_EQ(log.contains(std::string("Timestamp has incorrect format: ") + c.text), c.general) << c.text;
  }
  for (const char* bad : {"", "yesterday", "2024-13-01T10:00:00Z", "2024-05-01T25:00:00Z"})
    EXPECT_THROW(ocpp_cs::convert_timestamp(bad, now), ocpp_cs::ValueError) << bad;
}

// A HEMS box set to local time: what goes to charge points is UTC, what comes from them is read
// onto the local clock, in winter and in summer.
TEST(HostZone, ChargePointTimesAreUtcOnTheWireAndLocalInside) {
  ScopedTz berlin("Europe/Berlin");
  const auto now = [] { return DateTime{2024, 1, 15, 8, 0, 0, 0}; };
  struct Case {
    const char* text;
    DateTime local;
  };
  const Case cases[] = {
      {"2024-01-15T10:00:00.000Z", {2024, 1, 15, 11, 0, 0, 0}},   // winter: UTC+1
      {"2024-07-15T10:00:00.000Z", {2024, 7, 15, 12, 0, 0, 0}},   // summer: UTC+2
      {"2024-07-15T12:00:00+02:00", {2024, 7, 15, 12, 0, 0, 0}},
      {"2024-01-15T05:00:00-05:00", {2024, 1, 15, 11, 0, 0, 0}},
      {"2024-01-15 10:00:00", {2024, 1, 15, 10, 0, 0, 0}},        // no zone: as written
  };
  for (const auto& c : cases) EXPECT_EQ(ocpp_cs::convert_timestamp(c.text, now), c.local) << c.text;

  EXPECT_EQ(ocpp_cs::utc_ocpp_form(DateTime{2024, 1, 15, 11, 0, 0, 250000}), "2024-01-15T10:00:00Z");
  EXPECT_EQ(ocpp_cs::utc_ocpp_form(DateTime{2024, 7, 15, 12, 30, 0, 0}), "2024-07-15T10:30:00Z");
  EXPECT_EQ(ocpp_cs::local_to_utc(DateTime{2024, 3, 31, 1, 59, 59, 0}), (DateTime{2024, 3, 31, 0, 59, 59, 0}));
  EXPECT_EQ(ocpp_cs::local_to_utc(DateTime{2024, 3, 31, 3, 0, 0, 0}), (DateTime{2024, 3, 31, 1, 0, 0, 0}));
  EXPECT_EQ(ocpp_cs::utc_to_local(DateTime{2024, 10, 27, 1, 30, 0, 7}), (DateTime{2024, 10, 27, 2, 30, 0, 7}));
}

TEST(HostZone, AUtcHostChangesNothing) {
  ScopedTz utc("UTC");
  EXPECT_EQ(ocpp_cs::utc_ocpp_form(DateTime{2024, 7, 15, 12, 30, 0, 0}), "2024-07-15T12:30:00Z");
  EXPECT_EQ(ocpp_cs::convert_timestamp("2024-07-15T10:00:00.000Z", [] { return DateTime{}; }),
            (DateTime{2024, 7, 15, 10, 0, 0, 0}));
}

namespace {

// The ChangeConfiguration values the service sent since `from`.
std::vector<std::string> intervals_sent(const WsClient& c, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < c.server_calls.size(); ++i) {
    const auto& f = c.server_calls[i];
    if (f[2].as_string() == "ChangeConfiguration" && f[3].at("key") == "MeterValueSampleInterval")
      out.emplace_back(f[3].at("value").as_string());
  }
  return out;
}

}  // namespace

TEST(StatusSwitch, FollowsTheTable) {
  ServiceRunner svc([](ocpp_cs::Settings& s) {
    s.OCPP_CS.METER_VALUES_INTERVAL = 61;
    s.OCPP_CS.METER_VALUES_CHARGING_INTERVAL = 7;
  });
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/SW1"));
  // The four configuration requests of the admission come first.
  for (int i = 0; i < 20 && c.server_calls.size() < 4; ++i) c.call("Heartbeat", {});
  ASSERT_EQ(c.server_calls.size(), 4u);

  struct Case {
    std::optional<std::string> previous;
    std::string next;
    bool charging_before;
    std::optional<bool> is_lama;
    std::vector<std::string> sent;
    bool charging_after;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {std::nullopt, "Charging", false, true, {"7"}, true},
      {std::nullopt, "Charging", true, true, none, true},
      {std::nullopt, "Available", false, true, none, false},
      {"Available", "Charging", false, true, {"7"}, true},
      {"Preparing", "Charging", true, true, none, true},
      {"Charging", "Finishing", true, true, {"61"}, false},
      {"Charging", "SuspendedEV", false, true, {"61"}, false},
      {"Charging", "Charging", true, true, none, true},
      {"Available", "Finishing", false, true, none, false},
      {std::nullopt, "Charging", false, false, none, false},
      {"Charging", "Available", true, false, none, true},
      {std::nullopt, "Charging", false, std::nullopt, {"7"}, true},
  };
  for (const auto& k : cases) {
    const std::size_t from = c.server_calls.size();
    const bool after = svc.on_loop([&] {
      auto cp = svc.registry().find("SW1*");
      ocpp_cs::testing::state_of(*cp).status.erase(1);
      if (k.previous) ocpp_cs::testing::state_of(*cp).status.set(1, *k.previous);
      ocpp_cs::testing::state_of(*cp).is_charging = k.charging_before;
      ocpp_cs::testing::state_of(*cp).is_lama = k.is_lama;
      cp->status().adjust_meter_values_config(k.next, 1);
      return cp->state().is_charging;
    });
    // The request goes out from a detached task: give it a few round trips to arrive.
    for (int i = 0; i < 3 || (i < 20 && intervals_sent(c, from).size() < k.sent.size()); ++i) c.call("Heartbeat", {});
    const std::string label = k.previous.value_or("none") + " -> " + k.next;
    EXPECT_EQ(intervals_sent(c, from), k.sent) << label;
    EXPECT_EQ(after, k.charging_after) << label;
  }
}

TEST(StatusNotification, StoresTheStatusAndAnswersEmpty) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  ServiceRunner svc([](ocpp_cs::Settings& s) { s.OCPP_CS.METER_VALUES_CHARGING_INTERVAL = 5; });
  LogLines log;
  WsClient c;
  ASSERT_TRUE(c.connect(svc.ws_port(), "/ocpp/ST1"));
  auto a = c.call("StatusNotification", {{"connectorId", 2}, {"status", "Charging"}, {"errorCode", "NoError"},
                                        {"info", "x"}});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2], json::object{});
  EXPECT_EQ(svc.on_loop([&] { return *svc.registry().find("ST1*")->state().status.find(2); }), "Charging");
  EXPECT_TRUE(log.contains("REQUEST Charging::2::NoError {'info': 'x'}"));
  EXPECT_TRUE(log.contains("Connector 2 on Charging point ST1* has status: Charging"));
  // Even with both intervals equal, the switch sends its request.
  EXPECT_TRUE(cloud_test::eventually([&] {
    c.call("Heartbeat", {});
    return intervals_sent(c, 0).size() == 2;  // the admission's and the switch's
  }));
  EXPECT_EQ(intervals_sent(c, 0).back(), "5");
  // Nothing is sent to a backend in a local installation.
  EXPECT_FALSE(log.contains("REQUEST Url "));
}
