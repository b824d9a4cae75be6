/*
 * Checks how the service's settings are read from environment variables, together with the text
 * formatting and date-time helpers. The settings tests go through read(), which serves variables
 * from a map, so the real environment plays no part and whatever a test leaves out takes its
 * default. Refusal tests expect a ConfigError that names the variable at fault, and secrets must
 * not appear in its message. Tests of file-based secrets write a temporary file with the process
 * id in its name and remove it at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "ocpp_cs/settings.hpp"
#include "base/datetime.hpp"
#include "base/pyformat.hpp"

using namespace ocpp_cs;

namespace {
Settings read(std::map<std::string, std::string> env) {
  // The lookup owns the map through its capture, so the c_str() pointers it returns stay valid as
  // long as the lookup itself does. A null pointer stands for a variable that is not set, which is
  // different from one set to a text.
  return read_settings([env = std::move(env)](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}
}  // namespace

TEST(Settings, Defaults) {
  auto s = read({});
  EXPECT_EQ(s.OCPP_CS.WEBSOCKETS_HOST, "0.0.0.0");
  EXPECT_EQ(s.OCPP_CS.WEBSOCKETS_PORT, 9000);
  EXPECT_EQ(s.OCPP_CS.RECONNECT_THRESHOLD, 5);
  EXPECT_FALSE(s.OCPP_CS.LOCAL_INSTALLATION);
  EXPECT_EQ(s.LAMA.PROFILE_FALLBACK, 6.0);
  EXPECT_EQ(s.HTTP.PORT, 8000);
  EXPECT_EQ(s.TDB.url(), "sqlite:///db/transactions.db");
  EXPECT_EQ(s.OCPP2HTTP.get_url(), "http://localhost:8082");
  EXPECT_EQ(boost::json::serialize(s.OCPP2HTTP.HEADERS), R"({"content-type":"application/json"})");
  EXPECT_EQ(s.MQTT.TOPIC_PUB_HISTORY_PREF, "/history/quellora");
  EXPECT_FALSE(s.MQTT.TLS);
  EXPECT_EQ(s.MQTT.TLS_CA_FILE, "");
  // Fatal, so that the element below is not read from an empty list.
  ASSERT_EQ(s.MQTT.TOPIC_SUBSCRIPTIONS.size(), 1u);
  EXPECT_EQ(s.MQTT.TOPIC_SUBSCRIPTIONS[0].first, "/remote/#");
  EXPECT_EQ(s.OCPP_CS.RESPONSE_TIMEOUT, 30);
  EXPECT_EQ(s.TDB.TIMEOUT, 10);
  EXPECT_EQ(s.TDB.POOL_TIMEOUT, 10);
  EXPECT_EQ(s.LAMA.DIGEST_THREADS, 2);
  EXPECT_EQ(s.OCPP_CS.VALIDATION, ocpp::Validation::strict);
}

// Truth values are read without regard to case, as "TrUe" and "FALSE" show. A whole number is
// accepted where a fraction is held, so "10" becomes 10.0.
TEST(Settings, ReadsTypedValues) {
  auto s = read({{"OCPP_CS_LOCAL_INSTALLATION", "TrUe"},
                 {"OCPP_CS_OCPP2HTTP_SSL", "FALSE"},
                 {"OCPP_CS_OCPP2HTTP_PORT", "443"},
                 {"OCPP_CS_OCPP2HTTP_HEADERS", R"({"content-type": "application/json", "x-api-key": "k"})"},
                 {"OCPP_CS_LAMA_PROFILE_FALLBACK", "10"},
                 {"MQTT_TOPICS", R"([["/a/#", 1], ["/b", 0]])"},
                 {"MQTT_TRANSPORT_TYPE", "websockets"},
                 {"MQTT_TLS", "true"},
                 {"MQTT_TLS_CA_FILE", "/etc/broker-ca.pem"},
                 {"OCPP_CS_VALIDATION", "tolerant"}});
  EXPECT_TRUE(s.OCPP_CS.LOCAL_INSTALLATION);
  // The scheme follows the SSL switch and not the port: with SSL off, port 443 still gives an http
  // address.
  EXPECT_EQ(s.OCPP2HTTP.get_url(), "http://localhost:443");
  EXPECT_EQ(s.OCPP2HTTP.HEADERS.size(), 2u);
  EXPECT_EQ(s.LAMA.PROFILE_FALLBACK, 10.0);
  EXPECT_EQ(s.MQTT.TOPIC_SUBSCRIPTIONS.size(), 2u);
  EXPECT_TRUE(s.MQTT.TLS);
  EXPECT_EQ(s.MQTT.TLS_CA_FILE, "/etc/broker-ca.pem");
  EXPECT_EQ(s.OCPP_CS.VALIDATION, ocpp::Validation::tolerant);
}

TEST(Settings, BadValuesNameVariableAndValue) {
  // Each pair is read alone, with all else at its default, so the refusal can only come from that
  // variable. Some values are well formed but of the wrong kind: "[1, 2]" is valid JSON but no
  // object, and "90.5" is a number but no port. Others have the right kind and lie outside the
  // range, such as 0 digest threads.
  const std::pair<const char*, const char*> bad[] = {
      {"OCPP_CS_HTTP_PORT", "abc"},
      {"OCPP_CS_WEBSOCKETS_PORT", "90.5"},
      {"OCPP_CS_LOCAL_INSTALLATION", "maybe"},
      {"OCPP_CS_LAMA_PROFILE_FALLBACK", "six"},
      {"OCPP_CS_OCPP2HTTP_HEADERS", "[1, 2]"},
      {"OCPP_CS_OCPP2HTTP_HEADERS", "{not json"},
      {"MQTT_TOPICS", R"([["/a", "x"]])"},
      {"MQTT_TRANSPORT_TYPE", "udp"},
      {"MQTT_PORT", ""},
      // No wait or current is infinite, and a timer cannot hold 1e300 seconds.
      {"OCPP_CS_LAMA_PROFILE_FALLBACK", "nan"},
      {"OCPP_CS_RESPONSE_TIMEOUT", "inf"},
      {"OCPP_CS_DAILY_TASKS_PERIOD", "1e300"},
      {"MQTT_RECONNECT_RETRY_DELAY", "-1e19"},
      {"OCPP_CS_TDB_TIMEOUT", "0"},
      {"OCPP_CS_TDB_POOL_TIMEOUT", "-1"},
      {"OCPP_CS_TDB_SQLITE_SYNC", "OFF"},
      {"OCPP_CS_LAMA_DIGEST_THREADS", "0"},
      {"OCPP_CS_VALIDATION", "lenient"},
  };
  for (auto [name, value] : bad) {
    try {
      read({{name, value}});
      // Non-fatal, so the remaining pairs are still tried after one is wrongly accepted.
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      // The refused value is repeated in the message along with the name. Headers with credentials
      // and the cluster secret are the exceptions, each with a test below.
      EXPECT_NE(std::string(e.what()).find(value), std::string::npos) << e.what();
    }
  }
}

// The headers usually hold the backend's credentials: a value that cannot be read is shown in
// the error with them masked, whatever shape the mistake has.
TEST(Settings, UnreadableHeadersAreShownWithoutTheirCredentials) {
  // Each pair holds a setting that is refused and the part its message must show. The masking
  // cannot lean on a JSON parser, since most rows do not parse. An unclosed quote masks everything
  // to the end, including the brace, while an unquoted value is masked up to the next comma, so
  // `x: 1` stays readable. A nested object is masked whole. The content-type stays visible, which
  // shows that only some headers are masked. The "Cookie" row is valid JSON and is still refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Authorization": "Bearer s3cr3t",})", R"({"Authorization": ***,})"},
      {R"({'content-type': 'application/json', 'X-Api-Key': 's3cr3t'})",
       R"({'content-type': 'application/json', 'X-Api-Key': ***})"},
      {R"({"Authorization": "Bearer s3cr3t")", R"({"Authorization": ***)"},
      {R"({"Authorization": "Bearer s3cr3t})", R"({"Authorization": ***)"},
      {R"({Authorization: Bearer s3cr3t, x: 1})", R"({Authorization: ***, x: 1})"},
      {R"(Authorization=Bearer s3cr3t)", R"(Authorization=***)"},
      {R"({"Cookie": {"a": "s3cr3t", "b": ["s3cr3t"]}, "x-token": 5})", R"({"Cookie": ***, "x-token": ***})"},
      {R"({"Authorization" "Bearer s3cr3t"})", R"({"Authorization" ***})"},
  };
  for (auto [value, shown] : cases) {
    try {
      read({{"OCPP_CS_OCPP2HTTP_HEADERS", value}});
      ADD_FAILURE() << value << " was accepted";
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      // Looked for in the whole message and not just in the shown value, so a parser's own error
      // text may not quote the credential either.
      EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
      EXPECT_TRUE(message.starts_with("Invalid configuration: OCPP_CS_OCPP2HTTP_HEADERS=")) << message;
      EXPECT_NE(message.find(shown), std::string::npos) << message;
    }
  }
}

TEST(Settings, AllowedOriginsAreAListOfTexts) {
  EXPECT_TRUE(read({}).HTTP.ALLOWED_ORIGINS.empty());
  EXPECT_EQ(read({{"OCPP_CS_HTTP_ALLOWED_ORIGINS", R"(["https://hems.example", "http://10.0.0.5:3000"])"}})
                .HTTP.ALLOWED_ORIGINS,
            (std::vector<std::string>{"https://hems.example", "http://10.0.0.5:3000"}));
  // A bare address is not JSON, a number is not a text, and an object is not a list. None of them
  // is taken as a single origin.
  for (const char* bad : {"https://hems.example", R"([1])", R"({"a": "b"})"})
    EXPECT_THROW(read({{"OCPP_CS_HTTP_ALLOWED_ORIGINS", bad}}), ConfigError) << bad;
}

TEST(PyFormat, PercentSTakesAnyValue) {
  EXPECT_EQ(pyformat("Task %s timed out after %s seconds", "change_configuration", 60), 
            "Task change_configuration timed out after 60 seconds");
  // A floating-point argument keeps its fraction under %s, as in Python, so 6.0 does not become
  // "6". An empty optional is written "None" further down.
  EXPECT_EQ(pyformat("limit %s", 6.0), "limit 6.0");
  EXPECT_EQ(pyformat("%.1f min", 4.94), "4.9 min");
  EXPECT_EQ(pyformat("%d%% of %s", 50, TextValue(TextMap{{"a", "b"}})), "50% of {'a': 'b'}");
  EXPECT_EQ(pyformat("none %s", std::optional<int>{}), "none None");
  // With no argument left the placeholder stays in the text. Python would raise an error here, but
  // a message with a missing value still comes out.
  EXPECT_EQ(pyformat("missing %s"), "missing %s");
}

TEST(DateTimeReader, CommonForms) {
  // An offset is accepted but not applied: 10:00:00 with +02:00 stays 10:00:00, so the result is
  // the clock time as written. Fractions are held in microseconds, so ".123" becomes 123000, and
  // further digits are cut rather than rounded: ".1234567" gives 123456. A date alone means
  // midnight. Dates that do not exist, such as 30 February, and text left over after a complete
  // time give no value.
  const std::pair<const char*, std::optional<DateTime>> cases[] = {
      {"2024-05-01T10:00:00Z", DateTime{2024, 5, 1, 10, 0, 0, 0}},
      {"2024-05-01T10:00:00.123Z", DateTime{2024, 5, 1, 10, 0, 0, 123000}},
      {"2024-05-01T10:00:00.1234567+02:00", DateTime{2024, 5, 1, 10, 0, 0, 123456}},
      {"2024-05-01 10:00:05-0530", DateTime{2024, 5, 1, 10, 0, 5, 0}},
      {"2024-05-01T10:00", DateTime{2024, 5, 1, 10, 0, 0, 0}},
      {"2024-05-01", DateTime{2024, 5, 1, 0, 0, 0, 0}},
      {"20240501T100000Z", DateTime{2024, 5, 1, 10, 0, 0, 0}},
      {"2024/05/01 10:00:00", DateTime{2024, 5, 1, 10, 0, 0, 0}},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-05-01T25:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"2024-05-01T10:00:00Zjunk", std::nullopt},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(parse_datetime(text), want) << text;
}

TEST(DateTimeForms, Written) {
  DateTime t{2024, 5, 1, 10, 0, 0, 999000};
  // The fraction is dropped and not rounded, so 999000 microseconds do not carry the time on to
  // 10:00:01.
  EXPECT_EQ(t.ocpp_form(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(t.space_form(), "2024-05-01 10:00:00.999000");
  // The ISO form leaves out a fraction of zero; otherwise it writes all six digits, as the next
  // check shows.
  EXPECT_EQ(t.with_microsecond(0).iso_form(), "2024-05-01T10:00:00");
  // 10:00 plus 14 hours is exactly midnight, so the day has to move on while the fraction is kept.
  EXPECT_EQ(t.plus(std::chrono::hours(14)).iso_form(), "2024-05-02T00:00:00.999000");
  // 4 minutes 54 seconds are 4 * 60 + 54 = 294 seconds, counted as positive from the first
  // argument to the second.
  EXPECT_DOUBLE_EQ(seconds_between(DateTime{2024, 5, 1, 10, 0}, DateTime{2024, 5, 1, 10, 4, 54}), 294.0);
}

TEST(Settings, ApiTokenFromTheEnvironmentOrAFile) {
  EXPECT_EQ(read({}).HTTP.API_TOKEN, "");
  EXPECT_EQ(read({{"OCPP_CS_HTTP_API_TOKEN", "abc"}}).HTTP.API_TOKEN, "abc");
  const std::string file = ::testing::TempDir() + "api-token-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("from-file\n", f);
  std::fclose(f);
  // The file wins, without its line end.
  EXPECT_EQ(read({{"OCPP_CS_HTTP_API_TOKEN", "abc"}, {"OCPP_CS_HTTP_API_TOKEN_FILE", file}}).HTTP.API_TOKEN,
            "from-file");
  // The file now holds a line end and nothing else, so no token remains once that is removed. Such
  // a file is refused just like a missing one, instead of leaving the API without a token.
  f = std::fopen(file.c_str(), "w");
  std::fputs("\n", f);
  std::fclose(f);
  for (const std::string& bad : {file, file + ".missing"})
    EXPECT_THROW(read({{"OCPP_CS_HTTP_API_TOKEN_FILE", bad}}), ConfigError) << bad;
  std::remove(file.c_str());
}

// A secret read from a file is held to the same length, and the file's setting is named.
TEST(Settings, AShortClusterSecretFileIsRefused) {
  const std::string file = ::testing::TempDir() + "cluster-secret-" + std::to_string(::getpid());
  // Without its line end the first content is 12 bytes long and is refused; the second has 64
  // bytes and is accepted. The cluster switch and the mysql engine are set as well, because the
  // secret is checked only in cluster mode and another store would be refused on its own account.
  for (const auto& [content, accepted] : {std::pair{std::string("short-secret\n"), false},
                                          std::pair{std::string(64, 'a') + "\n", true}}) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(content.c_str(), f);
    std::fclose(f);
    const std::map<std::string, std::string> env{{"OCPP_CS_CLUSTER", "true"},
                                                 {"OCPP_CS_TDB_ENGINE", "mysql"},
                                                 {"OCPP_CS_CLUSTER_SECRET_FILE", file}};
    if (accepted) {
      EXPECT_EQ(read(env).CLUSTER.SECRET, std::string(64, 'a'));
      continue;
    }
    try {
      read(env);
      ADD_FAILURE() << "a 12-byte secret file was accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("OCPP_CS_CLUSTER_SECRET_FILE"), std::string::npos) << e.what();
      // The message names the setting that holds the path, but the file's content must not show up
      // in it.
      EXPECT_EQ(std::string(e.what()).find("short-secret"), std::string::npos) << e.what();
    }
  }
  std::remove(file.c_str());
}

// Cluster mode needs what several nodes share (a MariaDB/MySQL store, the cloud mode) and a
// secret; a node id names MQTT topics, so wildcards and separators are refused. Off, nothing of
// it is checked.
TEST(Settings, ClusterModeIsRefusedWithoutWhatItNeeds) {
  // A complete set that is accepted. Each case below changes one variable of it, so the refusal
  // can be put down to that variable alone. The secret has exactly 32 bytes, the shortest accepted
  // length, as the 31-byte case shows.
  const std::map<std::string, std::string> good{{"OCPP_CS_CLUSTER", "true"},
                                                {"OCPP_CS_NODE_ID", "node-a.1"},
                                                {"OCPP_CS_CLUSTER_SECRET", std::string(32, 's')},
                                                {"OCPP_CS_TDB_ENGINE", "mysql"}};
  const auto s = read(good);
  EXPECT_TRUE(s.CLUSTER.ENABLED);
  EXPECT_EQ(s.CLUSTER.NODE_ID, "node-a.1");
  EXPECT_EQ(s.CLUSTER.forward_timeout(30), 35);
  // The same node id is refused in the table below. Here cluster mode is off, so reading has to
  // succeed.
  EXPECT_FALSE(read({{"OCPP_CS_NODE_ID", "a/b"}}).CLUSTER.ENABLED);
  EXPECT_FALSE(read({{"OCPP_CS_CLUSTER", "true"}, {"OCPP_CS_TDB_ENGINE", "mysql"}, {"OCPP_CS_CLUSTER_SECRET", std::string(40, 'x')}})
                   .CLUSTER.NODE_ID.empty());  // the host name

  struct Case {
    const char* name;
    const char* value;  // replaces or adds one variable of `good`
    const char* named;  // the message names this
  };
  // '+' and '#' are MQTT wildcards and '/' separates topic levels, which rules them out in a node
  // id. A secret file that cannot be read is refused even though `good` also sets the secret
  // directly. The "s3cret" row expects the message to tell the operator how to make a proper
  // secret.
  const Case cases[] = {
      {"OCPP_CS_TDB_ENGINE", "sqlite", "OCPP_CS_TDB_ENGINE"},
      {"OCPP_CS_CLUSTER_SECRET", "", "OCPP_CS_CLUSTER_SECRET"},
      {"OCPP_CS_CLUSTER_SECRET", "0123456789abcdef0123456789abcde", "OCPP_CS_CLUSTER_SECRET"},  // 31 bytes
      {"OCPP_CS_CLUSTER_SECRET", "s3cret", "openssl rand -hex 32"},
      {"OCPP_CS_LOCAL_INSTALLATION", "true", "OCPP_CS_LOCAL_INSTALLATION"},
      {"OCPP_CS_NODE_ID", "a/b", "OCPP_CS_NODE_ID"},
      {"OCPP_CS_NODE_ID", "node+", "OCPP_CS_NODE_ID"},
      {"OCPP_CS_CLUSTER_TOPIC_PREFIX", "x/#", "OCPP_CS_CLUSTER_TOPIC_PREFIX"},
      {"OCPP_CS_CLUSTER_PRESENCE_LEASE", "5", "OCPP_CS_CLUSTER_PRESENCE_LEASE"},
      {"OCPP_CS_CLUSTER_ASK_TIMEOUT", "0", "OCPP_CS_CLUSTER_ASK_TIMEOUT"},
      {"OCPP_CS_CLUSTER_SECRET_FILE", "/nonexistent/secret", "OCPP_CS_CLUSTER_SECRET_FILE"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one change does not carry over to the next.
    auto env = good;
    env[c.name] = c.value;
    try {
      read(env);
      ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      // An empty text is found in any message, so this check makes sense only for a secret that
      // has characters.
      if (std::string_view(c.name) == "OCPP_CS_CLUSTER_SECRET" && *c.value) {
        EXPECT_EQ(std::string(e.what()).find(c.value), std::string::npos) << "the secret is shown: " << e.what();
      }
    }
  }
}
