// The MQTT client against a real broker: topics, flags, payloads, the connection scope and refusals.
#include <mosquitto.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "mqtt/influx_data.hpp"
#include "mqtt/mosquitto_client.hpp"
#include "mqtt/proxy.hpp"
#include "mqtt_helpers.hpp"

namespace {

using namespace mqtt_test;
using mqtt::MqttError;
using mqtt::MqttNotConnected;
using mqtt::MosquittoClient;
using ocpp_cs::TextMap;

// Expands to two declarations with a test between them, so it has to stand as statements in the
// test body, where `var` stays in scope as a const settings object. GTEST_SKIP returns from the
// enclosing function, which rules the macro out inside the coroutine lambdas, since a coroutine
// may not contain a plain return.
#define SHARED_BROKER_OR_SKIP(var)                                                        \
  auto var##_found = shared_broker();                                                     \
  if (!var##_found) GTEST_SKIP() << "OCPP_TEST_MQTT_HOST / OCPP_TEST_MQTT_PORT not set"; \
  const mqtt::MqttSettings var = *var##_found

// Each call puts a fresh nonce into the request, so two records for the same infra_id never have
// equal payloads. A test that compares what arrived with what was sent must therefore keep the
// record, or its payload text, instead of calling this twice. The fixed time and response leave
// the nonce and the infra_id as the only varying parts.
mqtt::MqttInfluxData heartbeat_record(std::optional<std::string> infra_id) {
  mqtt::MqttInfluxData d;
  d.infra_id = std::move(infra_id);
  d.action = "Heartbeat";
  d.time = "2024-05-01 10:00:00.123456";
  d.request = TextMap{{"nonce", unique_text("hb")}};
  d.response = TextMap{{"current_time", ocpp_cs::TextValue("2024-05-01T10:00:00Z")}};
  return d;
}

// Leaves the service's proxy without a client even when the test fails half-way.

asio::awaitable<void> nothing() { co_return; }

// Runs the cases one after another over a single connection. Every case sends its own payload, so
// a match on topic and payload belongs to this case and not to other traffic that the wide filter
// lets through.
TEST(MqttClient, PublicationsArriveOnTheirTopicsWithTheirFlags) {
  SHARED_BROKER_OR_SKIP(settings);
  enum Kind { kHistory, kCharge, kPlain };
  struct Case {
    Kind kind;
    std::optional<std::string> postfix;
    std::string topic;
    int qos;
    bool retain;
  };
  const std::string plain_topic = "/test/ocpp2mqtt/" + unique_text("flags");
  // An absent postfix and an empty one both have to give the bare topic, with no trailing slash,
  // while "CP1*" becomes the last topic level. The plain case uses QoS 1 with retain because the
  // other rows expect 0 and false, which a subscriber that lost the flags would report as well.
  const std::vector<Case> cases = {
      {kHistory, "CP1*", "/history/quellora/CP1*", 0, false},
      {kHistory, std::nullopt, "/history/quellora", 0, false},
      {kHistory, "", "/history/quellora", 0, false},
      {kCharge, "CP1*", "/charge/quellora/CP1*", 0, false},
      // shows that the subscriber does see the flags
      {kPlain, std::nullopt, plain_topic, 1, true},
  };
  // Created before the loop starts: the constructor blocks until the broker has acknowledged the
  // subscription, so the first publication cannot slip past. It connects by itself and stays
  // independent of the client under test.
  Subscriber sub(settings.HOST, settings.PORT, "#");
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MosquittoClient client(ex, settings);
    co_await client.connect([&]() -> asio::awaitable<void> {
      for (const auto& c : cases) {
        const std::string payload = heartbeat_record(c.postfix).get_influx_ready_data();
        if (c.kind == kHistory) co_await client.publish_history_data(c.postfix, payload);
        else if (c.kind == kCharge) co_await client.publish_charge_data(c.postfix, payload);
        else co_await client.publish(c.topic, payload, c.qos, c.retain);
        // Checks inside the coroutine use EXPECT and not ASSERT, because a failing ASSERT is a
        // plain return and would not compile here. That is why the flags are compared under a
        // separate `if`, which skips them when nothing arrived.
        EXPECT_TRUE(co_await poll_until([&] { return sub.find(c.topic, payload).has_value(); })) << c.topic;
        if (auto got = sub.find(c.topic, payload)) {
          EXPECT_EQ(got->qos, c.qos) << c.topic;
          EXPECT_EQ(got->retain, c.retain) << c.topic;
        }
      }
      co_await client.publish(plain_topic, "", 1, true);  // clears the retained message
    });
  });
}

// The record is built once and used both for the expected payload and for the publication; a
// second heartbeat_record() would carry another nonce and never match. The proxy takes over the
// client, and its connect() opens the scope in which the helper publishes.
TEST(MqttClient, WrapperPublishesTheJsonFormThroughTheInstalledClient) {
  SHARED_BROKER_OR_SKIP(settings);
  LogCapture logs;
  Subscriber sub(settings.HOST, settings.PORT, "/history/quellora/#");
  const auto record = heartbeat_record("CP1*");
  const std::string payload = record.get_influx_ready_data();
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    mqtt::MqttProxy proxy(std::make_unique<MosquittoClient>(ex, settings));
    co_await proxy.connect([&]() -> asio::awaitable<void> {
      co_await mqtt::publish_mqtt_data_wrapper(proxy, std::string("CP1*"), record);
      EXPECT_TRUE(co_await poll_until([&] { return sub.find("/history/quellora/CP1*", payload).has_value(); }));
    });
  });
  // count() compares whole lines, so these checks fix the exact wording and level as well as the
  // number: one connection and one publication, each logged once.
  EXPECT_EQ(logs.count("debug Connected to MQTT Broker"), 1);
  EXPECT_EQ(logs.count("debug Publishing to /history/quellora/CP1*: " + payload), 1);
}

// Collects one operation of each kind and expects the same error from all of them. failure_of
// catches MqttNotConnected only, so a failure of an unrelated type leaves the coroutine and is
// rethrown by run_on_loop, which fails the test.
TEST(MqttClient, WithoutAConnectionEveryOperationFailsAsNotConnected) {
  // No broker needed: the client never connects.
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto owned = std::make_unique<MosquittoClient>(ex, mqtt::MqttSettings{});
    // The reference is taken before the unique_ptr moves into the proxy. Moving the pointer leaves
    // the object where it is, so `client` and the proxy's client are the same object for as long
    // as the proxy lives.
    auto& client = *owned;
    mqtt::MqttProxy proxy(std::move(owned));
    // An asio awaitable does not start its body until it is awaited, so filling the vector
    // performs no operation; each one runs, in this order, inside the loop below.
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(client.publish("/t", "x"));
    ops.push_back(client.publish_history_data(std::string("CP1*"), "x"));
    ops.push_back(client.publish_charge_data(std::nullopt, "x"));
    ops.push_back(client.subscribe("/t"));
    ops.push_back(mqtt::publish_mqtt_data_wrapper(proxy, std::string("CP1*"), heartbeat_record("CP1*")));
    for (auto& op : ops) {
      auto error = co_await failure_of<MqttNotConnected>(std::move(op));
      EXPECT_TRUE(error.has_value()) << "no failure";
      if (error) {
        EXPECT_STREQ(error->what(), "Client is not connected");
      }
    }
  });
}

// A refused connection has to show up in three places: as an MqttError to the caller, as one error
// line in the log, and as a body that was never entered.
TEST(MqttClient, ConnectFailureIsLoggedPassedOnAndSkipsTheBody) {
  BrokerProcess never_started;  // a free port that nothing listens on
  LogCapture logs;
  bool body_ran = false;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MosquittoClient client(ex, never_started.settings());
    auto error = co_await failure_of<MqttError>(client.connect([&]() -> asio::awaitable<void> {
      body_ran = true;
      co_return;
    }));
    EXPECT_TRUE(error.has_value());
  });
  EXPECT_FALSE(body_ran);
  // Only the fixed start of the line is matched, and the reason is looked up afterwards. The
  // ASSERT on the size must come before lines[0] is read, as the vector may be empty.
  const auto lines = logs.matching({"error Failed to connect to MQTT Broker: "});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Connection refused"), std::string::npos) << lines[0];
}

// '#' is a subscription wildcard and is not allowed in a topic that is published to, so
// "/history/quellora/CP#" is refused by the library's own check of its arguments. Such an error
// says nothing about the connection, hence lost_connection must be false and no reconnection may
// follow.
TEST(MqttClient, InvalidTopicIsRefusedWithoutReconnecting) {
  SHARED_BROKER_OR_SKIP(settings);
  LogCapture logs;
  // The id is unique to this run, so the topic checked at the end cannot hold a message from
  // another test on the shared broker.
  const std::string good_infra_id = unique_text("CPok") + "*";
  const auto good = heartbeat_record(good_infra_id);
  Subscriber sub(settings.HOST, settings.PORT, "/history/quellora/#");
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto owned = std::make_unique<MosquittoClient>(ex, settings);
    auto& client = *owned;
    mqtt::MqttProxy proxy(std::move(owned));
    co_await client.connect([&]() -> asio::awaitable<void> {
      auto error = co_await failure_of<MqttError>(client.publish("/history/quellora/CP#", "x"));
      EXPECT_TRUE(error.has_value());
      if (error) {
        EXPECT_EQ(error->code, MOSQ_ERR_INVAL);
        EXPECT_FALSE(error->lost_connection);
      }
      // Through the publication helper: logged and dropped, the connection stays in use.
      co_await mqtt::publish_mqtt_data_wrapper(proxy, std::string("CP#"), heartbeat_record("CP#"));
      // Sent right after the refused publication over the same client: its arrival shows that the
      // connection survived.
      co_await mqtt::publish_mqtt_data_wrapper(proxy, good_infra_id, good);
      EXPECT_TRUE(co_await poll_until([&] {
        return sub.find("/history/quellora/" + good_infra_id, good.get_influx_ready_data()).has_value();
      }));
    });
  });
  // Two publications are refused, but one such line is expected: the direct publish() hands its
  // error to the caller, and the helper is the one that logs it. Code 3 is MOSQ_ERR_INVAL, the
  // same value checked on the error above.
  EXPECT_EQ(logs.matching({"error Failed to publish data to MQTT: [code:3] "}).size(), 1u);
  EXPECT_TRUE(logs.matching({"info Attempting to reconnect", "info Reconnected"}).empty());
}

// Follows a client past the end of its connection scope. connect() with an empty body leaves a
// client object without a connection, so publishing fails with MOSQ_ERR_NO_CONN and
// lost_connection set, unlike the MqttNotConnected of a client that never connected. After
// reconnect() the same payload must get through.
TEST(MqttClient, AfterTheScopeThePublicationReportsTheLostConnectionAndReconnectRestoresIt) {
  SHARED_BROKER_OR_SKIP(settings);
  LogCapture logs;
  Subscriber sub(settings.HOST, settings.PORT, "/history/quellora/#");
  const std::string infra_id = unique_text("CPafter") + "*";
  const std::string payload = heartbeat_record(infra_id).get_influx_ready_data();
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MosquittoClient client(ex, settings);
    co_await client.connect(nothing);
    // The two answers differ on purpose: the client object outlives the scope, while its
    // connection ends with it.
    EXPECT_TRUE(client.has_client());
    EXPECT_FALSE(client.is_connected());
    auto error = co_await failure_of<MqttError>(client.publish_history_data(infra_id, payload));
    EXPECT_TRUE(error.has_value());
    if (error) {
      EXPECT_EQ(error->code, MOSQ_ERR_NO_CONN);
      EXPECT_TRUE(error->lost_connection);
    }
    co_await client.reconnect();
    co_await client.publish_history_data(infra_id, payload);
    EXPECT_TRUE(co_await poll_until([&] { return sub.find("/history/quellora/" + infra_id, payload).has_value(); }));
  });
  // Compares the whole vector, so the attempt must be logged before the success and each exactly
  // once.
  EXPECT_EQ(logs.matching({"info Attempting to reconnect", "info Reconnected"}),
            (std::vector<std::string>{"info Attempting to reconnect to the MQTT broker", "info Reconnected to MQTT Broker"}));
}

// reconnect() inside the scope finds the connection up. The prefix "info " selects every info line
// of the captured loggers, so the single expected entry also proves that no "Attempting to
// reconnect" line was written.
TEST(MqttClient, ReconnectWhileConnectedReturnsAtOnce) {
  SHARED_BROKER_OR_SKIP(settings);
  LogCapture logs;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MosquittoClient client(ex, settings);
    co_await client.connect([&]() -> asio::awaitable<void> { co_await client.reconnect(); });
  });
  EXPECT_EQ(logs.matching({"info "}), std::vector<std::string>{"info Reconnected to MQTT Broker"});
}

// The two clients share one loop. The listener subscribes before the publisher connects, because
// the message is not retained and a later subscription would miss it. The wait takes place in the
// listener's scope, after the publisher's scope has already ended.
TEST(MqttClient, SubscriptionDeliversMessagesToTheHandler) {
  SHARED_BROKER_OR_SKIP(settings);
  LogCapture logs;
  const std::string topic = "/test/ocpp2mqtt/" + unique_text("sub");
  std::vector<MosquittoClient::Message> received;
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MosquittoClient publisher(ex, settings);
    MosquittoClient listener(ex, settings);
    listener.set_message_handler([&](const MosquittoClient::Message& m) { received.push_back(m); });
    co_await listener.connect([&]() -> asio::awaitable<void> {
      co_await listener.subscribe(topic);
      co_await publisher.connect([&]() -> asio::awaitable<void> { co_await publisher.publish(topic, "hello"); });
      EXPECT_TRUE(co_await poll_until([&] { return !received.empty(); }));
    });
  });
  // The size is asserted first because the next checks index the vector; it also catches a message
  // delivered twice.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].topic, topic);
  EXPECT_EQ(received[0].payload, "hello");
  EXPECT_EQ(logs.count("debug Subscribed to topic: " + topic), 1);
}

// Checks the exact text of a record whose tag name, measurement and time are all given by the
// caller, in place of the defaults that the TLS test uses.
TEST(MqttClient, ExchangeIsPublishedAsAHistoryRecordUnderTheGivenTagName) {
  SHARED_BROKER_OR_SKIP(settings);
  const std::string postfix = unique_text("EVSE") + "*1";
  Subscriber sub(settings.HOST, settings.PORT, "/history/quellora/#");
  // The request is itself a string inside the JSON, written with single quotes as {'id_tag':
  // 'ABC'}, and the empty response becomes "{}". The time has no fraction because the DateTime
  // below has zero in its last field; heartbeat_record shows the form with one.
  const std::string expected = "{\"measurement\": \"cp_test\", \"tags\": {\"evse_id\": \"" + postfix +
                               "\", \"action\": \"Authorize\"}, \"time\": \"2024-05-01 10:00:00\", \"fields\": "
                               "{\"request\": \"{'id_tag': 'ABC'}\", \"response\": \"{}\"}}";
  run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MosquittoClient client(ex, settings);
    co_await client.connect([&]() -> asio::awaitable<void> {
      ocpp_cs::TextValue request = TextMap{{"id_tag", ocpp_cs::TextValue("ABC")}};
      const ocpp_cs::DateTime time{2024, 5, 1, 10, 0, 0, 0};
      const std::string action = "Authorize", tag = "evse_id", measurement = "cp_test";
      co_await client.push_rr_to_mqtt(postfix, action, request, TextMap{}, tag, measurement, time);
      // Waits for anything on the topic, not for the expected payload. A wrong payload then ends
      // the wait at once and appears in the comparison below, where waiting for the right one
      // would only report a timeout.
      EXPECT_TRUE(co_await poll_until([&] { return !sub.on_topic("/history/quellora/" + postfix).empty(); }));
    });
  });
  const auto got = sub.on_topic("/history/quellora/" + postfix);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, expected);
}

// The shared broker only decides whether the test runs; the connections go to a broker of its own
// that refuses anonymous clients. The password contains a space and an '@', so it must reach the
// broker unaltered.
TEST(MqttClient, UserNameAndPasswordAreSent) {
  SHARED_BROKER_OR_SKIP(shared);
  BrokerProcess broker("allow_anonymous false\npassword_file {dir}/passwd\n");
  // -c creates the file and -b takes the password from the command line. The folder exists since
  // the constructor ran, and the file has to be there before start(), because the configuration
  // names it.
  const std::string command =
      "mosquitto_passwd -c -b '" + (broker.dir() / "passwd").string() + "' ocpp 'p@ss word' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // A broker started as root reads the file after dropping to its own user.
  std::filesystem::permissions(broker.dir(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  // The folder comes from mkdtemp and is open to its owner only, so both the folder and the file
  // need an extra permission.
  std::filesystem::permissions(broker.dir() / "passwd", std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  broker.start();
  struct Case {
    std::string user, password;
    bool accepted;
  };
  // A right password, a wrong one, and no credentials at all. The last is refused because the
  // broker was configured with allow_anonymous false.
  const std::vector<Case> cases = {{"ocpp", "p@ss word", true}, {"ocpp", "wrong", false}, {"", "", false}};
  for (const auto& c : cases) {
    auto settings = broker.settings();
    settings.USER = c.user;
    settings.PASSWORD = c.password;
    bool connected = false;
    std::optional<MqttError> error;
    run_on_loop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      MosquittoClient client(ex, settings);
      error = co_await failure_of<MqttError>(client.connect([&]() -> asio::awaitable<void> {
        // Recorded inside the body, so it stays false both when connect() fails and when the body
        // runs without a live connection.
        connected = client.is_connected();
        co_return;
      }));
    });
    EXPECT_EQ(connected, c.accepted) << c.user << "/" << c.password;
    EXPECT_EQ(error.has_value(), !c.accepted) << c.user << "/" << c.password;
    if (error) {
      EXPECT_NE(std::string(error->what()).find("not authorised"), std::string::npos) << error->what();
    }
  }
}


// A throwaway authority and a broker certificate it signed for the name "localhost" only (not
// for an address), made in `dir` for one test.
void make_certificates(const std::filesystem::path& dir, const std::string& stem) {
  // Makes an authority that signs itself, then a server key with a signing request, then the
  // certificate signed by that authority. The name goes into an extension file handed to the
  // signing step. -nodes leaves the keys without a passphrase, so the broker can load them
  // unattended. All file names start with the stem, which lets "good" and "other" share one
  // folder, and && stops at the first step that fails.
  const std::string script =
      "cd '" + dir.string() + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + stem + " test authority' -keyout " + stem +
      "-ca.key -out " + stem + "-ca.pem && "
      "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout " + stem + "-server.key -out " + stem +
      "-server.csr && "
      "printf 'subjectAltName=DNS:localhost\\n' > " + stem + "-san.ext && "
      "openssl x509 -req -in " + stem + "-server.csr -CA " + stem + "-ca.pem -CAkey " + stem + "-ca.key -CAcreateserial "
      "-days 2 -extfile " + stem + "-san.ext -out " + stem + "-server.pem && chmod a+r *";
  // The parentheses run the chain in a subshell, so the redirection covers the output of every
  // step and not just the last one.
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << script;
}

// Sets an environment variable for the life of the object (none: leaves it alone).
class ScopedEnv {
 public:
  // An empty value means "do not touch", which the destructor has to know as well, hence set_.
  // Only the pointer to the name is kept, so the name must outlive the object, as a string literal
  // does.
  ScopedEnv(const char* name, const std::string& value) : name_(name), set_(!value.empty()) {
    if (set_) ::setenv(name_, value.c_str(), 1);
  }
  // Removes the variable; a value it had before the constructor ran is not put back.
  ~ScopedEnv() {
    if (set_) ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool set_;
};

// Over TLS the broker's certificate must chain to the configured authority (or the system's
// trust store) and name the host connected to. Every refusal ends the attempt at once, reported
// once, like a refused plain connection; only the trusted broker gets the history record.
TEST(MqttClient, TlsConnectionChecksTheBrokersCertificateAndFailsPromptly) {
  // Chosen before the broker object exists, because the port goes into its configuration text.
  const int plain_port = free_loopback_port();
  // The constructor writes its own listener line first, and mosquitto applies certfile and keyfile
  // to the listener above them. The first port therefore speaks TLS, and the listener added at the
  // end stays plain. allow_anonymous has to be repeated because extra text replaces the default.
  BrokerProcess broker("allow_anonymous true\ncertfile {dir}/good-server.pem\nkeyfile {dir}/good-server.key\n"
                       "listener " + std::to_string(plain_port) + " 127.0.0.1\n");
  // "good" signs the certificate the broker presents; from "other" only the authority is used, as
  // one that did not sign it. Both must be written before start(), which needs the good pair.
  make_certificates(broker.dir(), "good");
  make_certificates(broker.dir(), "other");
  // A broker started as root reads its key after dropping to its own user.
  std::filesystem::permissions(broker.dir(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::add);
  broker.start();
  BrokerProcess never_started;  // a free port that nothing listens on
  // Listens on the plain port of the same broker, so it sees what arrives over TLS without
  // depending on TLS itself.
  Subscriber sub("127.0.0.1", plain_port, "/history/quellora/#");
  const std::string good_ca = (broker.dir() / "good-ca.pem").string();
  const std::string other_ca = (broker.dir() / "other-ca.pem").string();
  struct Case {
    std::string name;
    std::string host;
    int port;
    bool tls;
    std::string ca_file;
    std::string system_store;  // stands in for the system's trust store (empty: the real one)
    bool accepted;
    std::string error;  // part of the logged failure
  };
  const std::vector<Case> cases = {
      {"trusted authority", "localhost", broker.port(), true, good_ca, "", true, ""},
      {"system store holding the authority", "localhost", broker.port(), true, "", good_ca, true, ""},
      {"other authority", "localhost", broker.port(), true, other_ca, "", false, "[code:8] A TLS error occurred."},
      {"system store without the authority", "localhost", broker.port(), true, "", "", false,
       "[code:8] A TLS error occurred."},
      {"address the certificate does not name", "127.0.0.1", broker.port(), true, good_ca, "", false,
       "[code:8] A TLS error occurred."},
      {"plain client at the TLS listener", "localhost", broker.port(), false, "", "", false, ""},
      {"TLS client at a plain listener", "localhost", plain_port, true, good_ca, "", false, ""},
      {"TLS client where nothing listens", "localhost", never_started.port(), true, good_ca, "", false,
       "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SSL_CERT_FILE is the variable from which OpenSSL takes its default certificate file. It is
    // set before the client is made and removed at the end of each round, so no row inherits the
    // store of another.
    ScopedEnv store("SSL_CERT_FILE", c.system_store);
    auto settings = broker.settings();
    settings.HOST = c.host;
    settings.PORT = c.port;
    settings.TLS = c.tls;
    settings.TLS_CA_FILE = c.ca_file;
    const std::string postfix = unique_text("CPtls") + "*";
    // Made anew for each row, so the failures counted below belong to this attempt alone.
    LogCapture logs;
    bool published = false;
    std::optional<MqttError> error;
    const auto start = std::chrono::steady_clock::now();
    // The limit of 30s only stops an attempt that hangs, by making run_on_loop throw; promptness
    // is judged by the 5s check below.
    run_on_loop(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          MosquittoClient client(ex, settings);
          error = co_await failure_of<MqttError>(client.connect([&]() -> asio::awaitable<void> {
            co_await client.push_rr_to_mqtt(postfix, "Heartbeat", TextMap{}, TextMap{});
            // Set only when the record reached the subscriber. For a refused row the body does not
            // run and this stays false, so one comparison serves both outcomes.
            published = co_await poll_until([&] { return !sub.on_topic("/history/quellora/" + postfix).empty(); });
          }));
        },
        30s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(published, c.accepted);
    EXPECT_EQ(error.has_value(), !c.accepted);
    EXPECT_LT(elapsed, 5s);
    const auto failures = logs.matching({"error "});
    if (c.accepted) {
      EXPECT_EQ(failures, std::vector<std::string>{});
    } else {
      ASSERT_EQ(failures.size(), 1u);
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(failures[0].rfind("error Failed to connect to MQTT Broker: ", 0), 0u) << failures[0];
      EXPECT_NE(failures[0].find(c.error), std::string::npos) << failures[0];
    }
  }
}

}  // namespace
