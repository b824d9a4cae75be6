// Schema checks, field naming and framing of the OCPP-J layer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ocpp/errors.hpp"
#include "ocpp/frames.hpp"
#include "ocpp/naming.hpp"
#include "ocpp/schema_registry.hpp"

namespace json = boost::json;
using ocpp::SchemaRegistry;

namespace {

// One payload judged against one schema of an action. The flag response selects the action's
// response schema; otherwise the request schema is used.
struct SchemaCase {
  const char* action;
  bool response;
  const char* payload;
  const char* code;  // "" when valid
};

// Adds nothing to the gtest base class; it exists to give the table below a test suite to attach
// to.
class SchemaCheck : public ::testing::TestWithParam<SchemaCase> {};

// Checks the wire form, with camelCase keys. check() yields something that tests false for a valid
// payload and otherwise carries an error code and a message.
TEST_P(SchemaCheck, WireSchema) {
  const auto& c = GetParam();
  const auto* s = SchemaRegistry::instance().find(c.action);
  // Stops here for an unknown action, because s is dereferenced in the next step.
  ASSERT_NE(s, nullptr) << c.action;
  auto v = SchemaRegistry::check(c.response ? *s->response_wire : *s->request_wire,
                                 json::parse(c.payload));
  // Tests the first character, since comparing the pointer with "" would compare addresses and not
  // text.
  if (*c.code == '\0') {
    EXPECT_FALSE(v) << c.payload << " -> " << v->message;
  } else {
    // Ends the test when no violation was found, as v is dereferenced on the next line.
    ASSERT_TRUE(v) << c.payload;
    EXPECT_EQ(v->code, c.code) << v->message;
  }
}

// The code tells the kind of violation: a missing required field is an occurrence fault, an
// unknown field a formation fault, a string in place of a number a type fault, and a value that is
// too long, outside its enumeration or off its step a property fault. The spelling "Occurence" is
// the one OCPP 1.6 puts on the wire and must stay. Timestamps pass in any form shown here, even
// 2023-02-29, a day that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Table, SchemaCheck,
    ::testing::Values(
        SchemaCase{"Heartbeat", false, "{}", ""},
        SchemaCase{"BootNotification", false,
                   R"({"chargePointVendor":"ABL","chargePointModel":"eM4"})", ""},
        SchemaCase{"BootNotification", false, R"({"chargePointModel":"eM4"})",
                   "OccurenceConstraintViolation"},
        SchemaCase{"BootNotification", false,
                   R"({"chargePointVendor":"ABL","chargePointModel":"eM4","color":"red"})",
                   "FormationViolation"},
        SchemaCase{"BootNotification", false,
                   R"({"chargePointVendor":"ABLABLABLABLABLABLABLABLABLABLABLABLABLABLABLABLABLABLABLABL","chargePointModel":"x"})",
                   "PropertyConstraintViolation"},
        SchemaCase{"StatusNotification", false,
                   R"({"connectorId":"1","errorCode":"NoError","status":"Available"})",
                   "TypeConstraintViolation"},
        SchemaCase{"StatusNotification", false,
                   R"({"connectorId":1,"errorCode":"NoError","status":"Sleeping"})",
                   "PropertyConstraintViolation"},
        SchemaCase{"StatusNotification", false,
                   R"({"connectorId":1,"errorCode":"NoError","status":"Available","timestamp":"2024-05-01T10:00:00.123Z"})",
                   ""},
        SchemaCase{"StatusNotification", false,
                   R"({"connectorId":1,"errorCode":"NoError","status":"Available","timestamp":"2024-05-01T10:00:00+02:00"})",
                   ""},
        SchemaCase{"StatusNotification", false,
                   R"({"connectorId":1,"errorCode":"NoError","status":"Available","timestamp":"2024-05-01 10:00:00"})",
                   ""},  // a charge point's timestamp is judged by its handler
        SchemaCase{"StatusNotification", false,
                   R"({"connectorId":1,"errorCode":"NoError","status":"Available","timestamp":"2023-02-29T10:00:00Z"})",
                   ""},
        // Nested: a sampled value without its required value, deep inside a list.
        SchemaCase{"MeterValues", false,
                   R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"unit":"Wh"}]}]})",
                   "OccurenceConstraintViolation"},
        // Limits are multiples of 0.1, judged on the decimal written.
        SchemaCase{"SetChargingProfile", false,
                   R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":100.3},{"startPeriod":60,"limit":16}]}}})",
                   ""},
        SchemaCase{"SetChargingProfile", false,
                   R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.35}]}}})",
                   "PropertyConstraintViolation"},
        // Security extension (schemas with local references).
        SchemaCase{"GetLog", false,
                   R"({"logType":"DiagnosticsLog","requestId":1,"log":{"remoteLocation":"ftp://x"}})", ""},
        SchemaCase{"GetLog", false,
                   R"({"logType":"AllLogs","requestId":1,"log":{"remoteLocation":"ftp://x"}})",
                   "PropertyConstraintViolation"},
        SchemaCase{"GetLog", false, R"({"logType":"SecurityLog","requestId":1,"log":{}})",
                   "OccurenceConstraintViolation"},
        SchemaCase{"Reset", true, R"({"status":"Accepted"})", ""},
        SchemaCase{"Reset", true, R"({"status":"Maybe"})", "PropertyConstraintViolation"}));

// Guards against an action whose schemas were not registered. Each name must have a request and a
// response schema, in wire form and in snake_case form.
TEST(SchemaRegistry, KnowsEveryActionOfBothDirections) {
  const auto& r = SchemaRegistry::instance();
  for (const char* a : {"Authorize", "BootNotification", "DataTransfer", "Heartbeat", "MeterValues",
                        "StartTransaction", "StopTransaction", "StatusNotification",
                        "SecurityEventNotification", "SignCertificate", "LogStatusNotification",
                        "SignedFirmwareStatusNotification", "DiagnosticsStatusNotification",
                        "FirmwareStatusNotification", "CancelReservation", "ChangeAvailability",
                        "ChangeConfiguration", "ClearCache", "ClearChargingProfile",
                        "GetCompositeSchedule", "GetConfiguration", "GetDiagnostics",
                        "GetLocalListVersion", "RemoteStartTransaction", "RemoteStopTransaction",
                        "ReserveNow", "Reset", "SendLocalList", "SetChargingProfile",
                        "TriggerMessage", "UnlockConnector", "UpdateFirmware", "CertificateSigned",
                        "DeleteCertificate", "ExtendedTriggerMessage", "GetInstalledCertificateIds",
                        "GetLog", "InstallCertificate", "SignedUpdateFirmware"}) {
    const auto* s = r.find(a);
    ASSERT_NE(s, nullptr) << a;
    EXPECT_TRUE(s->request_wire && s->response_wire && s->request_snake && s->response_snake) << a;
  }
  EXPECT_EQ(r.find("Foo"), nullptr);
  // Lookup goes by the action's name, so the name of its response message finds nothing.
  EXPECT_EQ(r.find("HeartbeatResponse"), nullptr);
}

// The snake_case schemas are for payloads inside the program. They must not accept the wire
// spelling, or a payload that was never converted would go unnoticed.
TEST(SchemaRegistry, SnakeSchemaChecksSnakeKeysOnly) {
  const auto* s = SchemaRegistry::instance().find("ChangeConfiguration");
  // Single-word keys such as key and value look the same in both forms, so this payload would suit
  // either schema.
  EXPECT_TRUE(SchemaRegistry::is_valid(*s->request_snake, json::parse(R"({"key":"K","value":"1"})")));
  const auto* b = SchemaRegistry::instance().find("BootNotification");
  EXPECT_TRUE(SchemaRegistry::is_valid(*b->response_snake,
      json::parse(R"({"current_time":"2024-05-01T10:00:00Z","interval":300,"status":"Accepted"})")));
  // Differs from the payload above in one key: currentTime is not taken as current_time.
  EXPECT_FALSE(SchemaRegistry::is_valid(*b->response_snake,
      json::parse(R"({"currentTime":"2024-05-01T10:00:00Z","interval":300,"status":"Accepted"})")));
}

TEST(DateTime, Rfc3339Forms) {
  // Accepted are lower-case t and z, a leap second written as 60, a fraction of nine digits, a
  // negative offset and 29 February in a leap year.
  for (const char* ok : {"2024-05-01T10:00:00Z", "2024-05-01t10:00:00z", "2024-02-29T23:59:60.5Z",
                         "2024-05-01T10:00:00.123456789-05:30"})
    EXPECT_TRUE(ocpp::is_rfc3339_date_time(ok)) << ok;
  // Refused are a missing offset, a date alone, month 13, 31 April, hour 24, a point without
  // digits, an offset without its colon, text after the end and the empty string.
  for (const char* bad : {"2024-05-01T10:00:00", "2024-05-01", "2024-13-01T10:00:00Z",
                          "2024-04-31T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z",
                          "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00Zjunk", ""})
    EXPECT_FALSE(ocpp::is_rfc3339_date_time(bad)) << bad;
}

// Neither 16.3 nor 0.1 has an exact binary form, so a plain floating-point remainder need not be
// zero. The check must judge the decimals as people write them: 16.3 is 163 steps of 0.1, while
// 16.35 lies between two steps.
TEST(MultipleOf, DecimalsAsWritten) {
  EXPECT_TRUE(ocpp::is_multiple_of(16.3, 0.1));
  EXPECT_TRUE(ocpp::is_multiple_of(11000.1, 0.1));
  // Zero is a multiple of any step, while 0.05 below is smaller than one step and is not.
  EXPECT_TRUE(ocpp::is_multiple_of(0.0, 0.1));
  EXPECT_FALSE(ocpp::is_multiple_of(16.35, 0.1));
  EXPECT_FALSE(ocpp::is_multiple_of(0.05, 0.1));
}

TEST(Naming, NamesBothWays) {
  // A capital becomes an underscore and its small letter, and the way back reverses this:
  // connectorId, connector_id, connectorId. Names without a capital, such as iccid, stay as they
  // are in both directions.
  const std::pair<const char*, const char*> cases[] = {
      {"connectorId", "connector_id"},
      {"chargeBoxSerialNumber", "charge_box_serial_number"},
      {"csChargingProfiles", "cs_charging_profiles"},
      {"idTagInfo", "id_tag_info"},
      {"iccid", "iccid"},
      {"status", "status"},
  };
  for (const auto& [camel, snake] : cases) {
    EXPECT_EQ(ocpp::camel_to_snake(camel), snake);
    EXPECT_EQ(ocpp::snake_to_camel(snake), camel);
  }
}

// Converts real messages to snake_case and back by two routes, through a document and straight to
// text, and expects the original each time.
TEST(Naming, NestedRoundTripKeepsOrderAndValues) {
  // The first message nests lists in objects in lists, and has values such as
  // Energy.Active.Import.Register that look like names but must not be converted. The second
  // brings decimals.
  const char* wire[] = {
      R"({"connectorId":2,"transactionId":7,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"1234.5","measurand":"Energy.Active.Import.Register","unit":"Wh"},{"value":"16","measurand":"Current.Import","phase":"L1","unit":"A"}]}]})",
      R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":5,"stackLevel":1,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.0,"numberPhases":3}],"minChargingRate":6.1}}})",
  };
  for (const char* w : wire) {
    auto camel = json::parse(w).as_object();
    auto snake = ocpp::to_snake_case(camel);
    EXPECT_EQ(ocpp::to_camel_case(snake), camel);
    std::string written;
    // Writes camelCase text directly from the snake_case document, without building a converted
    // copy first. The text is parsed again so that the comparison does not depend on number
    // formatting.
    ocpp::append_camel_json(written, snake);
    EXPECT_EQ(json::parse(written), camel);
  }
  auto snake = ocpp::to_snake_case(json::parse(wire[0]).as_object());
  // Boost.JSON compares objects without regard to key order, so the round trip above cannot show
  // that the order was kept. The keys are therefore listed and compared as a sequence.
  std::vector<std::string> keys;
  for (const auto& kv : snake) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connector_id", "transaction_id", "meter_value"}));
  // Goes down to the second sampled value, to show that keys and values two lists deep survived.
  const auto& sv = snake.at("meter_value").as_array()[0].as_object().at("sampled_value").as_array()[1];
  EXPECT_EQ(sv.as_object().at("phase"), "L1");
  EXPECT_EQ(sv.as_object().at("measurand"), "Current.Import");
}

TEST(Frames, WritesCamelCaseAndDecimalsWithFraction) {
  // Holds an integer and two doubles. The integer must be written as 1 and the double 1234.0 with
  // its fraction, where Boost.JSON's own serializer would use an exponent.
  json::object payload{{"connector_id", 1},
                       {"cs_charging_profiles", json::object{{"limit", 1234.0}, {"min_charging_rate", 6.5}}}};
  // Keys are converted at every depth of this payload, while the message id and the action are
  // written unchanged.
  EXPECT_EQ(ocpp::write_call("u1", "SetChargingProfile", payload),
            R"([2,"u1","SetChargingProfile",{"connectorId":1,"csChargingProfiles":{"limit":1234.0,"minChargingRate":6.5}}])");
  EXPECT_EQ(ocpp::write_call_result("u2", json::object{{"current_time", "2024-05-01T10:00:00Z"}}),
            R"([3,"u2",{"currentTime":"2024-05-01T10:00:00Z"}])");
  // Error details are the exception to the renaming: a_b stays a_b. Quotes in the description are
  // escaped.
  EXPECT_EQ(ocpp::write_call_error("u3", "NotImplemented", "No \"handler\"", json::object{{"a_b", 1}}),
            R"([4,"u3","NotImplemented","No \"handler\"",{"a_b":1}])");
}

struct BrokenCase {
  const char* text;
  // What could be learned of the message type: 0 when the text is not recognised as a message, -1
  // for a type number that does not exist.
  int type;
  // Empty when the message has no readable id.
  const char* id;
  const char* code;
};

TEST(Frames, BrokenMessages) {
  // Type and id are recovered even from text that is cut off: [2,"a1","Heartbeat",{ still yields
  // type 2 and id a1, so the sender can be told. An id that is a number counts as unreadable. A
  // call without its payload and an unknown type are protocol errors; the other faults here are
  // formation errors.
  const BrokenCase cases[] = {
      {"not json", 0, "", "FormationViolation"},
      {R"([2,"a1","Heartbeat",{)", 2, "a1", "FormationViolation"},
      {R"( [ 2 , "a1" , "Heartbeat" )", 2, "a1", "FormationViolation"},
      {R"({"a":1})", 0, "", "FormationViolation"},
      {R"([2,"a2","Heartbeat"])", 2, "a2", "ProtocolError"},
      {R"([2,"a3",5,{}])", 2, "a3", "FormationViolation"},
      {R"([2,"a4","Heartbeat",[]])", 2, "a4", "FormationViolation"},
      {R"([2,"a5","Heartbeat",{},1])", 2, "a5", "FormationViolation"},
      {R"([2,7,"Heartbeat",{}])", 2, "", "FormationViolation"},
      {R"([3,"r1"])", 3, "r1", "FormationViolation"},
      {R"([4,"e1","GenericError","x"])", 4, "e1", "FormationViolation"},
      {R"([9,"x",{}])", -1, "", "ProtocolError"},
  };
  for (const auto& c : cases) {
    json::value doc;
    auto r = ocpp::read_frame(c.text, doc);
    // Gives null when the frame was read successfully, which the assertion then reports as a
    // failure.
    auto* e = std::get_if<ocpp::FrameError>(&r);
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->type, c.type) << c.text;
    EXPECT_EQ(e->id, c.id) << c.text;
    EXPECT_EQ(e->code, c.code) << c.text;
    // An error can be returned only for a call whose id is known. Results and errors are never
    // answered, and without an id the sender could not match the reply.
    EXPECT_EQ(e->answerable(), c.type == 2 && *c.id != '\0') << c.text;
  }
}

TEST(Frames, ReadsTheThreeKinds) {
  json::value doc;
  auto r = ocpp::read_frame(R"([2,"c1","Heartbeat",{}])", doc);
  // std::get throws if the reading produced an error instead, which ends the test as failed.
  auto& f = std::get<ocpp::Frame>(r);
  EXPECT_EQ(f.type, ocpp::MessageType::kCall);
  EXPECT_EQ(f.id, "c1");
  EXPECT_EQ(f.action, "Heartbeat");
  EXPECT_TRUE(f.payload->is_object());
  // Reads into the same doc as before. The payload of the first frame is reached through a
  // pointer, so f is not used after this call.
  auto r2 = ocpp::read_frame(R"([4,"c2","GenericError","bad",{"x":1}])", doc);
  auto& g = std::get<ocpp::Frame>(r2);
  EXPECT_EQ(g.error_code, "GenericError");
  EXPECT_EQ(g.error_description, "bad");
  EXPECT_EQ(g.error_details->as_object().at("x"), 1);
}

// The one-pass reading gives what read_frame and to_snake_case give together, or leaves the
// message to read_frame: broken text and frames, CALLERRORs (their details keep their keys), and
// keys whose snake_case form could stand for two wire keys.
TEST(Frames, SnakeReadingMatchesTheTwoStepsOrDeclines) {
  struct Case {
    const char* text;
    // Whether the one-pass reading handles the message or leaves it to the other.
    bool taken;
  };
  // In c3, connector_id and connectorId would both become connector_id and one would be lost.
  // ConnectorId in c4 and deep_key in c5 could not be told from another wire spelling afterwards.
  // Unknown but clear keys are no obstacle: unknownKey in r1 is converted, and its value "xY"
  // stays as it is. Spaces around the message are allowed, other text after it is not.
  const Case cases[] = {
      {R"([2,"c1","MeterValues",{"connectorId":1,"meterValue":[{"sampledValue":[{"value":"1","unit":"Wh"}]}]}])", true},
      {R"([3,"r1",{"configurationKey":[{"key":"AuthorizeRemoteTxRequests","readonly":false}],"unknownKey":["xY"]}])", true},
      {R"( [2, "c2", "Heartbeat", {}] )", true},
      {R"([2,"c3","StatusNotification",{"connector_id":1,"connectorId":2}])", false},
      {R"([2,"c4","StatusNotification",{"ConnectorId":1,"connectorId":2}])", false},
      {R"([2,"c5","StatusNotification",{"info":{"deep_key":1}}])", false},
      {R"([4,"e1","GenericError","bad",{"someDetail":1}])", false},
      {R"([2,"c6","Heartbeat",{})", false},
      {R"([2,"c7","Heartbeat",{}] x)", false},
      {R"([2,"c8","Heartbeat"])", false},
      {R"({"connectorId":1})", false},
  };
  for (const auto& c : cases) {
    // Two documents, because both readings must be intact at the same time for the comparison.
    json::value snake_doc, wire_doc;
    const auto fast = ocpp::read_frame_snake(c.text, snake_doc);
    ASSERT_EQ(fast.has_value(), c.taken) << c.text;
    // A declined message has no result to compare; that it was declined is already checked.
    if (!fast) continue;
    const auto slow = ocpp::read_frame(c.text, wire_doc);
    const auto& f = std::get<ocpp::Frame>(slow);
    EXPECT_EQ(fast->type, f.type) << c.text;
    EXPECT_EQ(fast->id, f.id) << c.text;
    EXPECT_EQ(fast->action, f.action) << c.text;
    // The slow way converts the wire payload after parsing. get_object() does not check the type,
    // which holds here because the messages that get this far have an object as payload.
    EXPECT_EQ(*fast->payload, json::value(ocpp::to_snake_case(f.payload->get_object()))) << c.text;
  }
}

// Requests are judged in their snake_case reading exactly as on the wire: no timestamp format
// check (that is for what the system writes).
TEST(SchemaRegistry, ReceivedFormJudgesLikeTheWire) {
  const auto* s = ocpp::SchemaRegistry::instance().find("StatusNotification");
  ASSERT_NE(s, nullptr);
  // Complete and correct but for the timestamp, so the two checks that follow can differ over its
  // format alone.
  const auto odd_time = json::parse(R"({"connector_id":1,"error_code":"NoError","status":"Available","timestamp":"yesterday"})");
  // A received request passes, which leaves the timestamp to the handler; the schema for what the
  // system writes refuses the same payload.
  EXPECT_TRUE(ocpp::SchemaRegistry::is_valid(*s->request_received, odd_time));
  EXPECT_FALSE(ocpp::SchemaRegistry::is_valid(*s->request_snake, odd_time));
  // Leaving out the format check does not loosen the rest: required fields are still demanded, and
  // keys in wire spelling are still refused.
  EXPECT_FALSE(ocpp::SchemaRegistry::is_valid(*s->request_received, json::parse(R"({"connector_id":1})")));
  EXPECT_FALSE(ocpp::SchemaRegistry::is_valid(*s->request_received,
                                              json::parse(R"({"connectorId":1,"errorCode":"NoError","status":"Available"})")));
}

}  // namespace
