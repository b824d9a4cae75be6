// The nodes' channel over the broker: signed messages only, each request run once, an answer
// within the deadline or none.
#include "ocpp_cs/cluster/link.hpp"
#include "ocpp_cs/cluster/seen_requests.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <deque>

#include "ocpp_cs/service_metrics.hpp"
#include "base/task.hpp"
#include "mqtt/mosquitto_client.hpp"

namespace ocpp_cs::cluster {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "test secret";
const std::string kKey = link_key(kSecret);

Envelope request(std::int64_t deadline_ms = unix_ms_now() + 60000) {
  return Envelope{"request", "node-a", "node-b", "c-1", deadline_ms, "http", json::object{{"target", "/x"}}};
}

// Only a message sealed with the key and whole comes through; the broker sees none of it.
TEST(ClusterMessage, OnlyMessagesSealedWithTheKeyAreRead) {
  EXPECT_EQ(kKey.size(), 32u);
  EXPECT_EQ(link_key(kSecret), kKey);
  EXPECT_NE(link_key("other secret"), kKey);

  const std::string sealed = seal(request(123), kKey);
  auto read = unseal(sealed, kKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->from, "node-a");
  EXPECT_EQ(read->to, "node-b");
  EXPECT_EQ(read->corr, "c-1");
  EXPECT_EQ(read->deadline_ms, 123);
  EXPECT_EQ(read->data, (json::object{{"target", "/x"}}));
  for (const char* visible : {"/x", "node-a", "target", "request"})
    EXPECT_EQ(sealed.find(visible), std::string::npos) << visible;
  // A fresh nonce each time: the same message never looks the same twice.
  EXPECT_NE(seal(request(123), kKey), sealed);

  auto flipped = [&](std::size_t at) {
    std::string t = sealed;
    t[at] = static_cast<char>(t[at] ^ 1);
    return t;
  };
  const std::string no_destination =
      seal_text(R"({"kind":"request","from":"node-a","corr":"c","deadline":1,"op":"x","data":{}})", kKey);
  const std::string old_signed_form = std::string(64, '0') + " " + R"({"kind":"request","from":"node-a","to":"node-b",)"
                                      R"("corr":"c","deadline":1,"op":"x","data":{}})";
  const std::pair<std::string, std::string> refused[] = {
      {sealed, link_key("other secret")},
      {sealed, std::string(kSecret)},  // the secret itself is not the key
      {flipped(0), kKey},                  // nonce
      {flipped(20), kKey},                 // ciphertext
      {flipped(sealed.size() - 1), kKey},  // tag
      {sealed.substr(0, sealed.size() - 1), kKey},
      {"", kKey},
      {sealed.substr(0, 27), kKey},
      {seal_text("[1]", kKey), kKey},
      {no_destination, kKey},
      {old_signed_form, kKey},
  };
  for (const auto& [payload, key] : refused) EXPECT_FALSE(unseal(payload, key)) << payload.size();
}

// The table of requests seen never wedges: at any rate, a request is refused only while `cap`
// unexpired ones are remembered, and is admitted again once earlier ones expired.
TEST(SeenRequests, ARequestIsRefusedOnlyWhileTheUnexpiredOnesFillTheTable) {
  struct Row {
    int per_second, window_ms, seconds;
    std::size_t cap;
  };
  const Row rows[] = {
      {1430, 35000, 100, 100000},  // sustained forwarding at the default window
      {4000, 35000, 60, 100000},   // more than the table holds: refusals while the window is full
      {200, 1000, 20, 100},        // a small table, refusing and admitting in turn
      {50, 30000, 10, 100000},     // light load
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.per_second << "/s, window " << row.window_ms << " ms, " << row.seconds
                                      << " s, cap " << row.cap);
    std::int64_t now = 0;
    SeenRequests seen(row.cap, [&now] { return now; });
    std::deque<std::int64_t> remembered;  // deadlines of the admitted ones, in order
    std::size_t refused = 0, admitted_after_refusal = 0;
    const std::int64_t total = std::int64_t{row.per_second} * row.seconds;
    for (std::int64_t i = 0; i < total; ++i) {
      now = i * 1000 / row.per_second;
      while (!remembered.empty() && remembered.front() < now) remembered.pop_front();
      const std::string corr = "c" + std::to_string(i);
      const auto verdict = seen.admit(corr, now + row.window_ms).verdict;
      if (remembered.size() < row.cap) {
        ASSERT_EQ(verdict, SeenRequests::Verdict::fresh) << "request " << i << " with " << remembered.size()
                                                         << " unexpired remembered";
        remembered.push_back(now + row.window_ms);
        if (refused) ++admitted_after_refusal;
        // Delivered again within its window: seen, not run again.
        if (i % 1000 == 0) {
          EXPECT_EQ(seen.admit(corr, now + row.window_ms).verdict, SeenRequests::Verdict::duplicate);
        }
      } else {
        ASSERT_EQ(verdict, SeenRequests::Verdict::full) << "request " << i;
        ++refused;
      }
    }
    if (refused) {
      EXPECT_GT(admitted_after_refusal, 0u);
    }
    // Once every deadline passed, the table holds only what came since.
    now += row.window_ms + 1;
    EXPECT_EQ(seen.admit("late", now + 10).verdict, SeenRequests::Verdict::fresh);
    EXPECT_EQ(seen.size(), 1u);
  }
}

TEST(SeenRequests, TheAnswerIsKeptForADuplicateUntilTheDeadline) {
  std::int64_t now = 1000;
  SeenRequests seen(10, [&now] { return now; });
  ASSERT_EQ(seen.admit("a", 2000).verdict, SeenRequests::Verdict::fresh);
  EXPECT_EQ(seen.admit("a", 2000).answer, nullptr);  // still running: nothing to send again
  seen.answered("a", "sealed answer");
  const auto again = seen.admit("a", 2000);
  ASSERT_EQ(again.verdict, SeenRequests::Verdict::duplicate);
  ASSERT_NE(again.answer, nullptr);
  EXPECT_EQ(*again.answer, "sealed answer");
  now = 2001;
  EXPECT_EQ(seen.admit("b", 3000).verdict, SeenRequests::Verdict::fresh);
  EXPECT_EQ(seen.size(), 1u);  // "a" and its answer left at its deadline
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
  // A node counting into the test's metrics.
  std::unique_ptr<Link> node(const std::string& id, std::string_view secret = kSecret) {
    LinkOptions options;
    options.node_id = id;
    options.topic_prefix = prefix_;
    options.secret = std::string(secret);
    options.retry_delay = 100ms;
    options.metrics = metrics_;
    return std::make_unique<Link>(ioc_.get_executor(), settings_, std::move(options));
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

  std::shared_ptr<ServiceMetrics> metrics_ = std::make_shared<ServiceMetrics>();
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
  mqtt::MosquittoClient raw(ioc_.get_executor(), settings_);
  int replies = 0;
  raw.set_message_handler([&](const mqtt::MosquittoClient::Message& m) {
    if (auto e = unseal(m.payload, kKey); e && e->kind == "reply" && e->corr == "dup-1") ++replies;
  });
  run({b.get()}, [&]() -> asio::awaitable<void> {
    std::function<asio::awaitable<void>()> body = [&]() -> asio::awaitable<void> {
      const std::string replies_topic = prefix_ + "/node-a/reply", requests_topic = prefix_ + "/node-b/request";
      co_await raw.subscribe(replies_topic, 1);
      auto once = request();
      once.corr = "dup-1";
      const std::string sealed = seal(once, kKey);
      for (int i = 0; i < 2; ++i) {
        co_await raw.publish(requests_topic, sealed, 1);
        co_await pause(200ms);
      }
      auto late = request(unix_ms_now() - 1000);
      late.corr = "late-1";
      const std::string sealed_late = seal(late, kKey);
      co_await raw.publish(requests_topic, sealed_late, 1);
      for (int i = 0; i < 40 && (replies < 2 || b->counts().late < 1); ++i) co_await pause(50ms);
    };
    co_await raw.connect(std::move(body));
  });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(replies, 2);
  EXPECT_EQ(b->counts().duplicates, 1u);
  EXPECT_EQ(b->counts().late, 1u);
  const std::string exposed = metrics_->exposition_text();
  for (const char* outcome : {"run", "duplicate", "late"})
    EXPECT_NE(exposed.find(std::string(R"(ocpp_cs_cluster_requests_total{direction="received",op="http",outcome=")") +
                           outcome + R"("})"),
              std::string::npos)
        << outcome;
}

// A request sealed for one node and replayed on another node's topic (by anyone who can publish
// to the broker) does not run there.
TEST_F(ClusterLinkTest, ARequestForAnotherNodeDoesNotRun) {
  auto c = node("node-c");
  int ran = 0;
  c->on_request([&](std::string, json::object, std::string) -> asio::awaitable<json::object> {
    ++ran;
    co_return json::object{};
  });
  mqtt::MosquittoClient raw(ioc_.get_executor(), settings_);
  run({c.get()}, [&]() -> asio::awaitable<void> {
    std::function<asio::awaitable<void>()> body = [&]() -> asio::awaitable<void> {
      auto for_b = request();  // addressed to node-b
      for_b.corr = "replayed-1";
      co_await raw.publish(prefix_ + "/node-c/request", seal(for_b, kKey), 1);
      for (int i = 0; i < 100 && c->counts().refused < 1; ++i) co_await pause(50ms);
    };
    co_await raw.connect(std::move(body));
  });
  EXPECT_EQ(c->counts().refused, 1u);
  EXPECT_EQ(ran, 0);
  EXPECT_NE(metrics_->exposition_text().find(
                R"(ocpp_cs_cluster_requests_total{direction="received",op="http",outcome="misaddressed"})"),
            std::string::npos);
}

}  // namespace
}  // namespace ocpp_cs::cluster
