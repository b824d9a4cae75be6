// Reconnection against a broker of the test's own that is stopped and started under the client.
#include <mosquitto.h>
#include <prometheus/counter.h>

#include "mqtt/influx_data.hpp"
#include "mqtt/mosquitto_client.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt_helpers.hpp"
#include "base/service_stop.hpp"
#include "base/task.hpp"

namespace {

using namespace mqtt_test;
using mqtt::MosquittoClient;
using ocpp_cs::TextMap;

// Expands to an `if` without an else whose last part is a stream expression, so the caller's
// semicolon ends it. GTEST_SKIP returns from the enclosing function, so this belongs directly in
// the test body and ahead of starting a broker, not inside a coroutine or helper.
#define BROKER_TESTS_OR_SKIP()  \
  if (!shared_broker())         \
  GTEST_SKIP() << "OCPP_TEST_MQTT_HOST / OCPP_TEST_MQTT_PORT not set"

// Beginnings of the log lines that tell the course of a reconnection. The tests compare everything
// matched with a complete expected list, so an extra attempt or a changed order fails them too.
// The "Failed to publish" line is left out here and checked separately.
const std::vector<std::string> kReconnectLines = {"info Attempting", "error Reconnection attempt", "info Retrying",
                                                  "error Max retry", "info Reconnected", "error Restart service"};

// The time and action are fixed, so the nonce alone sets two records with the same infra_id apart.
// The tests look a message up by its whole payload and depend on that difference.
mqtt::MqttInfluxData record(const std::string& infra_id) {
  mqtt::MqttInfluxData d;
  d.infra_id = infra_id;
  d.action = "StatusNotification";
  d.time = "2024-05-01 10:00:00";
  d.request = TextMap{{"nonce", unique_text("sn")}};
  return d;
}


// The counters the tests' clients count into.
struct TestCounters {
  // handed() gives out the addresses of these members, so the struct has to outlive any client
  // built with them. The tests declare it outside run_on_loop, while the proxy and its client live
  // inside.
  prometheus::Counter published, failed, reconnected;
  mqtt::MqttCounters handed() { return {&published, &failed, &reconnected}; }
};

// Gives `proxy` a client for `settings`, counting into `counters`, and hands it back.
MosquittoClient& install_client(mqtt::MqttProxy& proxy, asio::any_io_executor ex, const mqtt::MqttSettings& settings,
                                TestCounters& counters) {
  auto owned = std::make_unique<MosquittoClient>(std::move(ex), settings, counters.handed());
  // The reference is taken before ownership moves to the proxy. Moving the unique_ptr leaves the
  // object at its address, so the reference stays good for as long as the proxy keeps this client.
  auto& client = *owned;
  proxy.use_client(std::move(owned));
  return client;
}

// The MQTT counters as they stand; the difference of two readings is what happened between them.
struct MqttCounts {
  explicit MqttCounts(const TestCounters& c)
      : published(c.published.Value()), failed(c.failed.Value()), reconnected(c.reconnected.Value()) {}
  double published, failed, reconnected;
};

class MqttReconnect : public ::testing::Test {};

// The second publication meets a client that has lost its broker: its first try fails, the helper
// reconnects and publishes again. That makes two messages published, one failure and one
// reconnection over the whole test.
TEST_F(MqttReconnect, PublicationAfterABrokerRestartArrivesAfterOneReconnection) {
  BROKER_TESTS_OR_SKIP();
  BrokerProcess broker;
  broker.start();
  LogCapture logs;
  const auto first = record("CP1*");
  const auto second = record("CP1*");
  std::unique_ptr<Subscriber> sub = std::make_unique<Subscriber>("127.0.0.1", broker.port(), "#");
  std::unique_ptr<Subscriber> sub_after;
  TestCounters counters;
  const MqttCounts before(counters);
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    mqtt::MqttProxy proxy;
    auto& client = install_client(proxy, ex, broker.settings(), counters);
    co_await proxy.connect([&]() -> asio::awaitable<void> {
      co_await mqtt::publish_mqtt_data_wrapper(proxy, std::string("CP1*"), first);
      EXPECT_TRUE(co_await poll_until(
          [&] { return sub->find("/history/quellora/CP1*", first.get_influx_ready_data()).has_value(); }));
      sub.reset();
      broker.stop();
      // Publishing waits until the client has noticed the loss. Before that it would still count
      // itself connected, and the failure text checked below, "[code:4] The client is not
      // currently connected.", could not be relied on.
      EXPECT_TRUE(co_await poll_until([&] { return !client.is_connected(); }));
      // The broker is back before the second publication, so the first reconnection attempt is
      // expected to succeed and no "Retrying" line appears. The client still holds the settings
      // handed out before the stop, so the restart has to come up where those point.
      broker.start();
      // Subscribed before the second publication, since MQTT does not bring a late subscriber
      // messages that were not retained. The first subscriber was dropped along with the broker
      // run it was connected to.
      sub_after = std::make_unique<Subscriber>("127.0.0.1", broker.port(), "#");
      co_await mqtt::publish_mqtt_data_wrapper(proxy, std::string("CP1*"), second);
      EXPECT_TRUE(co_await poll_until(
          [&] { return sub_after->find("/history/quellora/CP1*", second.get_influx_ready_data()).has_value(); }));
    });
  });
  EXPECT_EQ(logs.matching({"error Failed to publish data to MQTT: "}),
            std::vector<std::string>{"error Failed to publish data to MQTT: [code:4] The client is not currently connected."});
  EXPECT_EQ(logs.matching(kReconnectLines),
            (std::vector<std::string>{"info Attempting to reconnect to the MQTT broker", "info Reconnected to MQTT Broker"}));
  const MqttCounts after(counters);
  // One message before the restart and one after it. The failed first try of the second record
  // shows up in `failed` alone.
  EXPECT_EQ(after.published - before.published, 2);
  EXPECT_EQ(after.failed - before.failed, 1);
  EXPECT_EQ(after.reconnected - before.reconnected, 1);
}

// Expected reconnection log for a broker that stays away, with the retry delay as written.
std::vector<std::string> giving_up_lines(const std::string& delay) {
  std::vector<std::string> lines;
  // Each of the three attempts gives an "Attempting" and a "failed" line, but a retry is announced
  // only after the first two. With the closing line that makes 3 * 2 + 2 + 1 = 9 lines.
  for (int n = 1; n <= 3; ++n) {
    lines.push_back("info Attempting to reconnect to the MQTT broker");
    lines.push_back("error Reconnection attempt " + std::to_string(n) + " failed: Failed to reconnect to MQTT Broker.");
    if (n < 3) lines.push_back("info Retrying in " + delay + " seconds...");
  }
  lines.push_back("error Max retry attempts reached. Giving up.");
  return lines;
}

TEST_F(MqttReconnect, BrokerGoneForGoodCostsThreeAttemptsThenGivesUp) {
  BROKER_TESTS_OR_SKIP();
  struct Case {
    std::chrono::milliseconds delay;
    std::string written;
  };
  // The two delays pin how seconds are written in the log: 200 ms as "0.2" and 1000 ms as "1",
  // without a trailing ".0". Each case starts a broker of its own, because the case before has
  // stopped its broker for good.
  for (const auto& c : {Case{200ms, "0.2"}, Case{1000ms, "1"}}) {
    BrokerProcess broker;
    broker.start();
    auto settings = broker.settings();
    settings.RECONNECT_RETRY_DELAY = c.delay;
    LogCapture logs;
    std::optional<mqtt::MqttConnectionError> error;
    std::chrono::steady_clock::duration took{};
    run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // The client is used without a proxy or the publication helper, so giving up reaches the
      // test as the MqttConnectionError that reconnect() throws. The helper's handling of it is
      // covered by the next test.
      MosquittoClient client(ex, settings);
      co_await client.connect([&]() -> asio::awaitable<void> {
        broker.stop();
        EXPECT_TRUE(co_await poll_until([&] { return !client.is_connected(); }));
        // The clock starts once the loss has been noticed, so `took` covers reconnect() alone.
        // With a 200 ms delay the lower bound is 400 ms plus three times RECONNECT_CHECK_WAIT.
        const auto start = std::chrono::steady_clock::now();
        error = co_await failure_of<mqtt::MqttConnectionError>(client.reconnect());
        took = std::chrono::steady_clock::now() - start;
      });
    });
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "Failed to reconnect to MQTT Broker");
    EXPECT_EQ(logs.matching(kReconnectLines), giving_up_lines(c.written));
    // both retry delays and three checks were waited for
    EXPECT_GE(took, 2 * c.delay + 3 * settings.RECONNECT_CHECK_WAIT);
  }
}

TEST_F(MqttReconnect, GivingUpInThePublicationHelperStopsTheService) {
  BROKER_TESTS_OR_SKIP();
  BrokerProcess broker;
  broker.start();
  LogCapture logs;
  bool stopped = false;
  // Shared between the proxy and the test, so the stop request can still be read after the proxy
  // is gone.
  const auto stop = std::make_shared<ocpp_cs::ServiceStop>();
  TestCounters counters;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    mqtt::MqttProxy proxy(nullptr, stop);
    auto& client = install_client(proxy, ex, broker.settings(), counters);
    co_await proxy.connect([&]() -> asio::awaitable<void> {
      broker.stop();
      EXPECT_TRUE(co_await poll_until([&] { return !client.is_connected(); }));
      // The same exhaustion that reconnect() reports as MqttConnectionError comes out of the
      // helper as ServiceStopped. The request recorded in `stop` carries exit code -1.
      stopped = (co_await failure_of<ocpp_cs::ServiceStopped>(
                     mqtt::publish_mqtt_data_wrapper(proxy, std::string("CP1*"), record("CP1*"))))
                    .has_value();
    });
  });
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(stop->requested().has_value());
  EXPECT_EQ(stop->requested()->exit_code, -1);
  // The settings are used unchanged here, so "0.2" is the retry delay that broker.settings() sets
  // by itself. The restart line has to follow the nine lines of giving up.
  auto expected = giving_up_lines("0.2");
  expected.push_back("error Restart service - failed to connect to MQTT Broker.");
  EXPECT_EQ(logs.matching(kReconnectLines), expected);
}

TEST_F(MqttReconnect, BrokerBackDuringTheRetryDelaySucceedsInTheNextAttempt) {
  BROKER_TESTS_OR_SKIP();
  BrokerProcess broker;
  broker.start();
  auto settings = broker.settings();
  // Long enough for the polling coroutine to see the "Retrying" line and start the broker before
  // the second attempt begins.
  settings.RECONNECT_RETRY_DELAY = 600ms;
  LogCapture logs;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MosquittoClient client(ex, settings);
    co_await client.connect([&]() -> asio::awaitable<void> {
      broker.stop();
      EXPECT_TRUE(co_await poll_until([&] { return !client.is_connected(); }));
      // The broker comes back while the first retry delay runs.
      auto start_later = [](BrokerProcess* b, LogCapture* l) -> asio::awaitable<void> {
        // The pointers come in as parameters, which a coroutine copies into its own frame.
        // Captures would instead be reached through the lambda object, which would then have to
        // outlive the coroutine.
        const bool waiting = co_await poll_until(
            [l] { return !l->matching({"info Retrying in 0.6 seconds..."}).empty(); }, 20s);
        EXPECT_TRUE(waiting) << "the first attempt did not fail";
        b->start();
      };
      // Spawned before reconnect() is awaited, because this coroutine does not go on until the
      // reconnection has ended. The helper gets its turn on the loop while reconnect() waits.
      ocpp_cs::spawn_detached(ex, start_later(&broker, &logs), "start_broker");
      co_await client.reconnect();
      EXPECT_TRUE(client.is_connected());
    });
  });
  EXPECT_EQ(logs.matching(kReconnectLines),
            (std::vector<std::string>{"info Attempting to reconnect to the MQTT broker",
                                      "error Reconnection attempt 1 failed: Failed to reconnect to MQTT Broker.",
                                      "info Retrying in 0.6 seconds...",
                                      "info Attempting to reconnect to the MQTT broker",
                                      "info Reconnected to MQTT Broker"}));
}

TEST_F(MqttReconnect, TwoPublicationsFailingTogetherCauseOneReconnection) {
  BROKER_TESTS_OR_SKIP();
  BrokerProcess broker;
  broker.start();
  auto settings = broker.settings();
  settings.RECONNECT_RETRY_DELAY = 600ms;
  LogCapture logs;
  const auto a = record("CPa*");
  const auto b = record("CPb*");
  std::unique_ptr<Subscriber> sub;
  TestCounters counters;
  const MqttCounts before(counters);
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    mqtt::MqttProxy proxy;
    auto& client = install_client(proxy, ex, settings, counters);
    co_await proxy.connect([&]() -> asio::awaitable<void> {
      broker.stop();
      EXPECT_TRUE(co_await poll_until([&] { return !client.is_connected(); }));
      int done = 0;
      // Captures `proxy` and `done` by reference, so both have to live until the two detached runs
      // have ended. Waiting for `done == 2` before leaving the callback sees to that.
      auto publish = [&](std::string infra_id, mqtt::MqttInfluxData data) -> asio::awaitable<void> {
        co_await mqtt::publish_mqtt_data_wrapper(proxy, std::move(infra_id), std::move(data));
        ++done;
      };
      // The first publication fails and its reconnection fails once; the second fails while the
      // first waits to retry, and waits for the reconnect lock.
      ocpp_cs::spawn_detached(ex, publish("CPa*", a), "publish_a");
      EXPECT_TRUE(co_await poll_until([&] { return !logs.matching({"info Retrying in 0.6 seconds..."}).empty(); }, 20s))
          << "the first reconnection attempt did not fail";
      ocpp_cs::spawn_detached(ex, publish("CPb*", b), "publish_b");
      EXPECT_TRUE(co_await poll_until(
          [&] { return logs.matching({"error Failed to publish data to MQTT: "}).size() == 2; }, 20s))
          << "the second publication did not fail";
      // Started only after both publications have failed, yet still within the first caller's 600
      // ms delay. If it came later, the second attempt would fail as well and the expected log
      // would no longer fit.
      broker.start();
      sub = std::make_unique<Subscriber>("127.0.0.1", broker.port(), "#");
      EXPECT_TRUE(co_await poll_until([&] { return done == 2; }));
      EXPECT_TRUE(co_await poll_until([&] {
        return sub->find("/history/quellora/CPa*", a.get_influx_ready_data()) &&
               sub->find("/history/quellora/CPb*", b.get_influx_ready_data());
      }));
    });
  });
  EXPECT_EQ(logs.matching({"error Failed to publish data to MQTT: "}).size(), 2u);
  // One reconnection (two attempts of the first caller); the second caller finds the connection up.
  EXPECT_EQ(logs.matching(kReconnectLines),
            (std::vector<std::string>{"info Attempting to reconnect to the MQTT broker",
                                      "error Reconnection attempt 1 failed: Failed to reconnect to MQTT Broker.",
                                      "info Retrying in 0.6 seconds...",
                                      "info Attempting to reconnect to the MQTT broker",
                                      "info Reconnected to MQTT Broker", "info Reconnected to MQTT Broker"}));
  const MqttCounts after(counters);
  // Each publication fails once, on its first try. The second caller's wait for the lock is not a
  // further failure.
  EXPECT_EQ(after.failed - before.failed, 2);
  EXPECT_EQ(after.reconnected - before.reconnected, 1);  // the second caller's "Reconnected" made none
}

}  // namespace
