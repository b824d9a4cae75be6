// The tolerant reading's table: each deviation normalised as it says, the order of the fields kept,
// and what is not tolerated left for the schema to refuse.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ocpp/messages.hpp"
#include "ocpp/schema_registry.hpp"
#include "ocpp/tolerance.hpp"

namespace json = boost::json;

namespace {

// One row of the table. The same action name picks the rules for the tolerant reading and the
// schema that judges its result, so a row exercises both together.
struct Case {
  const char* name;
  const char* action;
  const char* sent;
  // Parsed and serialised again before the comparison, so spaces and line breaks in the literal
  // don't matter, but the order of the fields does.
  const char* normalised;  // the payload afterwards, as text (same as sent: untouched)
  // Compared as a vector, so the order of the entries and their repeats count. A path carries no
  // array index: two numeric values in one sampledValue array give the same entry twice.
  std::vector<ocpp::Deviation> found;
  // Independent of whether anything was found. Unlisted sampled value texts are reported yet kept,
  // so the schema still refuses that payload, while an empty vendor name is reported, left empty
  // and accepted.
  bool valid_after;  // the schema takes the normalised payload
};

// The rows fix the finer points. Rounding goes to the nearest integer: 1234.6 becomes 1235, not
// 1234. A firmware version of 70 digits is cut to 50, while the serial number in two-byte letters
// stays whole, since characters are counted and not bytes. An unlisted errorCode moves to
// vendorErrorCode only if that field is absent; a given "E42" wins. One timestamp can yield two
// entries, precision before zone: ".1234567" turns into ".123Z". The last rows expect no entries
// and an unchanged payload.
const Case kCases[] = {
    {"unknown property at any depth, order kept", "MeterValues",
     R"({"connectorId":1,"vendorX":{"a":1},"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","extra":1,"sampledValue":[{"value":"5","foo":"bar"}]}]})",
     R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"5"}]}]})",
     {{"vendorX", "unknown_property"},
      {"meterValue.extra", "unknown_property"},
      {"meterValue.sampledValue.foo", "unknown_property"}},
     true},
    {"sampled value enumerations kept as text", "MeterValues",
     R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"50","context":"Vendor.Periodic","unit":"Hz","measurand":"Frequency"}]}]})",
     R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"50","context":"Vendor.Periodic","unit":"Hz","measurand":"Frequency"}]}]})",
     {{"meterValue.sampledValue.context", "unlisted_value"}, {"meterValue.sampledValue.unit", "unlisted_value"}},
     false},
    {"status error code outside its enumeration", "StatusNotification",
     R"({"connectorId":1,"errorCode":"Error","status":"Faulted"})",
     R"({"connectorId":1,"errorCode":"OtherError","status":"Faulted","vendorErrorCode":"Error"})",
     {{"errorCode", "unlisted_value"}}, true},
    {"status error code, vendor code already given", "StatusNotification",
     R"({"connectorId":1,"errorCode":"Error","status":"Faulted","vendorErrorCode":"E42"})",
     R"({"connectorId":1,"errorCode":"OtherError","status":"Faulted","vendorErrorCode":"E42"})",
     {{"errorCode", "unlisted_value"}}, true},
    {"descriptive texts cut, by characters", "BootNotification",
     R"({"chargePointVendor":"V","chargePointModel":"M","firmwareVersion":"1234567890123456789012345678901234567890123456789012345678901234567890",
        "chargePointSerialNumber":"äääääääääääääääääääääääää"})",
     R"({"chargePointVendor":"V","chargePointModel":"M","firmwareVersion":"12345678901234567890123456789012345678901234567890",
        "chargePointSerialNumber":"äääääääääääääääääääääääää"})",
     {{"firmwareVersion", "text_too_long"}}, true},
    {"empty required texts of a boot", "BootNotification", R"({"chargePointVendor":"","chargePointModel":"M"})",
     R"({"chargePointVendor":"","chargePointModel":"M"})", {{"chargePointVendor", "empty_text"}}, true},
    {"integers with a fraction or as text", "StopTransaction",
     R"({"transactionId":"7","meterStop":1234.6,"timestamp":"2024-05-01T10:00:00Z"})",
     R"({"transactionId":7,"meterStop":1235,"timestamp":"2024-05-01T10:00:00Z"})",
     {{"transactionId", "text_for_number"}, {"meterStop", "fraction_for_integer"}}, true},
    {"a sampled value's value as a number", "MeterValues",
     R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":1234.5},{"value":7}]}]})",
     R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"1234.5"},{"value":"7"}]}]})",
     {{"meterValue.sampledValue.value", "number_for_text"}, {"meterValue.sampledValue.value", "number_for_text"}},
     true},
    {"timestamps without zone or too precise", "StartTransaction",
     R"({"connectorId":1,"idTag":"A","meterStart":0,"timestamp":"2024-05-01T10:00:00.1234567"})",
     R"({"connectorId":1,"idTag":"A","meterStart":0,"timestamp":"2024-05-01T10:00:00.123Z"})",
     {{"timestamp", "timestamp_precision"}, {"timestamp", "timestamp_without_zone"}}, true},
    {"a timestamp with its offset is left", "StartTransaction",
     R"({"connectorId":1,"idTag":"A","meterStart":0,"timestamp":"2024-05-01T10:00:00+02:00"})",
     R"({"connectorId":1,"idTag":"A","meterStart":0,"timestamp":"2024-05-01T10:00:00+02:00"})", {}, true},
    // Not tolerated: left as sent, for the schema to refuse.
    {"an id tag over its length", "Authorize", R"({"idTag":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})",
     R"({"idTag":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})", {}, false},
    {"an id tag as a number", "Authorize", R"({"idTag":12345})", R"({"idTag":12345})", {}, false},
    {"a missing transaction id", "StopTransaction", R"({"meterStop":1,"timestamp":"2024-05-01T10:00:00Z"})",
     R"({"meterStop":1,"timestamp":"2024-05-01T10:00:00Z"})", {}, false},
    {"no finite number", "StopTransaction", R"({"transactionId":"NaN","meterStop":"inf","timestamp":"2024-05-01T10:00:00Z"})",
     R"({"transactionId":"NaN","meterStop":"inf","timestamp":"2024-05-01T10:00:00Z"})", {}, false},
    {"an integer out of range", "StartTransaction",
     R"({"connectorId":1,"idTag":"A","meterStart":1e12,"timestamp":"2024-05-01T10:00:00Z"})",
     R"({"connectorId":1,"idTag":"A","meterStart":1e12,"timestamp":"2024-05-01T10:00:00Z"})", {}, false},
    {"a status outside its enumeration", "StatusNotification", R"({"connectorId":1,"errorCode":"NoError","status":"Broken"})",
     R"({"connectorId":1,"errorCode":"NoError","status":"Broken"})", {}, false},
};

// Each row runs parse, tolerate, compare, then schema check on the same payload object, which
// tolerate changes in place. The row's name is streamed into the expectations to tell which one
// failed.
TEST(Tolerance, EachDeviationIsNormalisedAsTheTableSays) {
  for (const auto& c : kCases) {
    json::value payload = json::parse(c.sent);
    const auto found = ocpp::tolerate(c.action, payload);
    // Compared as text because Boost.JSON's equality of objects ignores the order of their keys;
    // comparing the values directly would let a reordered payload pass.
    EXPECT_EQ(json::serialize(payload), json::serialize(json::parse(c.normalised))) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    const auto* schemas = ocpp::SchemaRegistry::instance().find(c.action);
    // An assertion rather than an expectation, as the pointer is dereferenced next. A failure here
    // ends the whole test, leaving the later rows unrun.
    ASSERT_NE(schemas, nullptr);
    // The check's result converts to true when the payload is refused, hence the negation.
    EXPECT_EQ(!ocpp::SchemaRegistry::check(*schemas->request_wire, payload), c.valid_after) << c.name;
  }
}

// A sampled value's text outside its enumeration is read only by the tolerant form, which keeps
// it beside the unset field and writes it back where it was.
TEST(Tolerance, TheTolerantReadingKeepsUnlistedSampledValueTexts) {
  namespace messages = ocpp::messages;
  // Compared byte for byte with the written request at the end, so it has to stay in the writer's
  // form: no spaces, and the fields in the order they are written.
  const std::string sent =
      R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"50","unit":"Hz","measurand":"Frequency","context":"Vendor.X"}]}]})";
  const json::value payload = json::parse(sent);
  messages::MeterValuesRequest request;
  // A true result means an error: the wire form refuses the same payload that the tolerant form
  // takes below.
  EXPECT_TRUE(messages::read(payload, request, messages::Form::wire));
  // Has to stop the test on failure, since the lookups below need a filled meter value and sampled
  // value.
  ASSERT_FALSE(messages::read(payload, request, messages::Form::tolerant));
  // A reference into request, so it is only good until request is read into again at the end of
  // the test.
  const auto& sv = request.meter_value.at(0).sampled_value.at(0);
  EXPECT_FALSE(sv.unit);
  ASSERT_NE(sv.unlisted.find("unit"), nullptr);
  EXPECT_EQ(*sv.unlisted.find("unit"), "Hz");
  EXPECT_EQ(*sv.unlisted.find("context"), "Vendor.X");
  // A listed text still lands in its typed field, even with unlisted neighbours in the same
  // sampled value.
  EXPECT_EQ(sv.measurand, messages::Measurand::Frequency);
  EXPECT_EQ(messages::to_json_text(request), sent);
  // A text is all it may be.
  EXPECT_TRUE(messages::read(json::parse(R"({"connectorId":1,"meterValue":[{"timestamp":"t","sampledValue":[{"value":"5","unit":7}]}]})"),
                             request, messages::Form::tolerant));
}

TEST(Tolerance, ValidationSettingTexts) {
  // Starts at a value that none of the calls below ask for, so the first success has to show as a
  // change.
  ocpp::Validation v = ocpp::Validation::strict;
  EXPECT_TRUE(ocpp::validation_from_text("tolerant", v));
  EXPECT_EQ(v, ocpp::Validation::tolerant);
  EXPECT_TRUE(ocpp::validation_from_text("answer", v));
  EXPECT_EQ(v, ocpp::Validation::answer);
  // Matching is case-sensitive, and a refused text leaves the setting alone: after this call and
  // the empty one, v still holds answer from the last success.
  EXPECT_FALSE(ocpp::validation_from_text("Tolerant", v));
  EXPECT_FALSE(ocpp::validation_from_text("", v));
  EXPECT_EQ(v, ocpp::Validation::answer);
  // The table above uses nine distinct kinds as well, so a new kind needs a new count here and a
  // row there to be covered.
  EXPECT_EQ(ocpp::tolerated_kinds().size(), 9u);
}

}  // namespace
