/*
 * Drives the service's HTTP commands end to end: a test client connects over WebSocket as a charge
 * point, a command is posted, and the test compares the call that arrives there and the HTTP
 * answer that comes back. The table of cases carries each command through these steps, with
 * snake_case names on the HTTP side and OCPP names towards the charge point. The remaining tests
 * cover refused and failed commands, status lookups answered from the service's own state, and the
 * published API description. Each test starts its own service, and a charge point has to be
 * connected before a command for it can succeed.
 */
#include <gtest/gtest.h>

#include "api_helpers.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "support/state_access.hpp"
#include "ocpp_cs/registry.hpp"

using namespace testing_support;
using namespace api_test;

namespace {

// Compared word for word with the message of the HTTP answer, so a change of the service's wording
// has to be made here as well.
constexpr const char* kOffline = "The infrastructure you tried to reach is offline (=not connected to the CS)";

// The fields follow the path of one command: HTTP path and body, the call's action and payload,
// then the charge point's reply and the HTTP answer. The rows fill them by position, so a field
// put in between shifts every row.
struct CommandCase {
  std::string path;
  std::string body;          // snake_case request, empty: no body
  std::string action;
  std::string wire;          // the CALL payload the charge point receives
  std::string reply;         // the charge point's confirmation (OCPP names)
  std::string answer;        // the HTTP answer (snake_case)
};

// Replies such as Rejected, Occupied or VersionMismatch stand beside Accepted, and all rows are
// held to HTTP status 200: a charge point that declines has still answered, and its status is
// passed on in the body.
const std::vector<CommandCase> kCases = {
    {"cancel_reservation", R"({"reservation_id":5})", "CancelReservation", R"({"reservationId":5})",
     R"({"status":"Accepted"})", R"({"status":"Accepted"})"},
    {"change_availability", R"({"connector_id":1,"type":"Inoperative"})", "ChangeAvailability",
     R"({"connectorId":1,"type":"Inoperative"})", R"({"status":"Scheduled"})", R"({"status":"Scheduled"})"},
    {"change_configuration", R"({"key":"K","value":"V"})", "ChangeConfiguration", R"({"key":"K","value":"V"})",
     R"({"status":"RebootRequired"})", R"({"status":"RebootRequired"})"},
    {"clear_cache", "", "ClearCache", "{}", R"({"status":"Accepted"})", R"({"status":"Accepted"})"},
    {"clear_charging_profile", R"({"id":3})", "ClearChargingProfile", R"({"id":3})", R"({"status":"Unknown"})",
     R"({"status":"Unknown"})"},
    {"data_transfer", R"({"vendor_id":"ABL","message_id":"X","data":"d"})", "DataTransfer",
     R"({"vendorId":"ABL","messageId":"X","data":"d"})", R"({"status":"Accepted","data":"r"})",
     R"({"status":"Accepted","data":"r"})"},
    {"get_composite_schedule", R"({"connector_id":1,"duration":60})", "GetCompositeSchedule",
     R"({"connectorId":1,"duration":60})", R"({"status":"Rejected"})", R"({"status":"Rejected"})"},
    {"get_configuration", R"({"key":["A"]})", "GetConfiguration", R"({"key":["A"]})",
     R"({"configurationKey":[{"key":"A","readonly":true,"value":"1"}]})",
     R"({"configuration_key":[{"key":"A","readonly":true,"value":"1"}]})"},
    {"get_diagnostics", R"({"location":"ftp://x/"})", "GetDiagnostics", R"({"location":"ftp://x/"})",
     R"({"fileName":"f.log"})", R"({"file_name":"f.log"})"},
    {"get_local_list_version", "", "GetLocalListVersion", "{}", R"({"listVersion":3})", R"({"list_version":3})"},
    {"install_certificate", R"({"certificate_type":"CentralSystemRootCertificate","certificate":"PEM"})",
     "InstallCertificate", R"({"certificateType":"CentralSystemRootCertificate","certificate":"PEM"})",
     R"({"status":"Accepted"})", R"({"status":"Accepted"})"},
    {"remote_start_transaction", R"({"id_tag":"T1","connector_id":1})", "RemoteStartTransaction",
     R"({"idTag":"T1","connectorId":1})", R"({"status":"Accepted"})", R"({"status":"Accepted"})"},
    {"remote_stop_transaction", R"({"transaction_id":7})", "RemoteStopTransaction", R"({"transactionId":7})",
     R"({"status":"Rejected"})", R"({"status":"Rejected"})"},
    {"reserve_now", R"({"connector_id":1,"expiry_date":"2024-05-01T10:00:00Z","id_tag":"T","reservation_id":1})",
     "ReserveNow", R"({"connectorId":1,"expiryDate":"2024-05-01T10:00:00Z","idTag":"T","reservationId":1})",
     R"({"status":"Occupied"})", R"({"status":"Occupied"})"},
    {"reset", R"({"type":"Soft"})", "Reset", R"({"type":"Soft"})", R"({"status":"Accepted"})",
     R"({"status":"Accepted"})"},
    {"send_local_list", R"({"list_version":1,"update_type":"Full"})", "SendLocalList",
     R"({"listVersion":1,"updateType":"Full"})", R"({"status":"VersionMismatch"})",
     R"({"status":"VersionMismatch"})"},
    {"set_charging_profile",
     R"({"connector_id":1,"cs_charging_profiles":{"charging_profile_id":9,"stack_level":0,"charging_profile_purpose":"TxProfile","charging_profile_kind":"Relative","charging_schedule":{"charging_rate_unit":"W","charging_schedule_period":[{"start_period":0,"limit":11000.0}]}}})",
     "SetChargingProfile",
     R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":9,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative","chargingSchedule":{"chargingRateUnit":"W","chargingSchedulePeriod":[{"startPeriod":0,"limit":11000.0}]}}})",
     R"({"status":"Accepted"})", R"({"status":"Accepted"})"},
    {"trigger_message", R"({"requested_message":"Heartbeat"})", "TriggerMessage",
     R"({"requestedMessage":"Heartbeat"})", R"({"status":"NotImplemented"})", R"({"status":"NotImplemented"})"},
    {"unlock_connector", R"({"connector_id":1})", "UnlockConnector", R"({"connectorId":1})",
     R"({"status":"Unlocked"})", R"({"status":"Unlocked"})"},
    {"update_firmware", R"({"location":"http://x/fw","retrieve_date":"2024-05-01T10:00:00Z"})", "UpdateFirmware",
     R"({"location":"http://x/fw","retrieveDate":"2024-05-01T10:00:00Z"})", "{}", "{}"},
    {"signed_update_firmware",
     R"({"request_id":1,"firmware":{"location":"http://x/fw","retrieve_date_time":"2024-05-01T10:00:00Z","signing_certificate":"c","signature":"s"}})",
     "SignedUpdateFirmware",
     R"({"requestId":1,"firmware":{"location":"http://x/fw","retrieveDateTime":"2024-05-01T10:00:00Z","signingCertificate":"c","signature":"s"}})",
     R"({"status":"Accepted"})", R"({"status":"Accepted"})"},
};

}  // namespace

TEST(ApiCommands, EachCommandReachesTheChargePointAndAnswersItsResult) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  // Declared before the service, so it exists when the service starts and is destroyed only after
  // it; lines written while starting or stopping still have somewhere to go.
  LogLines log;
  ServiceRunner svc;
  WsClient c;
  // The charge point connects as CP1 but is addressed as CP1*, with the star, in the commands and
  // in the log lines below.
  connect_and_boot(svc, c, "CP1");
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.path);
    // Only the action of this row gets the prepared reply. If the service sent another call
    // instead, it would receive an empty one and the comparisons below would fail.
    const Responder respond = [&](const std::string& action, const json::object&) {
      return action == k.action ? Reply{json::parse(k.reply).as_object()} : Reply{};
    };
    // The client's list keeps growing from row to row, so only the difference shows what this
    // command has sent.
    const auto calls_before = c.server_calls.size();
    auto a = post(svc, c, "/" + k.path + "/CP1*", k.body, respond, 1);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), json::parse(k.answer));
    // Exactly one call per command, neither none nor a repeated one. The check is fatal because
    // the next lines read the last element as this row's call.
    ASSERT_EQ(c.server_calls.size(), calls_before + 1);
    // A CALL is the array [2, id, action, payload], so index 2 is the action and index 3 the
    // payload. The id is left alone.
    EXPECT_EQ(c.server_calls.back()[2].as_string(), k.action);
    // Both sides are compared as JSON values, so the order of the keys does not matter here.
    EXPECT_EQ(c.server_calls.back()[3], json::parse(k.wire));
  }
  // The commands do not all log alike: Reset names the charge point, GetConfiguration logs a list
  // of charge points, and GetDiagnostics must leave no such line although it was run above.
  EXPECT_TRUE(log.contains("Reset at: CP1*"));
  EXPECT_TRUE(log.contains("Get Local List Version at: CP1*"));
  EXPECT_TRUE(log.contains("@GET_CONFIGURATION - CHARGEPOINTS: {'CP1*': "));
  EXPECT_FALSE(log.contains("Get Diagnostics at:"));
}

TEST(ApiCommands, ErrorsNotConnectedAndBadBodies) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  LogLines log;
  ServiceRunner svc;
  WsClient c;
  connect_and_boot(svc, c, "CP1");

  // The charge point's NotImplemented comes back as the error mapping, status 200.
  const Responder not_implemented = [](const std::string&, const json::object&) {
    // An error reply has an empty payload followed by the code, the description and the details.
    return Reply{{}, "NotImplemented", "no reset here", {{"why", "old firmware"}}};
  };
  auto a = post(svc, c, "/reset/CP1*", R"({"type":"Hard"})", not_implemented, 1);
  EXPECT_EQ(a.status, 200);
  // The answer carries the description and details but not the error code, so a client tells this
  // case from a normal result by the keys and not by the HTTP status.
  EXPECT_EQ(a.json(), json::parse(R"({"description":"no reset here","details":{"why":"old firmware"}})"));
  EXPECT_TRUE(log.contains("Exception in reset: "));

  // InternalError is not the charge point's word on the command: the generic failure.
  const Responder internal = [](const std::string&, const json::object&) {
    return Reply{{}, "InternalError", "boom", {}};
  };
  // The call has the same shape as the one before and only the code differs, yet the status is 500
  // instead of 200.
  EXPECT_EQ(post(svc, c, "/reset/CP1*", R"({"type":"Hard"})", internal, 1).status, 500);

  auto offline = post(svc, c, "/reset/NOPE*", R"({"type":"Hard"})");
  EXPECT_EQ(offline.status, 400);
  // The whole body is compared: the HTTP status is 400, while the 300 is a code inside the JSON.
  EXPECT_EQ(offline.json(), json::value(json::object{{"success", false}, {"message", kOffline}, {"code", 300}}));
  EXPECT_TRUE(log.contains("Could not find connected CP with ID: NOPE*"));
  // The command is logged even though the charge point was not found, so this line does not show
  // that anything was sent.
  EXPECT_TRUE(log.contains("Reset at: NOPE*"));
  // A command that takes no body meets the same offline check.
  EXPECT_EQ(post(svc, c, "/clear_cache/NOPE*").status, 400);

  // Taken before the bad bodies and compared after them, to show that not one of them got as far
  // as the charge point.
  const auto calls_before = c.server_calls.size();
  // In turn: a value outside the enumeration, a missing required field, a wrong type, an array in
  // place of the object, and text that is not JSON. All are answered with 422 and a detail field.
  for (const char* bad : {R"({"type":"Hard2"})", R"({})", R"({"type":1})", "[]", "not json"}) {
    SCOPED_TRACE(bad);
    auto r = post(svc, c, "/reset/CP1*", bad);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_TRUE(r.json().as_object().contains("detail"));
  }
  // Leaving the body out is an error here, whereas clear_cache takes none.
  EXPECT_EQ(post(svc, c, "/change_availability/CP1*").status, 422);  // no body at all
  EXPECT_EQ(c.server_calls.size(), calls_before);
}

TEST(ApiCommands, EvseStatusFirmwareAndOnlineLists) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  LogLines log;
  ServiceRunner svc;
  WsClient a_cp, b_cp;
  connect_and_boot(svc, a_cp, "A");
  // B is connected but never boots, which the firmware and online checks below rely on.
  ASSERT_TRUE(b_cp.connect(svc.ws_port(), "/ocpp/B"));  // no BootNotification
  serve_connection_setup(b_cp);
  // The status is put straight into the charge point's state, inside on_loop, instead of arriving
  // as a notification. Only connector 2 is set, so connector 3 serves as the unknown one.
  svc.on_loop([&] { ocpp_cs::testing::state_of(*svc.registry().find("A*")).status.set(2, "Available"); });

  // The id is read in two parts: A* is the charge point and 2 its connector.
  auto st = post(svc, a_cp, "/get_evse_status/A*2");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.json(), json::parse(R"({"success":true,"message":null,"code":null,"status":"Available"})"));
  // This has to stand before the request for connector 3, which does write the line. A successful
  // lookup leaves none.
  EXPECT_FALSE(log.contains("Get Evse Status at: A*"));
  auto none = post(svc, a_cp, "/get_evse_status/A*3");
  // A connected charge point without a status for that connector is not an error: the answer is
  // 200 with success false. An unknown charge point gives 400 and code 300 instead.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json(), json::parse(R"({"success":false,"message":null,"code":null,"status":null})"));
  EXPECT_TRUE(log.contains("Get Evse Status at: A*"));
  auto off = post(svc, a_cp, "/get_evse_status/Z*1");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json().at("code"), 300);
  // The offline answer keeps the status key, so its shape is that of the other answers of this
  // command.
  EXPECT_TRUE(off.json().as_object().contains("status"));
  // The connector part must be a whole number: the generic failure, nothing sent.
  auto bad = post(svc, a_cp, "/get_evse_status/A*x");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.json().at("message").as_string().starts_with("Internal Server Error: "));

  EXPECT_EQ(post(svc, a_cp, "/get_firmware_version/A*").json(), json::parse(R"({"firmware-version":"1.2.3"})"));
  // Without a BootNotification there is no version to report. That gives null and not the offline
  // error, which is kept for a charge point that is not connected, such as Z*.
  EXPECT_EQ(post(svc, a_cp, "/get_firmware_version/B*").json(), json::parse(R"({"firmware-version":null})"));
  EXPECT_EQ(post(svc, a_cp, "/get_firmware_version/Z*").status, 400);
  EXPECT_TRUE(log.contains("Get Firmware Version at: B*"));

  EXPECT_EQ(post(svc, a_cp, "/is_online").json(), json::parse(R"({"success":true,"message":null,"code":null})"));
  // Being connected is enough to count as online; B has not booted.
  EXPECT_EQ(post(svc, a_cp, "/is_evse_online/B*").json().at("success"), true);
  auto unknown = post(svc, a_cp, "/is_evse_online/Z*");
  // Asking whether an unknown charge point is online is a proper question with the answer no, so
  // the status is 200 here, where get_firmware_version for the same id gives 400.
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json().at("success"), false);
  auto all = post(svc, a_cp, "/is_evse_online_all");
  // The message is a string that itself holds a JSON list, hence the escaped quotes. A client has
  // to parse it a second time, and the space after the comma is part of the expected text.
  EXPECT_EQ(all.json(), json::parse(R"({"success":true,"message":"[\"A*\", \"B*\"]","code":null})"));
}

TEST(ApiCommands, EmptyRegistryListsNothing) {
  ServiceRunner svc;
  auto all = http_request(svc.http_port(), "POST", "/is_evse_online_all");
  // With no charge point connected the message is the text "[]", not null and not a missing field.
  EXPECT_EQ(all.json().at("message"), "[]");
}

TEST(ApiCommands, DescriptionCoversTheGroupsBodiesAndAnswers) {
  ServiceRunner svc;
  // auto makes doc an object of its own. paths and schemas are references into it, so it has to
  // outlive them.
  auto doc = http_request(svc.http_port(), "GET", "/openapi.json").json().as_object();
  const auto& paths = doc.at("paths").as_object();
  const auto& schemas = doc.at("components").at("schemas").as_object();
  for (const char* p : {"/reset/{infra_id}", "/clear_cache/{infra_id}", "/signed_update_firmware/{infra_id}",
                        "/get_evse_status/{evse_id}", "/get_firmware_version/{infra_id}", "/is_online",
                        "/is_evse_online/{infra_id}", "/is_evse_online_all"}) {
    SCOPED_TRACE(p);
    // Asserted first because at would throw on a missing path and the failure would not say which
    // one was absent so plainly.
    ASSERT_TRUE(paths.contains(p));
    EXPECT_EQ(paths.at(p).at("post").at("tags").at(0), "Central System");
  }
  for (const char* p : {"/get_connected_infra", "/get_evse_values/{evse_id}", "/set_profile_charge_power_limit/{evse_id}"})
    EXPECT_EQ(paths.at(p).at("post").at("tags").at(0), "HEMS") << p;
  EXPECT_EQ(paths.at("/set_charge_power_limit/{evse_id}").at("post").at("tags").at(0), "ABL LAMA");

  const auto& reset = paths.at("/reset/{infra_id}").at("post");
  EXPECT_EQ(reset.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
            "#/components/schemas/ResetRequest");
  // A command without a body must not announce one; its row in the table above has an empty body
  // as well.
  EXPECT_FALSE(paths.at("/clear_cache/{infra_id}").at("post").as_object().contains("requestBody"));
  // Bodies in snake_case, definitions of the newer schemas as components of their own.
  EXPECT_TRUE(schemas.at("SetChargingProfileRequest").at("properties").as_object().contains("cs_charging_profiles"));
  // The nested type is named after the request it belongs to, joined by an underscore, so
  // definitions of the same name in two schemas do not collide.
  EXPECT_EQ(schemas.at("SignedUpdateFirmwareRequest").at("properties").at("firmware").at("$ref"),
            "#/components/schemas/SignedUpdateFirmwareRequest_FirmwareType");
  // The renaming to snake_case reaches into these nested definitions too: retrieveDateTime on the
  // wire is retrieve_date_time here.
  EXPECT_TRUE(schemas.at("SignedUpdateFirmwareRequest_FirmwareType").at("properties").as_object().contains(
      "retrieve_date_time"));
  EXPECT_EQ(schemas.at("SetChargePowerLimitRequest").at("properties").at("data").at("description"),
            "Data for Data Transfer (e.g. logicalid=...;value=10)");
  // The key keeps its capital letter: current_L1, not current_l1.
  EXPECT_EQ(schemas.at("SetChargePowerLimitResponse").at("properties").at("current_L1").at("description"),
            "Phase L1 Unit [A]");
  EXPECT_TRUE(schemas.contains("GetEvseValues"));
}
