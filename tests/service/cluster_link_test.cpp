// The nodes' channel over the broker: signed messages only, each request run once, an answer
// within the deadline or none.
#include "ocpp_cs/cluster/link.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <cstdlib>

#include "base/metrics.hpp"
#include "base/task.hpp"
#include "mqtt/ocpp2mqtt.hpp"

namespace ocpp_cs::cluster {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "test secret";

Envelope request(std::int64_t deadline_ms = unix_ms_now() + 60000) {
  return Envelope{"request", "node-a", "c-1", deadline_ms, "http", json::object{{"target", "/x"}}};
}

// Only a message signed with the secret and whole comes through; a change anywhere breaks it.
TEST(ClusterMessage, OnlySignedMessagesAreRead) {
  const std::string sealed = seal(request(123), kSecret);
  auto read = unseal(sealed, kSecret);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->from, "node-a");
  EXPECT_EQ(read->corr, "c-1");
  EXPECT_EQ(read->deadline_ms, 123);
  EXPECT_EQ(read->data, (json::object{{"target", "/x"}}));

  std::string tampered = sealed;
  tampered[tampered.find("/x") + 1] = 'y';
  std::string bad_mac = sealed;
  bad_mac[0] = bad_mac[0] == '0' ? '1' : '0';
  const std::string unsigned_json = sealed.substr(65);
  const std::string resigned_not_object = seal(request(), kSecret).substr(0, 65) + "[1]";
  const std::pair<std::string, std::string_view> refused[] = {
      {sealed, "other secret"}, {tampered, kSecret}, {bad_mac, kSecret},          {unsigned_json, kSecret},
      {"", kSecret},            {sealed.substr(0, 64), kSecret}, {resigned_not_object, kSecret},
  };
  for (const auto& [payload, secret] : refused) EXPECT_FALSE(unseal(payload, secret)) << payload;
}

std::optional<mqtt::MqttSettings> broker() {
  const char* host = std::getenv("OCPP_TEST_MQTT_HOST");
  const char* port = std::getenv("OCPP_TEST_MQTT_PORT");
  if (!host || !port) return std::nullopt;
  mqtt::MqttSettings s;
  s.HOST = host;
  s.PORT = std::atoi(port);
  return s;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class ClusterLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = broker();
    if (!b) GTEST_SKIP() << "OCPP_TEST_MQTT_* not set";
    settings_ = *b;
    prefix_ = "link-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mqtt::init_mosquitto_library();
  }
  std::unique_ptr<Link> node(const std::string& id, std::string_view secret = kSecret) {
    return std::make_unique<Link>(ioc_.get_executor(), settings_, LinkOptions{id, prefix_, std::string(secret), 100ms});
  }
  // Runs the links until `body` ends.
  void run(std::vector<Link*> links, std::function<asio::awaitable<void>()> body) {
    for (auto* l : links) spawn_detached(ioc_.get_executor(), l->run(), "link");
    auto done = asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        bool all = true;
        for (auto* l : links) all = all && l->is_connected();
        if (all) break;
        co_await pause(50ms);
      }
      co_await body();
      for (auto* l : links) l->stop();
    }, asio::use_future);
    ioc_.run_for(30s);
    done.get();
  }

  asio::io_context ioc_;
  mqtt::MqttSettings settings_;
  std::string prefix_;
};

// A request reaches its node's handler and the answer comes back; a node that does not exist,
// or one with another secret, gives no answer within the deadline (and runs nothing).
TEST_F(ClusterLinkTest, AskAnswersOrTimesOut) {
  auto a = node("node-a"), b = node("node-b"), stranger = node("node-c", "wrong secret");
  int b_ran = 0, stranger_ran = 0;
  b->on_request([&](std::string op, json::object data, std::string from) -> asio::awaitable<json::object> {
    ++b_ran;
    co_return json::object{{"op", op}, {"from", from}, {"echo", data}};
  });
  stranger->on_request([&](std::string, json::object, std::string) -> asio::awaitable<json::object> {
    ++stranger_ran;
    co_return json::object{};
  });
  run({a.get(), b.get(), stranger.get()}, [&]() -> asio::awaitable<void> {
    json::object question{{"n", 1}}, nothing;
    auto answer = co_await a->ask("node-b", "ping", question, 5s);
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_EQ(*answer, (json::object{{"op", "ping"}, {"from", "node-a"}, {"echo", json::object{{"n", 1}}}}));
    EXPECT_FALSE(co_await a->ask("node-x", "ping", nothing, 300ms));
    EXPECT_FALSE(co_await a->ask("node-c", "ping", nothing, 500ms));
  });
  EXPECT_EQ(b_ran, 1);
  EXPECT_EQ(stranger_ran, 0);
  EXPECT_EQ(stranger->counts().refused, 1u);
}

// A request delivered twice runs once and is answered twice; one past its deadline is not run.
TEST_F(ClusterLinkTest, DuplicatesRunOnceAndLateRequestsNotAtAll) {
  auto b = node("node-b");
  int ran = 0;
  b->on_request([&](std::string, json::object, std::string) -> asio::awaitable<json::object> {
    ++ran;
    co_return json::object{{"ok", true}};
  });
  mqtt::Ocpp2Mqtt raw(ioc_.get_executor(), settings_);
  int replies = 0;
  raw.set_message_handler([&](const mqtt::Ocpp2Mqtt::Message& m) {
    if (auto e = unseal(m.payload, kSecret); e && e->kind == "reply" && e->corr == "dup-1") ++replies;
  });
  run({b.get()}, [&]() -> asio::awaitable<void> {
    std::function<asio::awaitable<void>()> body = [&]() -> asio::awaitable<void> {
      const std::string replies_topic = prefix_ + "/node-a/reply", requests_topic = prefix_ + "/node-b/request";
      co_await raw.subscribe(replies_topic, 1);
      auto once = request();
      once.corr = "dup-1";
      const std::string sealed = seal(once, kSecret);
      for (int i = 0; i < 2; ++i) {
        co_await raw.publish(requests_topic, sealed, 1);
        co_await pause(200ms);
      }
      auto late = request(unix_ms_now() - 1000);
      late.corr = "late-1";
      const std::string sealed_late = seal(late, kSecret);
      co_await raw.publish(requests_topic, sealed_late, 1);
      for (int i = 0; i < 40 && (replies < 2 || b->counts().late < 1); ++i) co_await pause(50ms);
    };
    co_await raw.connect(std::move(body));
  });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(replies, 2);
  EXPECT_EQ(b->counts().duplicates, 1u);
  EXPECT_EQ(b->counts().late, 1u);
  const std::string exposed = metrics::exposition_text();
  for (const char* outcome : {"run", "duplicate", "late"})
    EXPECT_NE(exposed.find(std::string(R"(ocpp_cs_cluster_requests_total{direction="received",op="http",outcome=")") +
                           outcome + R"("})"),
              std::string::npos)
        << outcome;
}

}  // namespace
}  // namespace ocpp_cs::cluster
