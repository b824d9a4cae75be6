/*
 * Builds the service's Settings from environment variables and refuses values it cannot work with
 * by throwing ConfigError, so a bad configuration ends the start instead of surfacing later. Each
 * variable goes through a typed read of the Reader, which leaves the default in place when the
 * variable is unset and replaces it only after the whole text has been accepted. Checks that span
 * several settings come after the reads they depend on, which is why the cluster part is read
 * last: it looks at the installation mode and the database engine. Secrets named by a file replace
 * those given directly.
 */
#include "ocpp_cs/settings.hpp"

#include <boost/json/parse.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "base/credentials.hpp"
#include "base/text_form.hpp"

namespace ocpp_cs {

std::string Ocpp2HttpServiceSettings::get_url() const {
  return std::string(SSL ? "https://" : "http://") + HOST + ":" + std::to_string(PORT);
}

namespace {

// Typed access to the variables. Each reader shares one contract: null from the source means unset
// and keeps `out`, a malformed text throws through bad(), and `out` is assigned last, so it never
// holds a half-read value.
class Reader {
 public:
  explicit Reader(std::function<const char*(const char*)> fn) : fn_(std::move(fn)) {}

  // The returned text belongs to the source, so the readers copy or parse it at once and keep no
  // pointer to it.
  const char* raw(const std::string& name) const { return fn_(name.c_str()); }

  // Never returns, so the code after a failed check may rely on the check. `value` becomes a
  // std::string and must not come from a null pointer: a caller that passes raw() relies on the
  // variable being set, hence on the default itself passing the check.
  [[noreturn]] static void bad(const std::string& name, const std::string& value, const std::string& want) {
    throw ConfigError("Invalid configuration: " + name + "=" + quote_text(value) + " is not " + want);
  }

  // Taken as it is, blanks included. A variable set to nothing replaces the default with an empty
  // text, unlike an unset one.
  void text(const std::string& name, std::string& out) const {
    if (const char* v = raw(name)) out = v;
  }
  void integer(const std::string& name, int& out) const {
    const char* v = raw(name);
    if (!v) return;
    std::string s = strip(v);
    // Parsed in a wider type than the result, so that 3000000000 is read correctly and then
    // refused by the range check instead of wrapping round.
    long long x = 0;
    const char* b = s.data();
    // from_chars accepts a minus sign but no plus, so a leading plus is stepped over.
    if (!s.empty() && (*b == '+')) ++b;
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), x);
    // The parse must reach the end of the text: " 8080 " gives 8080 once stripped, while "80x"
    // stops at the x and is refused.
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || x < INT32_MIN || x > INT32_MAX)
      bad(name, v, "a whole number");
    out = int(x);
  }
  void fraction(const std::string& name, double& out) const {
    const char* v = raw(name);
    if (!v) return;
    std::string s = strip(v);
    double x = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    // from_chars also reads "inf" and "nan", which would break later comparisons and time
    // conversions, hence the test for a finite number. It takes no leading plus, so "+1.5" is
    // refused.
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(x)) bad(name, v, "a number");
    out = x;
  }
  // A wait: timers count in whole nanoseconds, so a wait must stay far inside that range.
  void seconds(const std::string& name, double& out) const {
    // Works on a copy that starts as the default, so `out` stays untouched until the limit has
    // been checked. The limit applies to the magnitude; a setting that must be positive needs a
    // check of its own.
    double x = out;
    fraction(name, x);
    if (std::fabs(x) > kMaxWaitSeconds) bad(name, raw(name), "a number of seconds up to 1000000000");
    out = x;
  }
  // 1e9 seconds are 1e18 nanoseconds, and a signed 64-bit count ends near 9.2e18, which leaves
  // room to add a wait to a point in time.
  static constexpr double kMaxWaitSeconds = 1e9;
  void truth(const std::string& name, bool& out) const {
    const char* v = raw(name);
    if (!v) return;
    std::string s;
    // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be. "
    // Yes " becomes "yes" and so true; a blank text matches neither list and is refused.
    for (char c : strip(v)) s += char(std::tolower(static_cast<unsigned char>(c)));
    if (s == "true" || s == "1" || s == "yes" || s == "on") out = true;
    else if (s == "false" || s == "0" || s == "no" || s == "off") out = false;
    else bad(name, v, "true or false");
  }
  void mapping(const std::string& name, boost::json::object& out) const {
    const char* v = raw(name);
    if (!v) return;
    boost::system::error_code ec;
    auto j = boost::json::parse(v, ec);
    // The mapping holds the backend's headers: the message shows it with their credentials masked.
    if (ec || !j.is_object()) bad(name, redact_header_text(v), "a JSON object");
    for (const auto& kv : j.get_object())
      if (!kv.value().is_string()) bad(name, redact_header_text(v), "a JSON object of texts");
    // Replaces the default object as a whole; keys of the default that the variable does not name
    // are gone.
    out = j.get_object();
  }
  void text_list(const std::string& name, std::vector<std::string>& out) const {
    const char* v = raw(name);
    if (!v) return;
    boost::system::error_code ec;
    auto j = boost::json::parse(v, ec);
    if (ec || !j.is_array()) bad(name, v, "a JSON list of texts");
    // Collected apart and moved at the end, so a wrong item late in the list leaves `out` as it
    // was. "[]" is valid and empties the list.
    std::vector<std::string> r;
    for (const auto& item : j.get_array()) {
      if (!item.is_string()) bad(name, v, "a JSON list of texts");
      r.emplace_back(item.get_string());
    }
    out = std::move(r);
  }
  void topic_list(const std::string& name, std::vector<std::pair<std::string, int>>& out) const {
    const char* v = raw(name);
    if (!v) return;
    boost::system::error_code ec;
    auto j = boost::json::parse(v, ec);
    if (ec || !j.is_array()) bad(name, v, "a JSON list of [topic, qos] pairs");
    std::vector<std::pair<std::string, int>> r;
    for (const auto& item : j.get_array()) {
      const auto* a = item.if_array();
      // The order protects the accesses: if_array gives null for anything but an array, and the
      // size is known to be 2 before the items are indexed. ["a/b", 1] passes; ["a/b", 1.0] does
      // not, because 1.0 is parsed as a double.
      if (!a || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_int64())
        bad(name, v, "a JSON list of [topic, qos] pairs");
      r.emplace_back(std::string((*a)[0].get_string()), int((*a)[1].get_int64()));
    }
    out = std::move(r);
  }

 private:
  static std::string strip(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    // For a blank text nothing is left after the first loop, so i stays 0 and substr returns an
    // empty text.
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
  }
  std::function<const char*(const char*)> fn_;
};

// A secret kept in a file of its own (mode 0600, a mounted secret): its text without the line end.
std::string secret_from_file(const std::string& setting, const std::string& path, const char* what) {
  // A failed open is not reported here: the stream stays in its failed state, and the check after
  // reading catches it together with an empty file.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Only the end is trimmed: "abc\r\n" gives "abc", while leading blanks stay part of the secret.
  std::string secret = text.str();
  while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) secret.pop_back();
  // The message names the setting and the path, never what was read.
  if (!in || secret.empty()) throw ConfigError(setting + ": " + path + " cannot be read or holds no " + what);
  return secret;
}

std::string host_name() {
  char name[256] = {};
  // One byte less than the zeroed buffer is offered, so the name ends with a zero even if it was
  // cut. Every host without a usable name gets the same "node", so such nodes need an explicit id
  // to be told apart.
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "node";
  return name;
}

// A node id is part of MQTT topic names: no wildcard, no level separator, nothing invisible.
bool is_topic_safe_name(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  // Read as unsigned char because isalnum is undefined for negative values.
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// Counted in bytes of the text as configured, not of what it encodes: 32 random bytes written in
// hex are 64 characters and pass.
constexpr std::size_t kMinClusterSecretBytes = 32;

// Expects the OCPP_CS and TDB groups to be filled already, since its last checks read them. All
// variables are parsed even with the cluster off, so a malformed number is refused either way.
void read_cluster(const Reader& r, Settings& s) {
  auto& c = s.CLUSTER;
  r.truth("OCPP_CS_CLUSTER", c.ENABLED);
  r.text("OCPP_CS_NODE_ID", c.NODE_ID);
  r.text("OCPP_CS_CLUSTER_TOPIC_PREFIX", c.TOPIC_PREFIX);
  r.text("OCPP_CS_CLUSTER_SECRET", c.SECRET);
  r.text("OCPP_CS_CLUSTER_SECRET_FILE", c.SECRET_FILE);
  r.seconds("OCPP_CS_CLUSTER_PRESENCE_INTERVAL", c.PRESENCE_INTERVAL);
  r.seconds("OCPP_CS_CLUSTER_PRESENCE_LEASE", c.PRESENCE_LEASE);
  r.seconds("OCPP_CS_CLUSTER_ASK_TIMEOUT", c.ASK_TIMEOUT);
  r.seconds("OCPP_CS_CLUSTER_FORWARD_TIMEOUT", c.FORWARD_TIMEOUT);
  // A single node stops here: its id may stay empty, and the secret's file is not opened.
  if (!c.ENABLED) return;
  // Filled in before the check, so a host name that is too long or has an unsuitable character is
  // refused like a configured id.
  if (c.NODE_ID.empty()) c.NODE_ID = host_name();
  if (!is_topic_safe_name(c.NODE_ID))
    throw ConfigError("OCPP_CS_NODE_ID=" + quote_text(c.NODE_ID) +
                      " must be 1 to 64 letters, digits, '-', '_' or '.' (it names the node's MQTT topics)");
  // Unlike the node id, the prefix may contain "/" and so span several topic levels.
  if (c.TOPIC_PREFIX.empty() || c.TOPIC_PREFIX.find_first_of("+#") != std::string::npos)
    Reader::bad("OCPP_CS_CLUSTER_TOPIC_PREFIX", c.TOPIC_PREFIX, "a topic without wildcards");
  // Comes before the tests for presence and length, so they apply to the secret in use, whichever
  // way it was given.
  if (!c.SECRET_FILE.empty()) c.SECRET = secret_from_file("OCPP_CS_CLUSTER_SECRET_FILE", c.SECRET_FILE, "secret");
  if (c.SECRET.empty())
    throw ConfigError("OCPP_CS_CLUSTER=true needs OCPP_CS_CLUSTER_SECRET (or OCPP_CS_CLUSTER_SECRET_FILE): "
                      "the nodes seal the commands they pass each other with it");
  // A short secret can be guessed offline from one captured message; the value itself is never shown.
  if (c.SECRET.size() < kMinClusterSecretBytes)
    throw ConfigError(std::string(c.SECRET_FILE.empty() ? "OCPP_CS_CLUSTER_SECRET" : "OCPP_CS_CLUSTER_SECRET_FILE") +
                      " holds " + std::to_string(c.SECRET.size()) + " bytes; the cluster secret must have at least " +
                      std::to_string(kMinClusterSecretBytes) + " (make one with: openssl rand -hex 32)");
  // An interval of 10 with a lease of 30 passes; 10 with 10 is refused, because a lease has to
  // outlast the interval.
  if (!(c.PRESENCE_INTERVAL > 0) || !(c.PRESENCE_LEASE > c.PRESENCE_INTERVAL))
    throw ConfigError("OCPP_CS_CLUSTER_PRESENCE_LEASE must be longer than OCPP_CS_CLUSTER_PRESENCE_INTERVAL (above 0)");
  if (!(c.ASK_TIMEOUT > 0)) Reader::bad("OCPP_CS_CLUSTER_ASK_TIMEOUT", r.raw("OCPP_CS_CLUSTER_ASK_TIMEOUT"), "a number of seconds above 0");
  if (s.OCPP_CS.LOCAL_INSTALLATION)
    throw ConfigError("OCPP_CS_CLUSTER=true needs the cloud mode (OCPP_CS_LOCAL_INSTALLATION=false)");
  // rfind with position 0 looks only at the start of the text, so "mysql+driver" passes and
  // "mysqlx" does not. The comparison is case-sensitive.
  if (s.TDB.ENGINE != "mysql" && s.TDB.ENGINE.rfind("mysql+", 0) != 0 && s.TDB.ENGINE != "mariadb" &&
      s.TDB.ENGINE.rfind("mariadb+", 0) != 0)
    throw ConfigError("OCPP_CS_CLUSTER=true needs a MariaDB/MySQL store shared by the nodes (OCPP_CS_TDB_ENGINE=mysql), not " +
                      quote_text(s.TDB.ENGINE));
}


}  // namespace

// Reads and checks everything in one pass and throws ConfigError at the first problem. A caller
// can supply its own lookup, for instance over a map; an empty function means the process
// environment.
Settings read_settings(const std::function<const char*(const char*)>& getenv_fn) {
  Reader r(getenv_fn ? getenv_fn : [](const char* n) { return static_cast<const char*>(std::getenv(n)); });
  Settings s;
  {
    auto& o = s.OCPP_CS;
    const std::string p = "OCPP_CS_";
    r.text(p + "WEBSOCKETS_HOST", o.WEBSOCKETS_HOST);
    r.integer(p + "WEBSOCKETS_PORT", o.WEBSOCKETS_PORT);
    r.integer(p + "WEBSOCKETS_PING_INTERVAL", o.WEBSOCKETS_PING_INTERVAL);
    r.integer(p + "WEBSOCKETS_PING_TIMEOUT", o.WEBSOCKETS_PING_TIMEOUT);
    r.integer(p + "HEARTBEAT_INTERVAL", o.HEARTBEAT_INTERVAL);
    r.integer(p + "METER_VALUES_INTERVAL", o.METER_VALUES_INTERVAL);
    r.integer(p + "METER_VALUES_CHARGING_INTERVAL", o.METER_VALUES_CHARGING_INTERVAL);
    r.integer(p + "STORE_SIGNEDVALUE_INTERVAL", o.STORE_SIGNEDVALUE_INTERVAL);
    r.integer(p + "RECONNECT_THRESHOLD", o.RECONNECT_THRESHOLD);
    r.text(p + "LOGGING_LEVEL", o.LOGGING_LEVEL);
    r.truth(p + "LOCAL_INSTALLATION", o.LOCAL_INSTALLATION);
    r.text(p + "SIMULATOR_ID_MARKER", o.SIMULATOR_ID_MARKER);
    r.integer(p + "WEBSOCKETS_MAX_CONNECTIONS", o.WEBSOCKETS_MAX_CONNECTIONS);
    r.integer(p + "MAX_CONCURRENT_ADMISSIONS", o.MAX_CONCURRENT_ADMISSIONS);
    // An unset variable skips the conversion and keeps the default mode; a false result from the
    // conversion means an unknown word.
    if (const char* v = r.raw(p + "VALIDATION"); v && !ocpp::validation_from_text(v, o.VALIDATION))
      Reader::bad(p + "VALIDATION", v, "strict, answer or tolerant");
    r.seconds(p + "RESPONSE_TIMEOUT", o.RESPONSE_TIMEOUT);
    r.seconds(p + "COMMAND_TASK_TIMEOUT", o.COMMAND_TASK_TIMEOUT);
    r.seconds(p + "REFUSED_START_STOP_DELAY", o.REFUSED_START_STOP_DELAY);
    r.seconds(p + "STATIC_GROUP_LIMIT_PERIOD", o.STATIC_GROUP_LIMIT_PERIOD);
    r.seconds(p + "STATIC_GROUP_LIMIT_FIRST_WAIT", o.STATIC_GROUP_LIMIT_FIRST_WAIT);
    r.seconds(p + "DAILY_TASKS_PERIOD", o.DAILY_TASKS_PERIOD);
    r.seconds(p + "REDISPATCH_INTERVAL", o.REDISPATCH_INTERVAL);
    r.seconds(p + "REMOTE_START_TIMEOUT", o.REMOTE_START_TIMEOUT);
    r.seconds(p + "SIGNAL_RETRY_INTERVAL", o.SIGNAL_RETRY_INTERVAL);
    r.seconds(p + "SHUTDOWN_TIMEOUT", o.SHUTDOWN_TIMEOUT);
  }
  r.fraction("OCPP_CS_LAMA_PROFILE_FALLBACK", s.LAMA.PROFILE_FALLBACK);
  r.integer("OCPP_CS_LAMA_CHARGINGSLOT_DURATION", s.LAMA.CHARGINGSLOT_DURATION);
  r.integer("OCPP_CS_LAMA_DIGEST_THREADS", s.LAMA.DIGEST_THREADS);
  // Refused here with a message, although the building of the services also raises a smaller
  // number to 1 for settings made in another way.
  if (s.LAMA.DIGEST_THREADS < 1)
    Reader::bad("OCPP_CS_LAMA_DIGEST_THREADS", r.raw("OCPP_CS_LAMA_DIGEST_THREADS"), "a whole number of at least 1");
  r.text("OCPP_CS_HTTP_HOST", s.HTTP.HOST);
  r.integer("OCPP_CS_HTTP_PORT", s.HTTP.PORT);
  r.integer("OCPP_CS_HTTP_MAX_CONNECTIONS", s.HTTP.MAX_CONNECTIONS);
  r.text_list("OCPP_CS_HTTP_ALLOWED_ORIGINS", s.HTTP.ALLOWED_ORIGINS);
  r.text_list("OCPP_CS_HTTP_ALLOWED_HOSTS", s.HTTP.ALLOWED_HOSTS);
  r.text("OCPP_CS_HTTP_API_TOKEN", s.HTTP.API_TOKEN);
  r.text("OCPP_CS_HTTP_API_TOKEN_FILE", s.HTTP.API_TOKEN_FILE);
  r.truth("OCPP_CS_HTTP_METRICS_WITHOUT_TOKEN", s.HTTP.METRICS_WITHOUT_TOKEN);
  // The file wins over a token given directly, and if it cannot be read the start fails even when
  // that token is set.
  if (!s.HTTP.API_TOKEN_FILE.empty())
    s.HTTP.API_TOKEN = secret_from_file("OCPP_CS_HTTP_API_TOKEN_FILE", s.HTTP.API_TOKEN_FILE, "token");
  {
    auto& c = s.SECURITY;
    r.integer("OCPP_CS_SECURITY_PROFILE", c.SECURITY_PROFILE);
    // Checked before the profile decides below which certificate files are required.
    if (c.SECURITY_PROFILE < 0 || c.SECURITY_PROFILE > 3)
      Reader::bad("OCPP_CS_SECURITY_PROFILE", r.raw("OCPP_CS_SECURITY_PROFILE"), "0, 1, 2 or 3");
    r.text("OCPP_CS_TLS_CERT_FILE", c.TLS_CERT_FILE);
    r.text("OCPP_CS_TLS_KEY_FILE", c.TLS_KEY_FILE);
    r.text("OCPP_CS_TLS_CLIENT_CA_FILE", c.TLS_CLIENT_CA_FILE);
    r.text("OCPP_CS_TLS_PROXY_CLIENT_CERT_HEADER", c.TLS_PROXY_CLIENT_CERT_HEADER);
    r.text("OCPP_CS_TRUSTED_PROXY_HEADER", c.TRUSTED_PROXY_HEADER);
    // A whitelist of letters, digits, "-" and "_": "X-Real-IP" passes, while a blank or a colon in
    // the name is refused.
    if (c.TRUSTED_PROXY_HEADER.empty() ||
        c.TRUSTED_PROXY_HEADER.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
            std::string::npos)
      Reader::bad("OCPP_CS_TRUSTED_PROXY_HEADER", r.raw("OCPP_CS_TRUSTED_PROXY_HEADER"),
                  "a header name such as X-Forwarded-For or X-Real-IP");
    r.text("OCPP_CS_PASSWORDS_PATH", c.PASSWORDS_PATH);
    r.seconds("OCPP_CS_AUTH_FAILURE_DELAY", c.AUTH_FAILURE_DELAY);
    r.seconds("OCPP_CS_AUTH_FAILURE_DELAY_MAX", c.AUTH_FAILURE_DELAY_MAX);
    // A profile that cannot work is refused at start, not at the first charge point.
    auto need = [&](const char* name, const std::string& value, const char* why) {
      // Checks only that a value is present; the file it names is not opened here.
      if (value.empty())
        throw ConfigError(std::string(name) + " must be set for OCPP_CS_SECURITY_PROFILE=" +
                          std::to_string(c.SECURITY_PROFILE) + " (" + why + ")");
    };
    if (c.serves_tls()) {
      need("OCPP_CS_TLS_CERT_FILE", c.TLS_CERT_FILE, "the server's certificate");
      need("OCPP_CS_TLS_KEY_FILE", c.TLS_KEY_FILE, "the server's key");
    }
    // Profile 3 is the one that needs an authority to check client certificates against.
    if (c.SECURITY_PROFILE == 3) need("OCPP_CS_TLS_CLIENT_CA_FILE", c.TLS_CLIENT_CA_FILE, "the authority of client certificates");
  }
  r.text("OCPP_CS_TDB_ENGINE", s.TDB.ENGINE);
  r.text("OCPP_CS_TDB_PATH", s.TDB.PATH);
  r.integer("OCPP_CS_TDB_RETENTION_DAYS", s.TDB.RETENTION_DAYS);
  r.fraction("OCPP_CS_TDB_TIMEOUT", s.TDB.TIMEOUT);
  r.fraction("OCPP_CS_TDB_POOL_TIMEOUT", s.TDB.POOL_TIMEOUT);
  r.text("OCPP_CS_TDB_SQLITE_SYNC", s.TDB.SQLITE_SYNC);
  // Compared exactly, so "full" in lower case is refused.
  if (s.TDB.SQLITE_SYNC != "NORMAL" && s.TDB.SQLITE_SYNC != "FULL")
    Reader::bad("OCPP_CS_TDB_SQLITE_SYNC", s.TDB.SQLITE_SYNC, "NORMAL or FULL");
  // Zero is refused as well as negative numbers. The name travels with the value so that the
  // message can quote the variable as it was written.
  for (auto [name, value] : {std::pair{"OCPP_CS_TDB_TIMEOUT", s.TDB.TIMEOUT},
                             std::pair{"OCPP_CS_TDB_POOL_TIMEOUT", s.TDB.POOL_TIMEOUT}})
    if (!(value > 0)) Reader::bad(name, r.raw(name), "a number of seconds above 0");
  r.text("OCPP_CS_OCPP2HTTP_HOST", s.OCPP2HTTP.HOST);
  r.integer("OCPP_CS_OCPP2HTTP_PORT", s.OCPP2HTTP.PORT);
  r.truth("OCPP_CS_OCPP2HTTP_SSL", s.OCPP2HTTP.SSL);
  r.mapping("OCPP_CS_OCPP2HTTP_HEADERS", s.OCPP2HTTP.HEADERS);
  r.integer("OCPP_CS_OCPP2HTTP_MAX_CONCURRENT_REQUESTS", s.OCPP2HTTP.MAX_CONCURRENT_REQUESTS);
  {
    auto& m = s.MQTT;
    r.text("MQTT_HOST", m.HOST);
    r.integer("MQTT_PORT", m.PORT);
    r.text("MQTT_USER", m.USER);
    r.text("MQTT_PASSWORD", m.PASSWORD);
    r.text("MQTT_TRANSPORT_TYPE", m.TRANSPORT_TYPE);
    if (m.TRANSPORT_TYPE != "tcp" && m.TRANSPORT_TYPE != "websockets")
      Reader::bad("MQTT_TRANSPORT_TYPE", m.TRANSPORT_TYPE, "\"tcp\" or \"websockets\"");
    r.text("MQTT_WS_PATH", m.WEBSOCKET_PATH);
    r.truth("MQTT_TLS", m.TLS);
    r.text("MQTT_TLS_CA_FILE", m.TLS_CA_FILE);
    r.integer("MQTT_KEEPALIVE", m.KEEPALIVE);
    r.fraction("MQTT_PUBLISH_FREQUENCY", m.PUBLISH_FREQUENCY);
    r.topic_list("MQTT_TOPICS", m.TOPIC_SUBSCRIPTIONS);
    r.text("TOPIC_PUBLISH_HISTORY_PREFIX", m.TOPIC_PUB_HISTORY_PREF);
    r.text("TOPIC_PUBLISH_CHARGE_PREFIX", m.TOPIC_PUB_CHARGE_PREF);
    // The defaults are kept in milliseconds but the variables are in seconds, so the defaults are
    // converted first and an unset variable survives the round trip: 1500 ms becomes 1.5 and then
    // 1500 again.
    double check = m.RECONNECT_CHECK_WAIT.count() / 1000.0, delay = m.RECONNECT_RETRY_DELAY.count() / 1000.0;
    r.seconds("MQTT_RECONNECT_CHECK_WAIT", check);
    r.seconds("MQTT_RECONNECT_RETRY_DELAY", delay);
    // Fractions of a millisecond are cut off: 2.5 gives 2500 ms and 0.0005 gives 0. The limit in
    // seconds() keeps the product at 1e12 or less, well within long long.
    m.RECONNECT_CHECK_WAIT = std::chrono::milliseconds(static_cast<long long>(check * 1000));
    m.RECONNECT_RETRY_DELAY = std::chrono::milliseconds(static_cast<long long>(delay * 1000));
  }
  // Has to stay after the groups above, because it checks the cluster against the installation
  // mode and the store's engine.
  read_cluster(r, s);
  return s;
}


}  // namespace ocpp_cs
