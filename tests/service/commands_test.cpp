// The command family against a charge point that answers as each case needs.
#include <gtest/gtest.h>

#include "cloud_support.hpp"
#include "ocpp/errors.hpp"
#include "base/errors.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace json = boost::json;
using ocpp_cs::CommandResult;

namespace {

// Fixture that plays both ends: a service run with test settings and a fake backend, and a
// WebSocket client `c` acting as the charge point. A test begins a command with `start`, lets
// `answer_call` read and answer the resulting CALL on the test thread, and only then calls `get`
// on the future. Calling `get` first would block while nobody answers, until the response timeout
// ends the command.
class CommandFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    CLOUD_TEST_NEEDS_BROKER();
    prefix = cloud_test::unique_history_prefix("cmd");
    history = std::make_unique<cloud_test::HistorySubscriber>(prefix);
    backend.answer("/cp_connect/", cloud_test::admitted("CMD*"));
    svc = std::make_unique<ServiceRunner>([&](ocpp_cs::Settings& s) {
      cloud_test::cloud_settings(s, backend, prefix);
      // Half a second keeps the unanswered Reset short, but each `answer_call` must also reply
      // within it.
      s.OCPP_CS.RESPONSE_TIMEOUT = 0.5;
    });
    ASSERT_TRUE(c.connect(svc->ws_port(), "/ocpp/CMD"));
    // The admission's configuration requests come first.
    for (int i = 0; i < 20 && c.server_calls.size() < 4; ++i) c.call("Heartbeat", {});
    // Each Heartbeat makes the client read, which collects the service's own calls in
    // `server_calls`. With all four out of the way, a test's next CALL belongs to its own command.
    ASSERT_EQ(c.server_calls.size(), 4u);
    // The lookup runs on the service's loop, which owns the registry; the key is the path's last
    // segment plus `*`.
    cp = svc->on_loop([&] { return svc->registry().find("CMD*"); });
    ASSERT_TRUE(cp);
  }
  // `svc` is null when `SetUp` ended before creating it. The fixture gives up its share of the
  // charge point before the connection closes, and the service must still be running for that
  // close to be awaited.
  void TearDown() override {
    cp.reset();
    if (svc) {
      EXPECT_TRUE(cloud_test::close_and_wait(*svc, c, "CMD*"));
    }
    svc.reset();
  }

  // Starts a command on the service's loop.
  std::future<CommandResult> start(std::function<asio::awaitable<CommandResult>(ocpp_cs::ChargePoint&)> op) {
    // The lambda holds copies of `op` and `cp`, so both outlive this call for as long as the
    // coroutine runs. `use_future` carries an exception from the command to the caller's `get`.
    return asio::co_spawn(
        svc->ioc(), [op, cp = cp]() -> asio::awaitable<CommandResult> { co_return co_await op(*cp); },
        asio::use_future);
  }

  // Waits for the service's CALL of `action` and answers it with the frame `answer(id)` makes
  // (no answer when it gives null).
  json::array answer_call(const std::string& action, const std::function<json::value(const json::value& id)>& answer) {
    for (int i = 0; i < 50; ++i) {
      auto msg = c.recv(5s);
      if (!msg) break;
      auto frame = json::parse(*msg).as_array();
      // The type is tested first: only a CALL, `[2, id, action, payload]`, has text at index 2. In
      // a result `[3, id, payload]` that element is an object, and `as_string` would throw.
      if (frame[0].as_int64() != 2 || frame[2].as_string() != action) continue;
      auto a = answer(frame[1]);
      if (!a.is_null()) c.send_text(json::serialize(a));
      return frame;
    }
    // Nothing matched within 50 frames, or a read gave nothing for 5 s. A caller's `frame.at(3)`
    // then throws on the empty array.
    return {};
  }

  static json::value call_error(const json::value& id, const char* code) {
    return json::array{4, id, code, "went wrong", json::object{{"why", "test"}}};
  }
  static json::value call_result(const json::value& id, json::object payload) { return json::array{3, id, payload}; }

  FakeBackend backend;
  std::string prefix;
  std::unique_ptr<cloud_test::HistorySubscriber> history;
  std::unique_ptr<ServiceRunner> svc;
  WsClient c;
  std::shared_ptr<ocpp_cs::ChargePoint> cp;
};

const json::object kReset{{"type", "Hard"}};

}  // namespace

TEST_F(CommandFamily, CaughtErrorsComeBackAsTheMappingAndAreNotRecorded) {
  LogLines log;
  auto not_implemented = start([](auto& cp) { return cp.command(ocpp_cs::Command::reset, kReset); });
  answer_call("Reset", [](auto& id) { return call_error(id, "NotImplemented"); });
  auto r = not_implemented.get();
  ASSERT_FALSE(ocpp_cs::is_confirmation(r));
  // Description and details come from `call_error`; the error code itself is not part of the
  // mapping.
  EXPECT_EQ(ocpp_cs::result_json(r), (json::object{{"description", "went wrong"}, {"details", {{"why", "test"}}}}));
  EXPECT_TRUE(log.contains("Exception in reset: "));

  // An answer outside the action's schema: the empty mapping.
  auto invalid = start([](auto& cp) { return cp.command(ocpp_cs::Command::reset, kReset); });
  answer_call("Reset", [](auto& id) { return call_result(id, {{"status", "Maybe"}}); });
  r = invalid.get();
  ASSERT_FALSE(ocpp_cs::is_confirmation(r));
  EXPECT_EQ(ocpp_cs::result_json(r), json::object{});

  // clear_cache never publishes; get_local_list_version does, after the others.
  auto cleared = start([](auto& cp) { return cp.command(ocpp_cs::Command::clear_cache); });
  auto frame = answer_call("ClearCache", [](auto& id) { return call_result(id, {{"status", "Accepted"}}); });
  EXPECT_EQ(frame.at(3), json::object{});
  EXPECT_EQ(ocpp_cs::result_status(cleared.get()), "Accepted");

  auto version = start([](auto& cp) { return cp.command(ocpp_cs::Command::get_local_list_version); });
  answer_call("GetLocalListVersion", [](auto& id) { return call_result(id, {{"listVersion", 3}}); });
  r = version.get();
  ASSERT_TRUE(ocpp_cs::is_confirmation(r));
  EXPECT_EQ(ocpp_cs::confirmation(r), (json::object{{"list_version", 3}}));
  auto records = history->wait_for("GetLocalListVersion");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].infra_id(), "CMD*");
  EXPECT_EQ(records[0].request(), "{}");
  EXPECT_EQ(records[0].response(), "{'list_version': 3}");
  // Checked only after the later command's record has arrived: earlier, an empty list could just
  // mean a record was still on its way.
  EXPECT_TRUE(history->with_action("Reset").empty());
  EXPECT_TRUE(history->with_action("ClearCache").empty());
}

TEST_F(CommandFamily, OtherFailuresReachTheCaller) {
  auto internal = start([](auto& cp) { return cp.command(ocpp_cs::Command::reset, kReset); });
  answer_call("Reset", [](auto& id) { return call_error(id, "InternalError"); });
  // Caught by hand rather than with `EXPECT_THROW`, so that the error's code can be checked too.
  try {
    internal.get();
    ADD_FAILURE() << "InternalError was swallowed";
  } catch (const ocpp::OcppError& e) {
    EXPECT_EQ(e.code(), "InternalError");
  }

  auto silent = start([](auto& cp) { return cp.command(ocpp_cs::Command::reset, kReset); });
  // The null answer makes `answer_call` consume the request without replying, so the 0.5 s timeout
  // runs out.
  answer_call("Reset", [](auto&) { return json::value(nullptr); });
  EXPECT_THROW(silent.get(), ocpp::TimeoutError);

  // A later command goes through, and only it is recorded.
  auto version = start([](auto& cp) { return cp.command(ocpp_cs::Command::get_local_list_version); });
  answer_call("GetLocalListVersion", [](auto& id) { return call_result(id, {{"listVersion", 1}}); });
  EXPECT_TRUE(ocpp_cs::is_confirmation(version.get()));
  history->wait_for("GetLocalListVersion");
  EXPECT_TRUE(history->with_action("Reset").empty());
}

TEST_F(CommandFamily, ChangeConfigurationLogsKeyAndValueTogether) {
  testing_support::DebugLevel debug_lines;  // asserts debug lines
  LogLines log;
  auto changed = start([](auto& cp) { return cp.command(ocpp_cs::Command::change_configuration, {{"key", "K1"}, {"value", "V1"}}); });
  auto frame = answer_call("ChangeConfiguration", [](auto& id) { return call_result(id, {{"status", "Accepted"}}); });
  EXPECT_EQ(frame.at(3), (json::object{{"key", "K1"}, {"value", "V1"}}));
  EXPECT_EQ(ocpp_cs::result_status(changed.get()), "Accepted");
  EXPECT_TRUE(log.contains("REQUEST key: K1value: V1"));
  // The admission's records have the same action, so the wait must ask for five; `back()` is then
  // the newest.
  auto records = history->wait_for("ChangeConfiguration", 5);
  ASSERT_EQ(records.size(), 5u);  // the admission's four, then this one
  EXPECT_EQ(records.back().request(), "{'key': 'K1', 'value': 'V1'}");
  EXPECT_EQ(records.back().response(), "{'status': 'Accepted'}");
}
