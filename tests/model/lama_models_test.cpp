/*
 * Pins how the JSON of the lama models is read, written and described as a schema. Input passes
 * from literal text through read into a model struct, while output passes through to_api_json, or
 * to_backend_json where the two forms differ. Several checks compare whole serialized strings, so
 * key order, null members and date layout count as part of the contract. Results that depend on
 * the host's time zone are computed inside a ScopedTz block.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <ctime>
#include <string>

#include "model/backend/lama/requests.hpp"
#include "model/backend/lama/responses.hpp"
#include "model/backend/lama/types.hpp"
#include "support/scoped_tz.hpp"

namespace lama_models_test {

namespace json = boost::json;
using namespace model;
using namespace model::backend::lama;

namespace {

// Text that is not JSON at all already fails in json::parse with Boost's own exception, so cases
// that expect ReadError must pass well-formed JSON.
template <class T>
T read(std::string_view text) {
  return from_json<T>(json::parse(text));
}

using testing_support::ScopedTz;

}  // namespace

TEST(EvseInfo, PhaseConnectionDefaultsAndOnlyPermutationsAreAccepted) {
  EXPECT_EQ(read<EvseInfo>("{}").phase_connection, PhaseConnection::p123);
  // The enumerators have the phase order as their numeric value, so 231 in the text must cast back
  // to 231.
  for (int p : {123, 231, 312, 132, 213, 321})
    EXPECT_EQ(static_cast<int>(read<EvseInfo>(R"({"phase_connection": )" + std::to_string(p) + "}").phase_connection), p);
  // An explicit null is refused too: only a missing key falls back to p123.
  for (const char* bad : {"124", "0", "null", "\"abc\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read<EvseInfo>(std::string(R"({"phase_connection": )") + bad + "}"), ReadError);
  }
  EXPECT_EQ(json::serialize(to_api_json(EvseInfo{})),
            R"({"vendor":null,"model":null,"max_charging_current":null,"phase_connection":123})");
}

TEST(SetLimitsRequest, UnitDefaultsToAmperesAndKeysAreAnyText) {
  const auto r = read<requests::SetLimits>(
      R"({"secret": "s", "limits": {"DE*ABC*E1*2": {"value": 16}, "no-star": {"value": 5000, "unit": "W"}, "X1*a": {"value": 6}}})");
  ASSERT_EQ(r.limits.size(), 3u);
  EXPECT_EQ(r.limits.at("DE*ABC*E1*2").unit, common::UnitOfMeasure::A);
  EXPECT_EQ(r.limits.at("no-star").unit, common::UnitOfMeasure::W);
  EXPECT_EQ(r.limits.begin()->first, "DE*ABC*E1*2");  // order as given
  // The unit is a closed set of texts, so an unknown one fails the whole request instead of
  // falling back to A.
  EXPECT_THROW(read<requests::SetLimits>(R"({"secret": "s", "limits": {"a": {"value": 1, "unit": "amps"}}})"), ReadError);
  EXPECT_THROW(read<requests::SetLimits>(R"({"limits": {}})"), ReadError);
}

TEST(GroupInfo, ContainsEvseIds) {
  const auto g = read<GroupInfo>(R"({"secret": "s", "evse_ids": {"X1*1": {}, "X1*2": {"vendor": "ABL"}}})");
  EXPECT_TRUE(g.contains_evse_ids("X1*1"));
  EXPECT_FALSE(g.contains_evse_ids("x1*1"));
  // An empty list counts as contained, while one unknown id is enough to make a longer list fail.
  EXPECT_TRUE(g.contains_evse_ids(std::vector<std::string>{}));
  EXPECT_TRUE(g.contains_evse_ids(std::vector<std::string>{"X1*2", "X1*1"}));
  EXPECT_FALSE(g.contains_evse_ids(std::vector<std::string>{"X1*2", "X1*3"}));
}

TEST(FetchGroupInfo, RequiresSuccessAndEachGroupsSecretAndEvses) {
  const auto f = read<responses::FetchGroupInfo>(
      R"({"success": true, "groups": {"g2": {"secret": "b", "evse_ids": {}}, "g1": {"secret": "a", "evse_ids": {"X*1": {"max_charging_current": 32}}}}})");
  // A sorted map would put g1 first, so finding g2 here shows that the order of the text is kept.
  EXPECT_EQ(f.groups.begin()->first, "g2");
  EXPECT_EQ(f.groups.at("g1").evse_ids.at("X*1").max_charging_current, 32.0);
  // Caught by hand because the detail is compared: both missing fields must arrive in one error,
  // each with its path from the root.
  try {
    (void)read<responses::FetchGroupInfo>(R"({"groups": {"g1": {"evse_ids": {}}}})");
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(json::serialize(e.detail()),
              R"([{"loc":["success"],"msg":"Field required","type":"missing"},)"
              R"({"loc":["groups","g1","secret"],"msg":"Field required","type":"missing"}])");
  }
}

// DateTime holds no zone. The writer takes it as host local time and appends the offset valid on
// that date.
TEST(EvseValues, DateTimesCarryTheHostOffset) {
  EvseValues v;
  v.timestamp = DateTime{2024, 5, 1, 8, 0, 0, 0};
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(to_api_json(v).at("timestamp"), "2024-05-01T08:00:00.000000Z");
  }
  {
    // A POSIX rule with summer time from late March to late October, so the May value gets +02:00
    // and the January one +01:00.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    v.timestamp = DateTime{2024, 5, 1, 10, 15, 30, 500000};
    v.last_set_limit = DateTime{2024, 1, 15, 9, 0, 0, 0};
    const auto j = to_api_json(v);
    EXPECT_EQ(j.at("timestamp"), "2024-05-01T10:15:30.500000+02:00");
    EXPECT_EQ(j.at("last_set_limit"), "2024-01-15T09:00:00.000000+01:00");
  }
  {
    // POSIX offsets count westwards, so 3:30 here means -03:30. The value of last_set_limit is
    // still the one set in the previous block.
    ScopedTz tz("<-0330>3:30");
    EXPECT_EQ(to_api_json(v).at("last_set_limit"), "2024-01-15T09:00:00.000000-03:30");
  }
}

TEST(GetValuesResponse, EmptyMapIsAnObjectAbsentIsNull) {
  responses::GetValues r;
  r.success = true;
  EXPECT_EQ(to_api_json(r).at("values"), nullptr);
  // An engaged but empty map must stay distinguishable from no map: {} against null.
  r.values.emplace();
  EXPECT_EQ(to_api_json(r).at("values"), json::object{});
  EXPECT_EQ(json::serialize(to_api_json(responses::SetLimits{})), R"({"success":false,"message":null,"code":null})");
  EXPECT_EQ(to_api_json(responses::GetGroupInfo{}).at("evse_ids"), json::object{});
  EXPECT_NO_THROW(read<responses::GetGroupInfo>(R"({"success": true})"));
}

TEST(Groups, LastUpdateIsUtcWithZone) {
  // 10:00 at +02:00 is stored as 08:00 UTC. The backend form then uses a space and +00:00, the API
  // form T and Z.
  const auto g = read<Groups>(R"({"groups": {}, "last_update": "2024-05-01 10:00:00.250000+02:00"})");
  EXPECT_EQ(g.last_update.utc, (DateTime{2024, 5, 1, 8, 0, 0, 250000}));
  EXPECT_EQ(to_backend_json(g).at("last_update"), "2024-05-01 08:00:00.250000+00:00");
  EXPECT_EQ(to_api_json(g).at("last_update"), "2024-05-01T08:00:00.250000Z");
  EXPECT_TRUE(read<Groups>("{}").groups.empty());
}

TEST(LamaSchema, EvseIdPatternAndDistinctRequestResponseNames) {
  SchemaRegistry reg;
  reg.ref<requests::SetLimits>();
  reg.ref<responses::GetValues>();
  reg.ref<requests::GetGroupInfo>();
  reg.ref<responses::GetGroupInfo>();
  // LimitValues, EvseInfo and the enumerations were not requested above; they must be registered
  // through the types that refer to them.
  for (const char* n : {"SetLimitsRequest", "GetValuesResponse", "GetGroupInfoRequest", "GetGroupInfoResponse",
                        "LimitValues", "EvseValues", "EvseInfo", "UnitOfMeasure", "ChargePointStatus", "PhaseConnection"})
    EXPECT_TRUE(reg.contains(n)) << n;
  const auto& limits = reg.components().at("SetLimitsRequest").at("properties").at("limits");
  // The pattern is only published in the schema. Reading accepts other keys as well, as the
  // "no-star" limit shows.
  EXPECT_EQ(limits.at("propertyNames").at("pattern"), json::string(EVSEID::pattern));
  EXPECT_EQ(limits.at("propertyNames").at("description"),
            "EVSE ID format as per DIN SPEC 91286:2011-11 and ISO 15118-1");
  EXPECT_EQ(reg.components().at("SetLimitsRequest").at("required"), (json::array{"secret", "limits"}));
  const auto& unit = reg.components().at("LimitValues").at("properties").at("unit");
  EXPECT_EQ(unit.at("default"), "A");
}

}  // namespace lama_models_test
