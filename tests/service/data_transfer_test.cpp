// Vendor data and the firmware, diagnostics, log and security reports of a charge point, over a
// real WebSocket connection, with the history records caught at the MQTT client.
#include <gtest/gtest.h>

#include <mutex>

#include "model/json_mapping.hpp"
#include "mqtt/proxy.hpp"
#include "ocpp_cs/cp/chargepoint.hpp"
#include "base/errors.hpp"
#include "support/fake_backend.hpp"
#include "support/service_fixture.hpp"

using namespace testing_support;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Keeps the history records instead of sending them to a broker.
struct Records {
  // Guards items: publish_history_data appends while the service handles a call, and the test body
  // reads through last and count.
  std::mutex m;
  std::vector<json::object> items;
  // Walks from the newest record back, so a test that sends one action several times gets the
  // record of its latest call. The result is a copy and stays valid after the lock is released;
  // nullopt means no record of that action.
  std::optional<json::object> last(const std::string& action) {
    std::lock_guard lock(m);
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (it->at("tags").at("action") == action.c_str()) return *it;
    return std::nullopt;
  }
  std::size_t count(const std::string& action) {
    std::lock_guard lock(m);
    std::size_t n = 0;
    // The comparison is evaluated before the addition and adds 1 or 0. A record without
    // tags.action makes at() throw instead of being skipped.
    for (const auto& r : items) n += r.at("tags").at("action") == action.c_str();
    return n;
  }
};

// Takes the place of the broker client. publish_history_data is the one method that keeps
// anything; the other publishing calls finish at once and drop their arguments.
class RecordingMqtt : public mqtt::MqttClient {
 public:
  // The records are shared with the fixture, so they outlive this client when TearDown replaces
  // it.
  explicit RecordingMqtt(std::shared_ptr<Records> r) : records_(std::move(r)) {}
  // Runs the body directly, without a broker, and finishes when the body does.
  asio::awaitable<void> connect(std::function<asio::awaitable<void>()> body) override { co_await body(); }
  asio::awaitable<void> reconnect() override { co_return; }
  asio::awaitable<void> publish(std::string, std::string, int, bool) override { co_return; }
  asio::awaitable<void> publish_history_data(std::optional<std::string>, std::string payload, int, bool) override {
    std::lock_guard lock(records_->m);
    // The payload is parsed on arrival, so one that is not a JSON object throws here. The first
    // argument is dropped; the tests read the charge point's id from the record's tags.
    records_->items.push_back(json::parse(payload).as_object());
    co_return;
  }
  asio::awaitable<void> publish_charge_data(std::optional<std::string>, std::string, int, bool) override { co_return; }
  asio::awaitable<void> subscribe(std::string) override { co_return; }

 private:
  std::shared_ptr<Records> records_;
};

class ChargePointReports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client is swapped on the service's loop and before the charge point connects, so records
    // are caught from the first message on.
    svc.on_loop([this] {
      svc.service().sessions()->mqtt->use_client(std::make_unique<RecordingMqtt>(records));
      return 0;
    });
    ASSERT_TRUE(cp.connect(svc.ws_port(), "/ocpp/CP1"));
  }
  // Takes the recording client out again while the service is still running; the members are
  // destroyed after this.
  void TearDown() override {
    svc.on_loop([this] {
      svc.service().sessions()->mqtt->use_client(nullptr);
      return 0;
    });
  }

  // Declared before svc because the settings callback below reads its port. Members are destroyed
  // in reverse order, so the backend also outlives the service that sends requests to it.
  FakeBackend backend;
  std::shared_ptr<Records> records = std::make_shared<Records>();
  ServiceRunner svc{[this](ocpp_cs::Settings& s) {
    s.OCPP2HTTP.HOST = "127.0.0.1";
    s.OCPP2HTTP.PORT = backend.port();
  }};
  WsClient cp;
};

TEST_F(ChargePointReports, DataTransferIsAnsweredByVendorAndMessage) {
  // One request and its expected answer. An empty message or data leaves the key out of the
  // request; an empty reply means the answer must carry no data key.
  struct Case {
    const char* vendor;
    std::optional<std::string> message;
    std::optional<std::string> data;
    const char* status;
    std::optional<std::string> reply;
  };
  const std::string push = "Please, push the button!!! :-)";
  // For ABL the push text comes back only when data was sent: "now" gets it, the same message
  // without data is Accepted with the status alone. Without a message id the data decides: "x" is
  // Accepted, nothing at all is Rejected.
  const Case cases[] = {
      {"ABL", "PushTheButton", "now", "Accepted", push},
      {"ABL", "PushTheButton", std::nullopt, "Accepted", std::nullopt},
      {"ABL", "SetLimit", "x", "UnknownMessageId", std::nullopt},
      {"ABL", std::nullopt, "x", "Accepted", push},
      {"ABL", std::nullopt, std::nullopt, "Rejected", std::nullopt},
      {"generalConfiguration", "setMeterConfiguration", std::nullopt, "Accepted", std::nullopt},
      {"generalConfiguration", "other", "x", "UnknownMessageId", std::nullopt},
      {"generalConfiguration", std::nullopt, "x", "Rejected", std::nullopt},
      {"KEBA", "PushTheButton", "x", "UnknownVendorId", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + "/" + c.message.value_or("-") + "/" + c.data.value_or("-"));
    json::object request{{"vendorId", c.vendor}};
    if (c.message) request["messageId"] = *c.message;
    if (c.data) request["data"] = *c.data;
    auto frame = cp.call("DataTransfer", request);
    // In OCPP's JSON framing 3 marks a result and 4 an error. A result carries its payload at
    // index 2, so refusals such as UnknownVendorId are still ordinary results.
    ASSERT_EQ(frame.at(0), 3);
    json::object expected{{"status", c.status}};
    if (c.reply) expected["data"] = *c.reply;
    // The whole object is compared, so an unexpected data key fails the row too.
    EXPECT_EQ(frame.at(2), expected);
    // Read right after the answer without waiting, so the record has to be published before the
    // answer arrives. Calls run one at a time, which makes the newest record this row's.
    auto record = records->last("DataTransfer");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("tags").at("infra_id"), "CP1*");
    // The history holds the request as text in Python's dict style, with snake_case keys and
    // single quotes: vendorId on the wire is 'vendor_id' here.
    EXPECT_NE(record->at("fields").at("request").as_string().find(std::string("'vendor_id': '") + c.vendor + "'"),
              std::string::npos);
    EXPECT_NE(record->at("fields").at("response").as_string().find(c.status), std::string::npos);
  }
  // One record per row, refused requests included.
  EXPECT_EQ(records->count("DataTransfer"), std::size(cases));
  // The setMeterConfiguration row carries no data, so there are no keys to pass on even though it
  // is Accepted.
  EXPECT_TRUE(backend.requests_to("/set_meterpubkey/").empty());
}

// Connector 2 comes first and the second id is the string "1", so this input shows both that the
// order is kept and that a number in text form is converted.
constexpr const char* kTwoMeters =
    R"({"meters": [{"connectorId": 2, "meterSerial": "S-2", "publicKey": "KEY2"},)"
    R"( {"connectorId": "1", "meterSerial": "S-1", "publicKey": "KEY1"}]})";

TEST_F(ChargePointReports, MeterConfigurationIsReadInListOrder) {
  const auto keys = ocpp_cs::read_meter_configuration(kTwoMeters);
  // The body the backend receives for them.
  EXPECT_EQ(json::parse(model::encode_nested(keys)),
            json::parse(R"({"pub_keys": [{"connector_id": 2, "meter_serial": "S-2", "sign_key": "KEY2"},)"
                        R"( {"connector_id": 1, "meter_serial": "S-1", "sign_key": "KEY1"}]})"));
  // Each text breaks one thing: the syntax, the name of the list, a missing serial, a missing key,
  // a fractional id, an id in words, and ids out of range.
  for (const char* bad : {"not json", R"({"meter": []})", R"({"meters": [{"connectorId": 1, "publicKey": "K"}]})",
                          R"({"meters": [{"connectorId": 1, "meterSerial": "S"}]})",
                          R"({"meters": [{"connectorId": 1.5, "meterSerial": "S", "publicKey": "K"}]})",
                          R"({"meters": [{"connectorId": "one", "meterSerial": "S", "publicKey": "K"}]})",
                          // Whole numbers, but none that an integer holds.
                          R"({"meters": [{"connectorId": 1e300, "meterSerial": "S", "publicKey": "K"}]})",
                          R"({"meters": [{"connectorId": -1e19, "meterSerial": "S", "publicKey": "K"}]})"}) {
    SCOPED_TRACE(bad);
    // Syntax errors must surface as the same ValueError as missing or unusable fields.
    EXPECT_THROW(ocpp_cs::read_meter_configuration(bad), ocpp_cs::ValueError);
  }
}

TEST_F(ChargePointReports, MeterKeysTravelToTheBackendBeforeTheAnswer) {
  auto frame = cp.call("DataTransfer",
                       {{"vendorId", "generalConfiguration"}, {"messageId", "setMeterConfiguration"}, {"data", kTwoMeters}});
  EXPECT_EQ(frame.at(2), (json::object{{"status", "Accepted"}}));
  EXPECT_EQ(records->count("DataTransfer"), 1u);
  // The key signal is awaited before the answer: the backend has the keys by now.
  ASSERT_EQ(backend.requests_to("/set_meterpubkey/").size(), 1u);
  // The size check above is an ASSERT, so this loop cannot pass by running zero times.
  for (const auto& r : backend.requests_to("/set_meterpubkey/")) {
    EXPECT_EQ(r.target, "/set_meterpubkey/CP1*");
    EXPECT_EQ(r.json().at("pub_keys").as_array().size(), 2u);
    // KEY2 stays first: the keys are sent in list order, not sorted by connector.
    EXPECT_EQ(r.json().at("pub_keys").at(0).at("sign_key"), "KEY2");
    EXPECT_EQ(r.json().at("pub_keys").at(1).at("sign_key"), "KEY1");
  }
}

// The single meter lacks its serial and key. Unlike a refusal by status, which leaves a record,
// this ends in an error frame with neither a record nor a backend request.
TEST_F(ChargePointReports, MalformedMeterConfigurationIsAnErrorWithoutRecord) {
  auto frame = cp.call("DataTransfer", {{"vendorId", "generalConfiguration"},
                                        {"messageId", "setMeterConfiguration"},
                                        {"data", R"({"meters": [{"connectorId": 1}]})"}});
  EXPECT_EQ(frame.at(0), 4);
  EXPECT_EQ(records->count("DataTransfer"), 0u);
  EXPECT_TRUE(backend.requests_to("/set_meterpubkey/").empty());
}

TEST_F(ChargePointReports, NotificationsAreAcknowledgedAndRecorded) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  struct Case {
    const char* action;
    json::object request;
    const char* debug_line;
    // When false, the history must hold "{}" as the request, although the debug line shows its
    // content.
    bool request_recorded;
  };
  const Case cases[] = {
      {"FirmwareStatusNotification", {{"status", "Installed"}}, "REQUEST {'status': 'Installed'}", true},
      {"DiagnosticsStatusNotification", {{"status", "Uploaded"}}, "REQUEST {'status': 'Uploaded'}", true},
      {"LogStatusNotification", {{"status", "Uploaded"}, {"requestId", 7}}, "REQUEST Uploaded::{'request_id': 7}", false},
      {"SecurityEventNotification", {{"type", "StartupOfTheDevice"}, {"timestamp", "2024-05-01T10:00:00Z"}},
       "REQUEST {'type': 'StartupOfTheDevice', 'timestamp': '2024-05-01T10:00:00Z'}", false},
      {"SignedFirmwareStatusNotification", {{"status", "Downloading"}, {"requestId", 3}},
       "REQUEST Downloading::{'request_id': 3}", false},
  };
  // Created before the first call so that it sees the lines of all rows. It is not cleared in
  // between, which works because the expected lines all differ.
  LogLines log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto frame = cp.call(c.action, c.request);
    ASSERT_EQ(frame.at(0), 3);
    EXPECT_EQ(frame.at(2), json::object{});
    EXPECT_TRUE(log.contains(c.debug_line));
    auto record = records->last(c.action);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("fields").at("response"), "{}");
    const auto& req = record->at("fields").at("request").as_string();
    if (c.request_recorded) EXPECT_NE(req.find("'status'"), std::string::npos) << req;
    else EXPECT_EQ(req, "{}");
  }
}

// The wire and the history differ on purpose here: the charge point gets an error frame, whose
// index 2 is the error code, while the record's response says Rejected.
TEST_F(ChargePointReports, SignCertificateIsNotImplementedButRecordedAsRejected) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  LogLines log;
  auto frame = cp.call("SignCertificate", {{"csr", "-----BEGIN CSR-----"}});
  ASSERT_EQ(frame.at(0), 4);
  EXPECT_EQ(frame.at(2), "NotImplemented");
  EXPECT_TRUE(log.contains("REQUEST csr: -----BEGIN CSR-----"));
  auto record = records->last("SignCertificate");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("fields").at("request"), "{}");
  EXPECT_NE(record->at("fields").at("response").as_string().find("Rejected"), std::string::npos);
}

}  // namespace
