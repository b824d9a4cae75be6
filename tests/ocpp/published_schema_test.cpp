// The limits of the published OCPP 1.6 schemas, where a looser copy of them once let messages
// through: each case takes a valid message, changes one place and expects the error code that the
// layer answers (or sends back to its caller) for it. Lengths are tried at their bound too, so a
// stricter copy would fail as well.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <ostream>
#include <string>

#include "ocpp/schema_registry.hpp"
#include "ocpp/schemas.hpp"

namespace json = boost::json;
using ocpp::SchemaRegistry;

namespace {

constexpr const char* kBoot = R"({"chargePointVendor":"ABL","chargePointModel":"eM4"})";
constexpr const char* kBootConf = R"({"status":"Accepted","currentTime":"2024-05-01T10:00:00Z","interval":300})";
constexpr const char* kMeterValues =
    R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"1234"}]}]})";
constexpr const char* kStart =
    R"({"connectorId":1,"idTag":"TAG","meterStart":0,"timestamp":"2024-05-01T10:00:00Z"})";
// Two raw literals that the compiler joins into one text. The transactionData entry has to be
// there, because cases reach into its element 0 and set_at does not create array elements.
constexpr const char* kStop =
    R"({"meterStop":10,"timestamp":"2024-05-01T11:00:00Z","transactionId":7,)"
    R"("transactionData":[{"timestamp":"2024-05-01T11:00:00Z","sampledValue":[{"value":"10"}]}]})";
constexpr const char* kIdTagInfo = R"({"idTagInfo":{"status":"Accepted"}})";
constexpr const char* kStartConf = R"({"idTagInfo":{"status":"Accepted"},"transactionId":7})";
// No message by itself: the two strings below wrap it, so a change here reaches the
// SetChargingProfile and RemoteStartTransaction cases alike.
constexpr const char* kProfile =
    R"({"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative",)"
    R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]}})";
// The std::string around kProfile is what makes + work here, as two character pointers cannot be
// added.
const std::string kSetProfile = R"({"connectorId":1,"csChargingProfiles":)" + std::string(kProfile) + "}";
const std::string kRemoteStart = R"({"idTag":"TAG","chargingProfile":)" + std::string(kProfile) + "}";
constexpr const char* kLocalList =
    R"({"listVersion":1,"updateType":"Full","localAuthorizationList":[{"idTag":"TAG","idTagInfo":{"status":"Accepted"}}]})";
constexpr const char* kComposite =
    R"({"status":"Accepted","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16}]}})";
constexpr const char* kConfiguration = R"({"configurationKey":[{"key":"K","readonly":false,"value":"1"}]})";
constexpr const char* kUpdateFirmware = R"({"location":"ftp://x/fw.bin","retrieveDate":"2024-05-01T10:00:00Z"})";

// One row of the table: a valid message, the single change made to it and the expected verdict.
// The rows below fill the fields by position, so a field moved or inserted here shifts their
// meaning.
struct Deviation {
  const char* what;
  const char* action;
  // Picks the schema: true judges the message as a confirmation, false as a request.
  bool response;
  std::string valid;    // a message that satisfies the schema
  std::string pointer;  // where the change goes (JSON pointer; a missing last key is added)
  json::value value;
  const char* code;     // "" when the changed message is still valid
};

// GoogleTest finds this through the type's namespace and prints a row by its name; without it the
// parameter would show as raw bytes.
void PrintTo(const Deviation& d, std::ostream* os) { *os << d.what; }

// Plain ASCII, so n is the length in characters and in bytes alike, and text(20) meets a limit of
// 20 exactly.
std::string text(std::size_t n) { return std::string(n, 'x'); }

// Sets `value` at `pointer` in `doc`.
void set_at(json::value& doc, std::string_view pointer, json::value value) {
  // Walks down from the root; the value it points to in the end is the one replaced. With an empty
  // pointer the loop is skipped and the whole document is replaced.
  json::value* here = &doc;
  while (!pointer.empty()) {
    // Drops the leading slash, so the pointer has to start with one. For /idTagInfo/extra the
    // first round cuts at position 9, takes idTagInfo and leaves /extra; the second finds no
    // further slash, takes extra and leaves an empty pointer, which ends the loop. The escapes ~0
    // and ~1 are not decoded.
    pointer.remove_prefix(1);
    const auto end = pointer.find('/');
    const std::string step(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    // An array step must be the number of an existing element, since at() throws past the end. An
    // object step uses operator[], which inserts a null for a missing key: right for the last
    // step, but a key missing further up would leave a null that cannot be descended into.
    if (auto* a = here->if_array()) here = &a->at(std::stoul(step));
    else here = &here->as_object()[step];
  }
  *here = std::move(value);
}

// The instantiation below prefixes its name, so these tests run as Limits/PublishedSchema and stay
// apart from the plain TEST that uses the same suite name.
class PublishedSchema : public ::testing::TestWithParam<Deviation> {};

// Judges the base message first and the changed one second, against the same schema, so a refusal
// can come from nothing but the change.
TEST_P(PublishedSchema, ChangeIsJudged) {
  const auto& c = GetParam();
  const auto* s = SchemaRegistry::instance().find(c.action);
  ASSERT_NE(s, nullptr) << c.action;
  const auto& schema = c.response ? *s->response_wire : *s->request_wire;
  json::value message = json::parse(c.valid);
  ASSERT_FALSE(SchemaRegistry::check(schema, message)) << c.what << ": base message " << c.valid;
  set_at(message, c.pointer, c.value);
  const auto v = SchemaRegistry::check(schema, message);
  if (*c.code == '\0') {
    // v->message is read only when the expectation fails, which is when v holds a violation:
    // GoogleTest evaluates the streamed text in that case alone.
    EXPECT_FALSE(v) << c.what << ": " << json::serialize(message) << " -> " << v->message;
  } else {
    // Stops here when nothing was found, because the next line reads v.
    ASSERT_TRUE(v) << c.what << ": accepted " << json::serialize(message);
    EXPECT_EQ(v->code, c.code) << c.what << ": " << v->message;
  }
}

// Where a limit has both its cases, they pin it from both sides: a vendor of 20 passes and one of
// 21 does not, so neither a limit of 19 nor one of 21 would go unnoticed. The closed-object cases
// add an undeclared key named extra at the depth being tested, so the schema of that nested object
// has to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Limits, PublishedSchema,
    ::testing::Values(
        // Identity texts of BootNotification: 20 characters for vendor, model, iccid and imsi; 25
        // for the serial numbers and the meter's; 50 for the firmware version.
        Deviation{"vendor of 20", "BootNotification", false, kBoot, "/chargePointVendor", json::value(text(20)), ""},
        Deviation{"vendor of 21", "BootNotification", false, kBoot, "/chargePointVendor", json::value(text(21)),
                  "PropertyConstraintViolation"},
        Deviation{"model of 21", "BootNotification", false, kBoot, "/chargePointModel", json::value(text(21)),
                  "PropertyConstraintViolation"},
        Deviation{"charge point serial of 25", "BootNotification", false, kBoot, "/chargePointSerialNumber",
                  json::value(text(25)), ""},
        Deviation{"charge point serial of 26", "BootNotification", false, kBoot, "/chargePointSerialNumber",
                  json::value(text(26)), "PropertyConstraintViolation"},
        Deviation{"charge box serial of 26", "BootNotification", false, kBoot, "/chargeBoxSerialNumber",
                  json::value(text(26)), "PropertyConstraintViolation"},
        Deviation{"iccid of 21", "BootNotification", false, kBoot, "/iccid", json::value(text(21)),
                  "PropertyConstraintViolation"},
        Deviation{"imsi of 21", "BootNotification", false, kBoot, "/imsi", json::value(text(21)),
                  "PropertyConstraintViolation"},
        Deviation{"meter type of 26", "BootNotification", false, kBoot, "/meterType", json::value(text(26)),
                  "PropertyConstraintViolation"},
        Deviation{"meter serial of 26", "BootNotification", false, kBoot, "/meterSerialNumber",
                  json::value(text(26)), "PropertyConstraintViolation"},
        Deviation{"firmware version of 50", "BootNotification", false, kBoot, "/firmwareVersion",
                  json::value(text(50)), ""},
        Deviation{"firmware version of 51", "BootNotification", false, kBoot, "/firmwareVersion",
                  json::value(text(51)), "PropertyConstraintViolation"},
        // Whole numbers stay whole.
        Deviation{"heartbeat interval 5.5", "BootNotification", true, kBootConf, "/interval", json::value(5.5),
                  "TypeConstraintViolation"},
        Deviation{"firmware retries 1.5", "UpdateFirmware", false, kUpdateFirmware, "/retries", json::value(1.5),
                  "TypeConstraintViolation"},
        Deviation{"firmware retry interval 2.5", "UpdateFirmware", false, kUpdateFirmware, "/retryInterval",
                  json::value(2.5), "TypeConstraintViolation"},
        // A StartTransaction request has no transaction id: the central system gives it.
        Deviation{"transaction id in a start", "StartTransaction", false, kStart, "/transactionId", json::value(7),
                  "FormationViolation"},
        // Nested objects are closed as well as the outer ones.
        Deviation{"field in a meter value", "MeterValues", false, kMeterValues, "/meterValue/0/extra",
                  json::value(1), "FormationViolation"},
        Deviation{"field in a sampled value", "MeterValues", false, kMeterValues,
                  "/meterValue/0/sampledValue/0/extra", json::value(1), "FormationViolation"},
        Deviation{"field in transaction data", "StopTransaction", false, kStop, "/transactionData/0/extra",
                  json::value(1), "FormationViolation"},
        Deviation{"field in a stop's sampled value", "StopTransaction", false, kStop,
                  "/transactionData/0/sampledValue/0/extra", json::value(1), "FormationViolation"},
        Deviation{"field in a charging profile", "SetChargingProfile", false, kSetProfile,
                  "/csChargingProfiles/extra", json::value(1), "FormationViolation"},
        Deviation{"field in a charging schedule", "SetChargingProfile", false, kSetProfile,
                  "/csChargingProfiles/chargingSchedule/extra", json::value(1), "FormationViolation"},
        Deviation{"field in a schedule period", "SetChargingProfile", false, kSetProfile,
                  "/csChargingProfiles/chargingSchedule/chargingSchedulePeriod/0/extra", json::value(1),
                  "FormationViolation"},
        Deviation{"field in a remote start's profile", "RemoteStartTransaction", false, kRemoteStart,
                  "/chargingProfile/chargingSchedule/chargingSchedulePeriod/0/extra", json::value(1),
                  "FormationViolation"},
        Deviation{"field in a local list entry", "SendLocalList", false, kLocalList,
                  "/localAuthorizationList/0/extra", json::value(1), "FormationViolation"},
        Deviation{"field in a local list's id tag info", "SendLocalList", false, kLocalList,
                  "/localAuthorizationList/0/idTagInfo/extra", json::value(1), "FormationViolation"},
        Deviation{"field in a composite schedule", "GetCompositeSchedule", true, kComposite,
                  "/chargingSchedule/chargingSchedulePeriod/0/extra", json::value(1), "FormationViolation"},
        Deviation{"field in a configuration key", "GetConfiguration", true, kConfiguration,
                  "/configurationKey/0/extra", json::value(1), "FormationViolation"},
        Deviation{"field in an authorization's id tag info", "Authorize", true, kIdTagInfo, "/idTagInfo/extra",
                  json::value(1), "FormationViolation"},
        Deviation{"field in a start's id tag info", "StartTransaction", true, kStartConf, "/idTagInfo/extra",
                  json::value(1), "FormationViolation"},
        Deviation{"field in a stop's id tag info", "StopTransaction", true, kIdTagInfo, "/idTagInfo/extra",
                  json::value(1), "FormationViolation"},
        // Configuration values: 500 characters.
        Deviation{"configuration value of 500", "GetConfiguration", true, kConfiguration,
                  "/configurationKey/0/value", json::value(text(500)), ""},
        Deviation{"configuration value of 501", "GetConfiguration", true, kConfiguration,
                  "/configurationKey/0/value", json::value(text(501)), "PropertyConstraintViolation"}));

// Works from the embedded schemas back to the registry: the stem, the $id inside the text and the
// registry entry must agree.
TEST(PublishedSchema, EveryActionOfBothDirectionsIsEmbedded) {
  EXPECT_EQ(ocpp::schemas::all().size(), 78u);  // 39 actions, request and confirmation each
  // text names the schema's source here and hides the helper text(n).
  for (const auto& [stem, text] : ocpp::schemas::all()) {
    // Held by value, since a reference into the temporary parse result would dangle.
    const auto doc = json::parse(text).as_object();
    std::string_view action = stem;
    // A stem without this ending is taken as a request. BootNotificationResponse loses its last 8
    // characters and must carry the id urn:BootNotification.conf, BootNotification the id
    // urn:BootNotification.req. The answer is kept in response because the ending is gone once it
    // has been cut.
    const bool response = action.ends_with("Response");
    if (response) action.remove_suffix(std::string_view("Response").size());
    EXPECT_EQ(doc.at("$id"), json::value("urn:" + std::string(action) + (response ? ".conf" : ".req")));
    EXPECT_NE(SchemaRegistry::instance().find(action), nullptr) << stem;
  }
}

}  // namespace
