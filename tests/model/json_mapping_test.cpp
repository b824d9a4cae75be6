/*
 * Checks the mapping between JSON and the model records in both directions, along with the schemas
 * published for them. Texts are parsed and read into a record by from_json, which gathers failing
 * fields into one ReadError, and records go out through several writers whose date, enum and
 * escaping rules differ. Most expectations are exact texts, so key order, spacing and number
 * format are part of what is tested. The schema tests share a SchemaRegistry per test, which
 * collects the named components that the schemas refer to.
 */
#include "model/json_mapping.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>

#include "model/backend/requests.hpp"
#include "model/backend/responses.hpp"

namespace json_mapping_test {

namespace json = boost::json;
using namespace model;
using namespace model::backend;
namespace rq = model::backend::requests;
namespace rs = model::backend::responses;

namespace {

// Text that is not JSON at all fails in the parser, before from_json runs, and so does not surface
// as a ReadError.
template <class T>
T read(std::string_view text) {
  return from_json<T>(json::parse(text));
}

// Turns the expected exception into a value that can be inspected after the catch. If the read
// succeeds, the test is marked failed and an error with no entries comes back, which is why
// callers assert the size before indexing when they check several entries. Other exception types
// pass through.
template <class T>
ReadError read_error(std::string_view text) {
  try {
    (void)read<T>(text);
  } catch (const ReadError& e) {
    return e;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a value must still be
  // returned below.
  ADD_FAILURE() << "read of " << text << " did not fail";
  return ReadError("none", {});
}

DateTime dt(int y, int mo, int d, int h, int mi, int s, int us = 0) { return DateTime{y, mo, d, h, mi, s, us}; }

}  // namespace

TEST(StandardResponse, OnlySuccessReadsAndWritesBackAllKeys) {
  const auto r = read<rs::StandardResponse>(R"({"success": true})");
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.message);
  EXPECT_FALSE(r.code);
  // Optional fields that were absent come back as explicit nulls, so the written form has more
  // keys than the input.
  EXPECT_EQ(json::serialize(to_api_json(r)), R"({"success":true,"message":null,"code":null})");
}

TEST(StandardResponse, MissingSuccessNamesTheField) {
  const auto e = read_error<rs::StandardResponse>(R"({"message": "x"})");
  ASSERT_EQ(e.errors().size(), 1u);
  // The prefix handed to detail() goes in front of the field's own path, so one error can be
  // reported relative to the request body.
  EXPECT_EQ(json::serialize(e.detail({std::string("body")})),
            R"([{"loc":["body","success"],"msg":"Field required","type":"missing"}])");
  EXPECT_NE(std::string(e.what()).find("StandardResponse"), std::string::npos);
}

TEST(Reading, UnknownKeysAreDropped) {
  const auto r = read<rs::CpConnect>(R"({"success": true, "infra_id": "X1*", "extra": {"a": 1}, "is_lama": false})");
  EXPECT_EQ(r.infra_id, "X1*");
  // The field is optional, and an empty optional never equals false. This therefore also proves
  // that the value was read.
  EXPECT_EQ(r.is_lama, false);
  // The object is held by value because the JSON value returned by to_api_json is a temporary.
  const auto out = to_api_json(r).as_object();
  EXPECT_FALSE(out.contains("extra"));
  // base-record fields first, then the record's own, in declaration order
  std::vector<std::string> keys;
  for (const auto& kv : out) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "code", "infra_id", "is_lama", "static_group_limit",
                                            "ocpp_limit_name", "evse_lama_fallback"}));
}

// All four valid numbers are tried, then 5, the first one past the range.
TEST(Reading, ServiceProviderOutsideItsValuesFails) {
  for (int sp = 1; sp <= 4; ++sp) {
    const auto r = read<rs::Authorize>(R"({"success": true, "service_provider": )" + std::to_string(sp) + "}");
    EXPECT_EQ(static_cast<int>(*r.service_provider), sp);
  }
  const auto e = read_error<rs::Authorize>(R"({"success": true, "service_provider": 5})");
  ASSERT_EQ(e.errors().size(), 1u);
  EXPECT_EQ(e.errors()[0].type, "enum");
  EXPECT_EQ(e.errors()[0].msg, "Input should be 1, 2, 3 or 4");
  // A path element is either a field name or an array index, so the expected alternative has to be
  // picked out.
  EXPECT_EQ(std::get<std::string>(e.errors()[0].loc.at(0)), "service_provider");
}

// The two bodies differ only in the quotes around the 2. The kind must survive reading and come
// out again on writing, so "2" is not turned into a number.
TEST(Reading, IntOrTextKeepsTheKindGiven) {
  const auto as_int = read<rq::UpdateConnectorStatus>(
      R"({"status": "Available", "connector_id": 2, "error_code": "NoError", "service_provider": 1, "timestamp": "2024-05-01T10:00:00"})");
  const auto as_text = read<rq::UpdateConnectorStatus>(
      R"({"status": "Available", "connector_id": "2", "error_code": "NoError", "service_provider": 1, "timestamp": "2024-05-01T10:00:00"})");
  EXPECT_EQ(as_int.connector_id, IntOrText(std::int64_t{2}));
  EXPECT_EQ(as_text.connector_id, IntOrText(std::string("2")));
  EXPECT_EQ(encode_text_fallback(as_int).find(R"("connector_id": 2,)") != std::string::npos, true);
  EXPECT_EQ(encode_text_fallback(as_text).find(R"("connector_id": "2",)") != std::string::npos, true);
  // A boolean fits neither the integer nor the text alternative and is reported once for each.
  // That makes two errors for a single field, since sign_key is valid.
  EXPECT_EQ(read_error<rq::CpPubKeys>(R"({"connector_id": true, "sign_key": "k"})").errors().size(), 2u);
}

// Leniency of each value kind: what a JSON value of another kind is read as, and what fails.
TEST(Reading, ValueKindsTable) {
  // Each failing row breaks one field only, so exactly one error is expected. error_type is not
  // looked at in rows that are ok.
  struct Case {
    const char* body;  // a GetEvseValues-like record exercising each kind
    bool ok;
    const char* error_type;
  };
  // rs::CpConnect covers bool, int, text and double fields.
  const Case cases[] = {
      {R"({"success": true, "static_group_limit": 16})", true, ""},
      {R"({"success": true, "static_group_limit": 16.0})", true, ""},
      {R"({"success": true, "static_group_limit": " 16 "})", true, ""},
      {R"({"success": true, "static_group_limit": 16.5})", false, "int_from_float"},
      {R"({"success": true, "static_group_limit": "16a"})", false, "int_parsing"},
      {R"({"success": true, "static_group_limit": true})", false, "int_type"},
      {R"({"success": true, "evse_lama_fallback": 6})", true, ""},
      {R"({"success": true, "evse_lama_fallback": "6.5"})", true, ""},
      {R"({"success": true, "evse_lama_fallback": "six"})", false, "float_parsing"},
      {R"({"success": true, "evse_lama_fallback": false})", false, "float_type"},
      {R"({"success": true, "evse_lama_fallback": "inf"})", false, "finite_number"},
      {R"({"success": true, "evse_lama_fallback": " -Infinity"})", false, "finite_number"},
      {R"({"success": true, "evse_lama_fallback": "nan"})", false, "finite_number"},
      {R"({"success": true, "evse_lama_fallback": 1e400})", false, "finite_number"},
      {R"({"success": "yes"})", true, ""},
      {R"({"success": 1})", true, ""},
      {R"({"success": 2})", false, "bool_type"},
      {R"({"success": "maybe"})", false, "bool_parsing"},
      {R"({"success": null})", false, "bool_type"},
      {R"({"success": true, "infra_id": 12})", false, "string_type"},
      {R"({"success": true, "infra_id": null})", true, ""},
      {R"([1, 2])", false, "model_attributes_type"},
  };
  // Numbers may come as text with blanks around them, and 16.0 passes as an integer because
  // nothing is lost, unlike 16.5. Booleans are not taken as numbers, though 1 is taken as a
  // boolean. Infinities and NaN are refused in any spelling, as JSON has no number for them. Null
  // suits an optional field but not the required success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.ok) {
      EXPECT_NO_THROW(read<rs::CpConnect>(c.body));
    } else {
      const auto e = read_error<rs::CpConnect>(c.body);
      ASSERT_EQ(e.errors().size(), 1u);
      EXPECT_EQ(e.errors()[0].type, c.error_type);
    }
  }
  // The table shows only that text is accepted, so the converted values are checked here.
  EXPECT_EQ(*read<rs::CpConnect>(R"({"success": true, "static_group_limit": "16"})").static_group_limit, 16);
  EXPECT_EQ(*read<rs::CpConnect>(R"({"success": true, "evse_lama_fallback": "6.5"})").evse_lama_fallback, 6.5);
}

// Texts that end up in sized columns of the transaction store are bounded where they enter.
TEST(Reading, TextsLongerThanTheirColumnsAreRefused) {
  struct Case {
    std::function<void(const std::string&)> read;  // reads a record with the text in the field
    const char* field;
    std::size_t limit;
  };
  // One body serves four record types: it carries the required fields of all of them, and each
  // record drops the keys it does not know. The field under test is then added or overwritten.
  auto body = [](const char* field, const std::string& text) {
    json::object o{{"success", true},         {"connector_id", 1},       {"service_provider", 3},
                   {"external_id", "TAG"},    {"external_ref", "REF"}};
    o[field] = text;
    return json::value(std::move(o));
  };
  // The lambdas hold `body` by reference, so it has to stay in scope as long as the cases are
  // used.
  const Case cases[] = {
      {[&](const std::string& t) { from_json<rq::RemoteStartExternalTransaction>(body("emp_id", t)); }, "emp_id", 10},
      {[&](const std::string& t) { from_json<rq::RemoteStartExternalTransaction>(body("external_ref", t)); },
       "external_ref", 40},
      {[&](const std::string& t) { from_json<rq::RemoteStartExternalTransaction>(body("external_id", t)); },
       "external_id", 20},
      {[&](const std::string& t) { from_json<rq::RemoteStopExternalTransaction>(body("emp_id", t)); }, "emp_id", 10},
      {[&](const std::string& t) { from_json<rq::RemoteStopExternalTransaction>(body("external_ref", t)); },
       "external_ref", 40},
      {[&](const std::string& t) { from_json<rs::Authorize>(body("external_ref", t)); }, "external_ref", 40},
      {[&](const std::string& t) { from_json<rs::CpConnect>(body("infra_id", t)); }, "infra_id", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Characters count, not bytes: "€" takes three.
    std::string at_limit;
    // For a limit of 10 this builds 10 characters in 30 bytes. A byte count would already refuse
    // it, so the read below proves that characters are counted.
    for (std::size_t i = 0; i < c.limit; ++i) at_limit += "\xe2\x82\xac";
    EXPECT_NO_THROW(c.read(at_limit));
    try {
      // One more character makes limit + 1, the smallest length that must fail, for example 11 for
      // emp_id.
      c.read(at_limit + "x");
      ADD_FAILURE() << "a text of " << c.limit + 1 << " characters was read";
    } catch (const ReadError& e) {
      // The message names the limit of the field itself, so a bound mixed up between two fields
      // would show here.
      EXPECT_EQ(json::serialize(e.detail({std::string("body")})),
                R"([{"loc":["body",")" + std::string(c.field) + R"("],"msg":"String should have at most )" +
                    std::to_string(c.limit) + R"( characters","type":"string_too_long"}])");
    }
  }
  // The bounds are published with the fields.
  SchemaRegistry reg;
  const auto start = json_schema<rq::RemoteStartExternalTransaction>(reg);
  EXPECT_EQ(start.at("properties").at("emp_id").at("maxLength"), 10);
  EXPECT_EQ(start.at("properties").at("external_ref").at("maxLength"), 40);
  EXPECT_EQ(start.at("properties").at("external_id").at("maxLength"), 20);
  // external_infos has no bound when read, and its schema must not claim one.
  EXPECT_FALSE(start.at("properties").as_object().at("external_infos").as_object().contains("maxLength"));
}

TEST(Reading, EveryFailingFieldIsReportedWithItsPath) {
  // The first entry is valid, the second lacks its key and the third has a wrong type. Reading
  // goes on after the first failure, so both are reported in input order.
  const auto e = read_error<rq::CpSetMeterPubKey>(
      R"({"pub_keys": [{"connector_id": 1, "sign_key": "a"}, {"connector_id": 2}, {"connector_id": 3, "sign_key": 7}]})");
  // Array positions appear in the path as numbers counted from 0. Without a prefix the path starts
  // at the record's own field.
  EXPECT_EQ(json::serialize(e.detail()),
            R"([{"loc":["pub_keys",1,"sign_key"],"msg":"Field required","type":"missing"},)"
            R"({"loc":["pub_keys",2,"sign_key"],"msg":"Input should be a valid string","type":"string_type"}])");
}

TEST(Reading, DateTimesAndTextEnums) {
  // This form has a space in place of the T, a fraction and an offset. The fraction .5 becomes
  // 500000 microseconds, while the +02:00 is dropped without shifting the hour.
  const auto v = read<rs::GetEvseValues>(R"({"success": true, "status": "Charging", "timestamp": "2024-05-01 10:00:00.5+02:00"})");
  EXPECT_EQ(v.status, common::ChargePointStatus::Charging);
  EXPECT_EQ(*v.timestamp, dt(2024, 5, 1, 10, 0, 0, 500000));  // written wall-clock time kept
  // Enum texts are matched with their case, so "charging" is not "Charging".
  EXPECT_EQ(read_error<rs::GetEvseValues>(R"({"success": true, "status": "charging"})").errors()[0].type, "enum");
  EXPECT_EQ(read_error<rs::GetEvseValues>(R"({"success": true, "timestamp": "yesterday"})").errors()[0].type,
            "datetime_parsing");
}

TEST(Reading, TransactionIdKindDiffersBetweenStartAndFinishedTransaction) {
  // The id is pasted in as raw JSON, so the caller's quotes decide whether it is text or a number.
  const auto body = [](std::string id) {
    return R"({"id": )" + id + R"(, "infra_id": "X1*", "connector_id": 1, "start_time": "2024-05-01T10:00:00",)"
           R"( "end_time": "2024-05-01T11:00:00", "meter_start": 10, "meter_stop": 20.5, "rfid": "tag", "service_provider": 1})";
  };
  // The finished transaction takes its id only as text and the started one reads it as a number.
  // Text is never made from a number, so 42 without quotes fails for the former.
  EXPECT_EQ(read<rq::OcppTransaction>(body("\"42\"")).id, "42");
  EXPECT_EQ(read_error<rq::OcppTransaction>(body("42")).errors()[0].type, "string_type");
  EXPECT_EQ(read<rq::OcppStartTransaction>(body("42")).id, 42);
}

TEST(Writing, ApiFormOfDateTimesAndEnums) {
  rs::GetEvseValues v;
  v.success = true;
  v.status = common::ChargePointStatus::SuspendedEV;
  v.timestamp = dt(2024, 5, 1, 10, 0, 0);
  v.power = 1500.0;
  // The power of 1500.0 appears as 1.5E3, which is how Boost.JSON writes a double. A time with
  // zero microseconds has no fraction.
  EXPECT_EQ(json::serialize(to_api_json(v)),
            R"({"success":true,"message":null,"code":null,"status":"SuspendedEV","power":1.5E3,"meter_value":null,)"
            R"("timestamp":"2024-05-01T10:00:00","phase_1":null,"phase_2":null,"phase_3":null})");
  v.timestamp = dt(2024, 5, 1, 10, 0, 0, 1234);
  // The fraction is padded to six digits: 1234 microseconds become .001234, not .1234.
  EXPECT_EQ(to_api_json(v).at("timestamp"), "2024-05-01T10:00:00.001234");
  // The inner braces fill the base record's success, message and code, and the record's own fields
  // follow.
  rs::Authorize a{{true, {}, {}}, ServiceProvider::hubject, "ref"};
  EXPECT_EQ(to_api_json(a).at("service_provider"), 3);
}

TEST(Encoding, BackendBodies) {
  // The values are matched to fields by position, so reordering the record's members would
  // silently shift them here wherever the types still fit.
  rq::OcppTransaction t{"42", "X1*", 1, dt(2024, 5, 1, 10, 0, 0), dt(2024, 5, 1, 11, 30, 0, 250), dt(2024, 5, 1, 10, 1, 0),
                        std::nullopt, 1000, 2500.5, std::nullopt, "OCMF|{}|{}", "tag", 3, std::nullopt, "ref", std::nullopt};
  // This form differs from the API form: a space between date and time, blanks after colons and
  // commas, and doubles with a decimal point. The meter start given as the integer 1000 is written
  // as 1000.0 because the field is a double.
  EXPECT_EQ(encode_text_fallback(t),
            R"({"id": "42", "infra_id": "X1*", "connector_id": 1, "start_time": "2024-05-01 10:00:00", )"
            R"("end_time": "2024-05-01 11:30:00.000250", "charging_start_time": "2024-05-01 10:01:00", )"
            R"("charging_end_time": null, "meter_start": 1000.0, "meter_stop": 2500.5, "meter_start_signed": null, )"
            R"("meter_stop_signed": "OCMF|{}|{}", "rfid": "tag", "service_provider": 3, "emp_id": null, )"
            R"("external_ref": "ref", "external_infos": null})");

  rq::OcppStartTransaction s{42, "X1*", 1, dt(2024, 5, 1, 10, 0, 0), 1000, "tag", 1, {}, {}, {}};
  EXPECT_NE(encode_text_fallback(s).find(R"({"id": 42, )"), std::string::npos);

  rq::UpdateConnectorStatus u{"Charging", std::int64_t{2}, "NoError", ServiceProvider::plugsurfing, dt(2024, 5, 1, 8, 0, 0)};
  EXPECT_EQ(encode_text_fallback(u),
            R"({"status": "Charging", "connector_id": 2, "error_code": "NoError", "service_provider": 2, "timestamp": "2024-05-01 08:00:00"})");
  // Even 5 microseconds bring in the full six-digit fraction, .000005. At zero it is left out, as
  // in the text above.
  u.timestamp.microsecond = 5;
  EXPECT_NE(encode_text_fallback(u).find(R"("timestamp": "2024-05-01 08:00:00.000005")"), std::string::npos);

  // Power is an integer field and stays 11000, while last_meter_raw keeps its .0. The number
  // format follows the field type, not the value.
  rq::OcppMeterValues m{"X1*", 1, 7, 11000, 1234.0, std::nullopt, ServiceProvider::internal};
  EXPECT_EQ(encode_text_fallback(m),
            R"({"infra_id": "X1*", "connector_id": 1, "transaction_id": 7, "power": 11000, "last_meter_raw": 1234.0, )"
            R"("last_meter_signed": null, "service_provider": 1})");

  EXPECT_EQ(encode_plain(rq::CpConnect{"CP1", "0123abcd"}), R"({"ocpp_id": "CP1", "session_id": "0123abcd"})");
  // An empty optional is written as null here too, so the key stays in the body.
  EXPECT_EQ(encode_plain(rq::CpOffline{}), R"({"session_id": null})");
  // Records inside a list are written with the same spacing, and each connector_id keeps its own
  // kind, the number 1 and the text "2".
  EXPECT_EQ(encode_nested(rq::CpSetMeterPubKey{{{std::int64_t{1}, "SN1", "key1"}, {std::string("2"), {}, "key2"}}}),
            R"({"pub_keys": [{"connector_id": 1, "meter_serial": "SN1", "sign_key": "key1"}, )"
            R"({"connector_id": "2", "meter_serial": null, "sign_key": "key2"}]})");
}

TEST(Encoding, RawTextEscapesNonAscii) {
  rq::OcppTransaction t{"1", "Zähler*", 1, dt(2024, 5, 1, 10, 0, 0), dt(2024, 5, 1, 11, 0, 0), {}, {}, 0, 1, {}, {},
                        "€", 1, {}, {}, {}};
  const auto raw = encode_raw_text(t);
  EXPECT_NE(raw.find(R"("infra_id": "Z\u00e4hler*")"), std::string::npos);
  EXPECT_NE(raw.find(R"("rfid": "\u20ac")"), std::string::npos);
  EXPECT_NE(raw.find(R"("meter_start": 0.0, "meter_stop": 1.0)"), std::string::npos);
}

// Unlike the JSON writers, to_tvalue keeps an enum as an enum and a date as a date. The text form
// therefore shows the enum's name with its number, and a datetime constructor whose last argument
// is the microsecond, 7.
TEST(HistoryForm, EnumsAndDateTimesKeepTheirKinds) {
  rq::OcppMeterValues m{"X1*", 1, 7, 11000, 1234.5, std::nullopt, ServiceProvider::internal};
  EXPECT_EQ(ocpp_cs::text_form(to_tvalue(m)),
            "{'infra_id': 'X1*', 'connector_id': 1, 'transaction_id': 7, 'power': 11000, 'last_meter_raw': 1234.5, "
            "'last_meter_signed': None, 'service_provider': <ServiceProvider.internal: 1>}");
  rq::UpdateConnectorStatus u{"Charging", std::string("2"), "NoError", ServiceProvider::hubject, dt(2024, 5, 1, 8, 0, 0, 7)};
  EXPECT_EQ(ocpp_cs::text_form(to_tvalue(u)),
            "{'status': 'Charging', 'connector_id': '2', 'error_code': 'NoError', "
            "'service_provider': <ServiceProvider.hubject: 3>, 'timestamp': datetime.datetime(2024, 5, 1, 8, 0, 0, 7)}");
}

TEST(Schema, RecordSchemaWithRequiredNullableRefsAndDescriptions) {
  SchemaRegistry reg;
  const auto s = json_schema<rq::RemoteStartExternalTransaction>(reg);
  EXPECT_EQ(s.at("title"), "RemoteStartExternalTransaction");
  // Only fields that must be present are listed. Optional ones such as emp_id are left out and
  // described as nullable instead.
  EXPECT_EQ(s.at("required"), (json::array{"connector_id", "service_provider", "external_id", "external_ref"}));
  const auto& p = s.at("properties").as_object();
  EXPECT_EQ(p.at("connector_id").at("type"), "integer");
  EXPECT_EQ(p.at("service_provider").at("$ref"), "#/components/schemas/ServiceProvider");
  EXPECT_EQ(p.at("external_id").at("description"), "RFID/UID/EvocID etc.");
  // Null is expressed as an alternative type and not by a "nullable" key. The length bound is not
  // part of the string alternative: it stands beside anyOf on the property itself.
  EXPECT_EQ(p.at("emp_id").at("anyOf"), (json::array{json::object{{"type", "string"}}, json::object{{"type", "null"}}}));
  EXPECT_FALSE(p.at("emp_id").as_object().contains("nullable"));
  EXPECT_EQ(p.at("emp_id").at("title"), "Emp Id");
  // Building the record's schema registers the enum as a side effect, so the $ref checked above
  // has a target in the same registry.
  EXPECT_EQ(reg.components().at("ServiceProvider"),
            (json::object{{"title", "ServiceProvider"}, {"type", "integer"}, {"enum", json::array{1, 2, 3, 4}}}));
}

TEST(Schema, SameNamesInBothGroupsGetDistinctComponents) {
  // One registry has to see both groups, since the Request and Response suffixes are what keep two
  // records of the same name apart.
  SchemaRegistry reg;
  reg.ref<rq::CpConnect>();
  reg.ref<rs::CpConnect>();
  reg.ref<rq::SetChargePowerLimit>();
  reg.ref<rs::SetChargePowerLimit>();
  reg.ref<rq::SetProfileChargePowerLimit>();
  reg.ref<rs::SetProfileChargePowerLimit>();
  reg.ref<rq::RemoteSetChargePowerLimit>();
  reg.ref<rs::RemoteSetChargePowerLimit>();
  reg.ref<rq::RemoteSetGroupChargePowerLimit>();
  const auto ref = reg.ref<rs::RemoteSetGroupChargePowerLimit>();
  EXPECT_EQ(ref.at("$ref"), "#/components/schemas/RemoteSetGroupChargePowerLimitResponse");
  // Ten records were asked for, but twelve names are expected: the last two belong to nested
  // records that are registered through the ones referring to them. Those have no namesake and
  // keep their plain names.
  for (const char* n : {"CpConnectRequest", "CpConnectResponse", "SetChargePowerLimitRequest", "SetChargePowerLimitResponse",
                        "SetProfileChargePowerLimitRequest", "SetProfileChargePowerLimitResponse",
                        "RemoteSetChargePowerLimitRequest", "RemoteSetChargePowerLimitResponse",
                        "RemoteSetGroupChargePowerLimitRequest", "RemoteSetGroupChargePowerLimitResponse",
                        "GroupChargePowerLimit", "EVSEPowerLimitResponse"})
    EXPECT_TRUE(reg.contains(n)) << n;
  const auto& resp = reg.components().at("SetChargePowerLimitResponse").as_object();
  EXPECT_EQ(resp.at("properties").at("current_L1").at("description"), "Phase L1 Unit [A]");
  // The three currents are required along with success, so the base record's required field is
  // merged into the derived record's list.
  EXPECT_EQ(resp.at("required"), (json::array{"success", "current_L1", "current_L2", "current_L3"}));
  const auto& group = reg.components().at("RemoteSetGroupChargePowerLimitResponse").as_object();
  // A map with free keys is described by the schema of its values, given under
  // additionalProperties as a reference.
  EXPECT_EQ(group.at("properties").at("evse_responses").at("additionalProperties").at("$ref"),
            "#/components/schemas/EVSEPowerLimitResponse");
}

}  // namespace json_mapping_test
