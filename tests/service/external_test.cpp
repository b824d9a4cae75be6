// Remote start and stop on behalf of a roaming provider, through the HTTP API, against a real
// WebSocket charge point and a SQLite transaction store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <unistd.h>

#include "ocpp_cs/cp/chargepoint.hpp"
#include "ocpp_cs/database/store.hpp"
#include "ocpp_cs/registry.hpp"
#include "base/clock.hpp"
#include "support/service_fixture.hpp"

using namespace testing_support;
namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Compared as part of the whole answer body, so the wording must match the service's exactly.
constexpr const char* kNotConnectedMessage = "The infrastructure you tried to reach is offline (=not connected to the CS)";

// What the session holds for one connector after a remote start.
struct ExternalData {
  bool is_remote = false;
  std::optional<int> service_provider;  // the connector's own entry
  std::optional<std::string> external_ref;
  // Two levels: the outer optional tells whether the connector has an entry, the inner one whether
  // that entry holds a text.
  std::optional<std::optional<std::string>> external_infos;
  std::optional<std::optional<std::string>> emp_id;
  // Lets a test compare everything at once; ExternalData{} stands for a connector with nothing
  // stored.
  bool operator==(const ExternalData&) const = default;
};

class ExternalTransactions : public ::testing::Test {
 protected:
  void SetUp() override { connect_charge_point(); }
  // Separate from SetUp because use_store has to connect again after it has replaced the service.
  void connect_charge_point() {
    ASSERT_TRUE(cp.connect(svc.ws_port(), "/ocpp/CP1"));
    // One exchange makes sure the session is registered.
    auto boot = cp.call("BootNotification", {{"chargePointVendor", "V"}, {"chargePointModel", "M"}});
    ASSERT_EQ(boot.at(0), 3);
  }

  // Posts in the background; the test plays the charge point meanwhile.
  std::future<HttpAnswer> post(std::string target, json::object body) {
    // The launch policy forces a separate thread. The HTTP answer can depend on the charge point's
    // reply, which the test thread gives, so posting on that thread would block both. The future's
    // destructor waits for the request to finish, so a test that leaves a CALL unanswered is held
    // up there.
    return std::async(std::launch::async, [this, target = std::move(target), body = std::move(body)] {
      return http_request(svc.http_port(), "POST", target, json::serialize(body));
    });
  }

  // The next CALL of the service with this action (asserts there is one). Other CALLs the
  // session sends on its own (configuration at connection) are accepted on the way.
  json::array next_call(const std::string& action) {
    // Every received frame uses up one of the 50 rounds as well, so the limit is on rounds and the
    // time can be shorter.
    for (int i = 0; i < 50; ++i) {  // up to 5 s
      auto text = cp.recv(100ms);
      if (!text) continue;
      auto frame = json::parse(*text).as_array();
      // 2 marks a CALL. Results and errors are skipped, as they are not requests to the charge
      // point.
      if (frame.at(0) != 2) continue;
      // Handed back unanswered: the test inspects it and then replies with answer or answer_error.
      if (frame.at(2) == action.c_str()) return frame;
      answer(frame, {{"status", "Accepted"}});
    }
    // Does not end the test. The empty array returned here makes a following call.at(3) throw.
    ADD_FAILURE() << "no " << action;
    return {};
  }
  // How many CALLs of this action the service has sent (its message layer logs each one).
  std::size_t calls_sent(const std::string& action) {
    std::size_t n = 0;
    // Both parts must be in the same line. The quotes around the action keep a longer action name
    // from matching.
    for (const auto& line : log.lines())
      n += line.find("send [2,") != std::string::npos && line.find("\"" + action + "\"") != std::string::npos;
    return n;
  }
  // The message id at index 1 is echoed, since OCPP matches an answer to its CALL by that id.
  void answer(const json::array& call, json::object payload) {
    cp.send_text(json::serialize(json::array{3, call.at(1), std::move(payload)}));
  }
  // An error frame holds the code, a description and details. The last two come back in the HTTP
  // answer of a failed remote start.
  void answer_error(const json::array& call, const std::string& code) {
    cp.send_text(json::serialize(json::array{4, call.at(1), code, "not here", json::object{}}));
  }

  // Copies the session's entries for one connector on the service's loop, so the test thread never
  // reads the maps while the service changes them. CP1 must be connected, because the session
  // found is used directly.
  ExternalData external_data(int connector) {
    return svc.on_loop([connector, this] {
      auto s = svc.registry().find("CP1*");
      ExternalData d;
      d.is_remote = s->state().is_remote.contains(connector);
      if (const auto* sp = s->state().service_provider.find(connector)) d.service_provider = static_cast<int>(*sp);
      if (const auto* r = s->state().external_refs.find(connector)) d.external_ref = *r;
      if (const auto* i = s->state().external_infos.find(connector)) d.external_infos = *i;
      if (const auto* e = s->state().emp_id.find(connector)) d.emp_id = *e;
      return d;
    });
  }

  // Restarts the service over a real SQLite store (instead of the local installation's) and
  // connects the charge point again.
  std::shared_ptr<ocpp_cs::database::SqlStore> use_store() {
    static std::atomic<int> n{0};
    // The process id separates test programs running side by side, the counter repeated calls
    // within one program.
    db_path = std::filesystem::temp_directory_path() /
              ("external_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".db");
    auto store = std::make_shared<ocpp_cs::database::SqlStore>("sqlite:///" + db_path.string());
    // Runs on the loop of the old service, so it has to come before runner_ is reset.
    run(store->initialize());
    // The connection is closed before the service it leads to goes away.
    client_.reset();
    runner_.reset();
    // Same storage: `svc` and `cp` name the new ones.
    runner_.emplace(std::function<void(ocpp_cs::Settings&)>{}, store);
    client_.emplace();
    connect_charge_point();
    return store;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Runs the coroutine on the service's loop and blocks until it is done; an exception in it is
    // rethrown here. Calling this from the loop's own thread would wait forever.
    return asio::co_spawn(svc.ioc(), std::move(a), asio::use_future).get();
  }
  // Stores a transaction that has started and not stopped, which is what the remote stop looks
  // for. The tests vary the id, charge point, connector, tag and external reference.
  void seed(ocpp_cs::database::SqlStore& store, std::int64_t id, std::string infra_id, int connector,
            std::string rfid, std::optional<std::string> external_ref) {
    run(store.save_start_transaction(id, std::move(infra_id), connector, ocpp_cs::clock::now(), 100.0,
                                     std::move(rfid), 3, std::nullopt, std::move(external_ref), std::nullopt));
  }

  // Client first, then service, and the database file last, once the service no longer uses it.
  // svc and cp must not be touched after the resets.
  void TearDown() override {
    client_.reset();
    runner_.reset();
    if (!db_path.empty()) std::filesystem::remove(db_path);
  }

  // Declared ahead of the service, so it already listens when the service starts and is still
  // there when it ends.
  LogLines log;
  std::optional<ServiceRunner> runner_;
  // A reference into runner_, so it must be declared after it. Replacing the optional's content in
  // place keeps the reference usable; moving the service elsewhere would not.
  ServiceRunner& svc = runner_.emplace();
  std::optional<WsClient> client_;
  WsClient& cp = client_.emplace();
  // Stays empty unless use_store was called, and TearDown then has no file to remove.
  std::filesystem::path db_path;
};

// A complete, valid body, built anew for each caller. Tests change or remove single fields, so a
// refusal can be traced to that one change.
json::object start_body() {
  return {{"connector_id", 2},        {"service_provider", 3},          {"external_id", "EXT-TAG"},
          {"external_ref", "HUB-1"}, {"external_infos", "type=RFID"}, {"emp_id", "DE*ICE"}};
}

TEST_F(ExternalTransactions, AcceptedRemoteStartLeavesTheExternalDataBeforeAndAfterTheAnswer) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  auto reply = post("/remote_start_external_transaction/CP1*", start_body());
  auto call = next_call("RemoteStartTransaction");
  // external_id goes out as the idTag. The provider, the reference and the other external fields
  // are not sent to the charge point but kept in the session.
  EXPECT_EQ(call.at(3), (json::object{{"idTag", "EXT-TAG"}, {"connectorId", 2}}));
  const ExternalData expected{true, 3, "HUB-1", std::optional<std::string>("type=RFID"),
                              std::optional<std::string>("DE*ICE")};
  // Already in place while the charge point has not answered yet.
  EXPECT_EQ(external_data(2), expected);
  answer(call, {{"status", "Accepted"}});
  auto http = reply.get();
  EXPECT_EQ(http.status, 200);
  EXPECT_EQ(http.json(), (json::object{{"status", "Accepted"}}));
  EXPECT_EQ(external_data(2), expected);
  // The entries belong to connector 2 alone; its neighbour stays empty.
  EXPECT_EQ(external_data(1), ExternalData{});
  EXPECT_TRUE(log.wait_for("Remote Start External Transaction at: CP1*"));
}

TEST_F(ExternalTransactions, RefusedOrFailedRemoteStartLeavesNothingForTheConnector) {
  struct Case {
    const char* name;
    // True sends an error frame instead of a result with status Rejected.
    bool error;
    json::value expected_body;
  };
  // Both outcomes are HTTP 200. For the error frame the body is its description and details; the
  // code NotImplemented does not appear in it.
  const Case cases[] = {
      {"rejected", false, json::object{{"status", "Rejected"}}},
      {"error answer", true, json::object{{"description", "not here"}, {"details", json::object{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Optional fields left out: they are absent, and still removed with the rest.
    auto body = start_body();
    body.erase("external_infos");
    auto reply = post("/remote_start_external_transaction/CP1*", body);
    auto call = next_call("RemoteStartTransaction");
    if (c.error) answer_error(call, "NotImplemented");
    else answer(call, {{"status", "Rejected"}});
    auto http = reply.get();
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(http.json(), c.expected_body);
    // Also the starting point of the next row, which uses the same connector again.
    EXPECT_EQ(external_data(2), ExternalData{});
  }
}

TEST_F(ExternalTransactions, AConnectorNumberBeyondItsTypeIsRefused) {
  // 4294967297 is 2^32 + 1 and would turn into connector 1 if it were cut to 32 bits; -1 tests the
  // lower end.
  for (const std::int64_t connector : {4294967297LL, -1LL}) {
    auto body = start_body();
    body["connector_id"] = connector;
    auto http = http_request(svc.http_port(), "POST", "/remote_start_external_transaction/CP1*", json::serialize(body));
    EXPECT_EQ(http.status, 422) << connector;
    // The refusal must come before anything is sent to the charge point.
    EXPECT_EQ(calls_sent("RemoteStartTransaction"), 0u);
  }
}

TEST_F(ExternalTransactions, NotConnectedIsAnsweredBeforeAnyStoreLookup) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  // With a real store in place a lookup would be possible, so its absence below means something.
  use_store();
  // CP9 never connects. The first two requests name it in the path, the third in its body.
  const std::pair<std::string, json::object> requests[] = {
      {"/remote_start_external_transaction/CP9*", start_body()},
      {"/remote_stop_external_transaction/CP9*", {{"connector_id", 1}, {"service_provider", 3}, {"external_ref", "HUB-1"}}},
      {"/remote_stop_transaction_no_id/", {{"infra_id", "CP9*"}, {"connector_id", 1}, {"rfid", "TAG"}}},
  };
  for (const auto& [target, body] : requests) {
    SCOPED_TRACE(target);
    auto http = http_request(svc.http_port(), "POST", target, json::serialize(body));
    EXPECT_EQ(http.status, 400);
    EXPECT_EQ(http.json(),
              (json::object{{"success", false}, {"message", kNotConnectedMessage}, {"code", 300}}));
  }
  // One line for each of the three requests.
  EXPECT_EQ(log.count("Could not find connected CP with ID: CP9*"), 3u);
  EXPECT_TRUE(log.contains("Remote Start External Transaction at: CP9*"));
  EXPECT_TRUE(log.contains("Remote Stop External Transaction at: CP9*"));
  EXPECT_TRUE(log.contains("Remote Stop Transaction No Id at: CP9*"));
  // None of the requests may get as far as reporting a transaction.
  EXPECT_FALSE(log.contains("transaction found!"));
  EXPECT_FALSE(log.contains("transactions found!"));
  EXPECT_EQ(calls_sent("RemoteStartTransaction") + calls_sent("RemoteStopTransaction"), 0u);
}

TEST_F(ExternalTransactions, RemoteStopByExternalReferenceNeedsExactlyOneOpenTransaction) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  auto store = use_store();
  // ONE fits a single row and TWO fits two, on different connectors, so TWO is ambiguous. OTHER-CP
  // exists, but at CP2.
  seed(*store, 11, "CP1*", 1, "T1", "ONE");
  seed(*store, 12, "CP1*", 1, "T2", "TWO");
  seed(*store, 13, "CP1*", 2, "T3", "TWO");
  seed(*store, 14, "CP2*", 1, "T4", "OTHER-CP");  // another charge point's reference
  struct Case {
    const char* ref;
    // Empty when no transaction may be stopped: the HTTP answer is then Rejected and the charge
    // point hears nothing.
    std::optional<std::int64_t> stopped;
  };
  for (const Case& c : {Case{"NONE", std::nullopt}, Case{"ONE", 11}, Case{"TWO", std::nullopt},
                        Case{"OTHER-CP", std::nullopt}}) {
    SCOPED_TRACE(c.ref);
    auto reply = post("/remote_stop_external_transaction/CP1*",
                      {{"connector_id", 1}, {"service_provider", 3}, {"external_ref", c.ref}, {"internal_ref", 5}});
    // Without a match there is no CALL to wait for, and the HTTP answer comes without the charge
    // point's help.
    if (c.stopped) {
      auto call = next_call("RemoteStopTransaction");
      EXPECT_EQ(call.at(3), (json::object{{"transactionId", *c.stopped}}));
      answer(call, {{"status", "Accepted"}});
    }
    auto http = reply.get();
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(http.json(), (json::object{{"status", c.stopped ? "Accepted" : "Rejected"}}));
    // The log still holds the earlier rows' lines. Searching with the text before the reference
    // keeps the NONE line of the first row from matching ONE.
    EXPECT_EQ(log.contains(std::string("Could not find open transaction with external_ref: ") + c.ref), !c.stopped);
  }
  // Totals over the four rows: one CALL, for transaction 11, and four logged requests.
  EXPECT_EQ(calls_sent("RemoteStopTransaction"), 1u);
  EXPECT_EQ(log.count("Trying to stop external transaction (e.g. Hubject)"), 1u);
  EXPECT_EQ(log.count("Remote Stop External Transaction at: CP1*"), 4u);
}

TEST_F(ExternalTransactions, RemoteStopWithoutIdFindsTheTransactionByConnectorAndIdTag) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  auto store = use_store();
  seed(*store, 21, "CP1*", 1, "TAG", std::nullopt);
  // Right tag, wrong connector. Sent directly instead of through post, as no CALL is expected that
  // the test would have to answer.
  auto wrong = http_request(svc.http_port(), "POST", "/remote_stop_transaction_no_id/",
                            json::serialize(json::object{{"infra_id", "CP1*"}, {"connector_id", 2}, {"rfid", "TAG"}}));
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.json(), (json::object{{"status", "Rejected"}}));
  EXPECT_EQ(calls_sent("RemoteStopTransaction"), 0u);

  auto reply = post("/remote_stop_transaction_no_id/", {{"infra_id", "CP1*"}, {"connector_id", 1}, {"rfid", "TAG"}});
  auto call = next_call("RemoteStopTransaction");
  EXPECT_EQ(call.at(3), (json::object{{"transactionId", 21}}));
  // The charge point refuses this time, and its status must reach the HTTP caller unchanged. The
  // CALL checked above tells this Rejected from the one for a missing match.
  answer(call, {{"status", "Rejected"}});
  EXPECT_EQ(reply.get().json(), (json::object{{"status", "Rejected"}}));
  EXPECT_EQ(log.count("Remote Stop Transaction No Id at: CP1*"), 2u);
}

// Runs without use_store, on the local installation's store. No transaction was started, yet both
// ways of stopping send transaction id 1.
TEST_F(ExternalTransactions, LocalInstallationStopsTransactionOne) {
  // Neither the reference X nor the tag TAG was stored anywhere, so the id cannot come from a
  // match.
  const std::pair<std::string, json::object> requests[] = {
      {"/remote_stop_external_transaction/CP1*", {{"connector_id", 1}, {"service_provider", 1}, {"external_ref", "X"}}},
      {"/remote_stop_transaction_no_id/", {{"infra_id", "CP1*"}, {"connector_id", 1}, {"rfid", "TAG"}}},
  };
  for (const auto& [target, body] : requests) {
    SCOPED_TRACE(target);
    auto reply = post(target, body);
    auto call = next_call("RemoteStopTransaction");
    EXPECT_EQ(call.at(3), (json::object{{"transactionId", 1}}));
    answer(call, {{"status", "Accepted"}});
    EXPECT_EQ(reply.get().json(), (json::object{{"status", "Accepted"}}));
  }
}

TEST_F(ExternalTransactions, BodiesThatDoNotFitAreRefusedAndDescribed) {
  auto bad = start_body();
  // An integer, but not an accepted provider, so the value is refused and not its type. The
  // error's loc must name the field.
  bad["service_provider"] = 5;
  auto http = http_request(svc.http_port(), "POST", "/remote_start_external_transaction/CP1*", json::serialize(bad));
  EXPECT_EQ(http.status, 422);
  EXPECT_EQ(http.json().at("detail").at(0).at("loc"), (json::array{"body", "service_provider"}));
  EXPECT_EQ(calls_sent("RemoteStartTransaction"), 0u);
  // connector_id and rfid are missing.
  EXPECT_EQ(http_request(svc.http_port(), "POST", "/remote_stop_transaction_no_id/", R"({"infra_id": "CP1*"})").status,
            422);

  // The API description must list the routes and the body's schema too.
  auto doc = http_request(svc.http_port(), "GET", "/openapi.json").json().as_object();
  const auto& paths = doc.at("paths").as_object();
  EXPECT_TRUE(paths.contains("/remote_stop_external_transaction/{infra_id}"));
  EXPECT_EQ(paths.at("/remote_stop_transaction_no_id/").at("post").at("tags"), (json::array{"Central System"}));
  EXPECT_TRUE(doc.at("components").at("schemas").as_object().contains("RemoteStartExternalTransaction"));
}

// MariaDB keeps `emp_id` in VARCHAR(10) and `external_ref` in VARCHAR(40): a longer text is
// refused here, rather than by the store's insert when the charge point starts the transaction.
TEST_F(ExternalTransactions, TextsLongerThanTheirColumnsAreRefusedAndDescribed) {
  struct Case {
    const char* path;
    const char* field;
    // The longest text accepted; the request below sends one character more.
    std::size_t limit;
  };
  // external_id is sent as the idTag, which OCPP 1.6 limits to 20 characters.
  const Case cases[] = {{"/remote_start_external_transaction/CP1*", "emp_id", 10},
                        {"/remote_start_external_transaction/CP1*", "external_ref", 40},
                        {"/remote_start_external_transaction/CP1*", "external_id", 20},
                        {"/remote_stop_external_transaction/CP1*", "emp_id", 10},
                        {"/remote_stop_external_transaction/CP1*", "external_ref", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.field);
    // Also used for the stop requests, although it has fields meant for the start. The expected
    // answer lists one error, so those extra fields must not be reported.
    auto body = start_body();
    body[c.field] = std::string(c.limit + 1, 'x');
    auto http = http_request(svc.http_port(), "POST", c.path, json::serialize(body));
    EXPECT_EQ(http.status, 422);
    // For emp_id, 11 characters are sent and the message names 10. The whole body is compared, so
    // exactly one error may be listed.
    EXPECT_EQ(http.json(), json::parse(R"({"detail": [{"loc": ["body", ")" + std::string(c.field) +
                                       R"("], "msg": "String should have at most )" + std::to_string(c.limit) +
                                       R"( characters", "type": "string_too_long"}]})"));
  }
  EXPECT_EQ(calls_sent("RemoteStartTransaction") + calls_sent("RemoteStopTransaction"), 0u);

  // Characters count, not bytes: ten of them in eighteen bytes are taken.
  auto body = start_body();
  // Eight letters of two bytes each in UTF-8 and two asterisks: 8 * 2 + 2 = 18 bytes, which a
  // limit on bytes would refuse at 10.
  body["emp_id"] = "\xc3\x84\xc3\x96\xc3\x9c*\xc3\x84\xc3\x96\xc3\x9c*\xc3\x84\xc3\x96";
  auto reply = post("/remote_start_external_transaction/CP1*", body);
  // The CALL arriving here shows that the request passed the length check.
  answer(next_call("RemoteStartTransaction"), {{"status", "Accepted"}});
  EXPECT_EQ(reply.get().status, 200);

  auto doc = http_request(svc.http_port(), "GET", "/openapi.json").json().as_object();
  const auto& schemas = doc.at("components").at("schemas");
  // The described limits must agree with the enforced ones, so clients can check the lengths
  // beforehand.
  EXPECT_EQ(schemas.at("RemoteStartExternalTransaction").at("properties").at("emp_id").at("maxLength"), 10);
  EXPECT_EQ(schemas.at("RemoteStartExternalTransaction").at("properties").at("external_ref").at("maxLength"), 40);
  EXPECT_EQ(schemas.at("RemoteStopExternalTransaction").at("properties").at("external_ref").at("maxLength"), 40);
}

}  // namespace
