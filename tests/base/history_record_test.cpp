/*
 * Checks the history records sent to the broker, first their exact JSON text and then how they are
 * published. The record tests pin the clock, since the expected text contains the time. The
 * wrapper tests put a scripted client behind a proxy and run each coroutine to its end on an event
 * loop of its own, then read from the client what was published and how often it was asked to
 * reconnect. The last test uses a proxy that was given no client.
 */
#include <gtest/gtest.h>

#include "mqtt/influx_data.hpp"
#include "mqtt/proxy.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/service_stop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

using namespace ocpp_cs;
using mqtt::MqttInfluxData;

namespace {

// Holds the clock at one moment for its own lifetime; the destructor removes the override, so the
// fixed time does not leak into the next test.
struct ClockPin {
  explicit ClockPin(DateTime t) { clock::set_override([t] { return t; }); }
  ~ClockPin() { clock::set_override({}); }
};

}  // namespace

// The mappings are not nested JSON: each becomes one string in which keys and texts stand in
// single quotes, and an empty mapping gives "{}". The 123456 microseconds appear as six digits
// after the seconds.
TEST(HistoryRecord, HeartbeatExampleByteForByte) {
  ClockPin pin({2024, 5, 1, 10, 0, 0, 123456});
  auto rec = mqtt::make_history_record("CP1*", "Heartbeat", TextMap{},
                                       TextMap{{"current_time", "2024-05-01T10:00:00Z"}});
  EXPECT_EQ(rec.get_influx_ready_data(),
            R"({"measurement": "cp_history", "tags": {"infra_id": "CP1*", "action": "Heartbeat"}, )"
            R"("time": "2024-05-01 10:00:00.123456", "fields": {"request": "{}", "response": )"
            R"("{'current_time': '2024-05-01T10:00:00Z'}"}})");
}

TEST(HistoryRecord, JsonTextRequestStaysUnchanged) {
  ClockPin pin({2024, 5, 1, 10, 0, 0, 0});
  const std::string body = R"({"ocpp_id": "CP1", "session_id": "ab"})";
  auto rec = mqtt::make_history_record(std::nullopt, "cp_connect/CP1", body,
                                       TextMap{{"success", true}, {"value", TextValue{}}, {"e", 1234.0}});
  EXPECT_EQ(rec.get_influx_ready_data(),
            R"({"measurement": "cp_history", "tags": {"infra_id": null, "action": "cp_connect/CP1"}, )"
            R"("time": "2024-05-01 10:00:00", "fields": {"request": "{\"ocpp_id\": \"CP1\", \"session_id\": \"ab\"}", )"
            R"("response": "{'success': True, 'value': None, 'e': 1234.0}"}})");
}

TEST(HistoryRecord, NonAsciiIsEscaped) {
  ClockPin pin({2024, 5, 1, 10, 0, 0, 0});
  auto rec = mqtt::make_history_record("Zähler*", "DataTransfer", TextMap{{"data", "µ\xf0\x9f\x94\x8c"}});
  EXPECT_EQ(rec.get_influx_ready_data(),
            R"({"measurement": "cp_history", "tags": {"infra_id": "Z\u00e4hler*", "action": "DataTransfer"}, )"
            R"("time": "2024-05-01 10:00:00", "fields": {"request": "{'data': '\u00b5\ud83d\udd0c'}", "response": "{}"}})");
}

namespace {

// Records what reaches the broker side; fails as told.
class FakeClient : public mqtt::MqttClient {
 public:
  // Filled by publish_history_data alone; the other publish methods succeed without leaving a
  // trace here.
  std::vector<std::pair<std::optional<std::string>, std::string>> published;
  // The number of coming history publishes that throw; each failure counts it down, so fail_next =
  // 2 lets the third attempt through.
  int fail_next = 0;
  // Passed on in the thrown error as its mark of a lost connection, which decides whether the
  // wrapper reconnects or drops the record.
  bool lost = true;
  int reconnects = 0;
  bool give_up = false;

  boost::asio::awaitable<void> connect(std::function<boost::asio::awaitable<void>()> body) override {
    co_await body();
  }
  boost::asio::awaitable<void> reconnect() override {
    ++reconnects;
    if (give_up) throw mqtt::MqttConnectionError("Failed to reconnect to MQTT Broker");
    co_return;
  }
  boost::asio::awaitable<void> publish(std::string, std::string, int, bool) override { co_return; }
  boost::asio::awaitable<void> publish_history_data(std::optional<std::string> postfix, std::string payload, int,
                                                    bool) override {
    if (fail_next > 0) {
      --fail_next;
      throw mqtt::MqttError(lost ? 4 : 3, "The client is not currently connected.", lost);
    }
    published.emplace_back(std::move(postfix), std::move(payload));
    co_return;
  }
  boost::asio::awaitable<void> publish_charge_data(std::optional<std::string>, std::string, int, bool) override {
    co_return;
  }
  boost::asio::awaitable<void> subscribe(std::string) override { co_return; }
};

template <class Aw>
void run(Aw aw) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
  ioc.run();
  // Rethrows whatever the coroutine threw; without it the EXPECT_THROW checks would see no
  // exception.
  f.get();
}

struct WrapperTest : ::testing::Test {
  // Borrowed: SetUp moves the owning pointer into the proxy, and the tests keep this one to script
  // the client and inspect it.
  FakeClient* client = nullptr;
  mqtt::MqttProxy proxy;
  ClockPin pin{{2024, 5, 1, 10, 0, 0, 0}};
  void SetUp() override {
    auto c = std::make_unique<FakeClient>();
    client = c.get();
    proxy.use_client(std::move(c));
  }
};

}  // namespace

TEST_F(WrapperTest, PublishesJsonFormUnderInfraId) {
  run(mqtt::publish_mqtt_data_wrapper(proxy, "CP1*", mqtt::make_history_record("CP1*", "Heartbeat")));
  ASSERT_EQ(client->published.size(), 1u);
  EXPECT_EQ(client->published[0].first, "CP1*");
  EXPECT_NE(client->published[0].second.find(R"("action": "Heartbeat")"), std::string::npos);
}

// Text is parsed and brought into the record's form: the top-level request moves under fields as a
// rendered mapping, and the absent response becomes "{}". Valid JSON without the needed keys is a
// ValueError; for text that is not JSON any standard exception will do.
TEST_F(WrapperTest, ConvertsTextAndMappings) {
  run(mqtt::publish_mqtt_data_wrapper(proxy, 
      std::nullopt, std::string(R"({"measurement": "cp_history", "tags": {"infra_id": null, "action": "x"},
                                   "time": "2024-05-01 10:00:00", "request": {"a": 1}})")));
  ASSERT_EQ(client->published.size(), 1u);
  EXPECT_EQ(client->published[0].second,
            R"({"measurement": "cp_history", "tags": {"infra_id": null, "action": "x"}, "time": "2024-05-01 10:00:00", )"
            R"("fields": {"request": "{'a': 1}", "response": "{}"}})");
  EXPECT_THROW(run(mqtt::publish_mqtt_data_wrapper(proxy, std::nullopt, std::string(R"({"measurement": "m"})"))), ValueError);
  EXPECT_THROW(run(mqtt::publish_mqtt_data_wrapper(proxy, std::nullopt, std::string("not json"))), std::exception);
}

// Two failed publishes cause two reconnects, and the third attempt delivers the record exactly
// once.
TEST_F(WrapperTest, RetriesAfterReconnect) {
  client->fail_next = 2;
  run(mqtt::publish_mqtt_data_wrapper(proxy, "CP1*", mqtt::make_history_record("CP1*", "Heartbeat")));
  EXPECT_EQ(client->reconnects, 2);
  EXPECT_EQ(client->published.size(), 1u);
}

// The wrapper returns normally here: the record is lost, but the caller sees no exception and no
// reconnect is tried.
TEST_F(WrapperTest, RefusalOtherThanLostConnectionIsDropped) {
  client->fail_next = 1;
  client->lost = false;
  run(mqtt::publish_mqtt_data_wrapper(proxy, "CP1*", mqtt::make_history_record("CP1*", "Heartbeat")));
  EXPECT_EQ(client->reconnects, 0);
  EXPECT_TRUE(client->published.empty());
}

// The publish fails with a lost connection and the reconnect then throws as well. The caller gets
// ServiceStopped instead of the MQTT error, and the proxy's stop request carries the exit code for
// the process.
TEST_F(WrapperTest, GivingUpStopsTheService) {
  client->fail_next = 1;
  client->give_up = true;
  EXPECT_THROW(run(mqtt::publish_mqtt_data_wrapper(proxy, "CP1*", mqtt::make_history_record("CP1*", "Heartbeat"))),
               ServiceStopped);
  ASSERT_TRUE(proxy.stop().requested());
  EXPECT_EQ(proxy.stop().requested()->exit_code, -1);
}

TEST(LocalProxy, EveryOperationSucceedsAtOnce) {
  mqtt::MqttProxy proxy;
  bool ok = false;
  // The coroutine reaches ok through the closure, a temporary that lives until this full statement
  // ends; run has finished the coroutine by then.
  run([&]() -> boost::asio::awaitable<void> {
    ok = co_await proxy.publish_history_data("CP1*", "x");
    ok = ok && co_await proxy.subscribe("t");
    co_await mqtt::publish_mqtt_data_wrapper(proxy, "CP1*", mqtt::make_history_record("CP1*", "Heartbeat"));
  }());
  EXPECT_TRUE(ok);
}
