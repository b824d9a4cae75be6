#pragma once
// The configuration: environment variables read once at start, grouped by prefix.
#include <boost/json/object.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt/settings.hpp"
#include "ocpp/tolerance.hpp"

namespace ocpp_cs {

struct OcppCsSettings {  // "OCPP_CS_"
  std::string WEBSOCKETS_HOST = "0.0.0.0";
  int WEBSOCKETS_PORT = 9000;
  int WEBSOCKETS_PING_INTERVAL = 25;
  int WEBSOCKETS_PING_TIMEOUT = 60;
  int HEARTBEAT_INTERVAL = 60;
  int METER_VALUES_INTERVAL = 60;
  int METER_VALUES_CHARGING_INTERVAL = 5;
  int STORE_SIGNEDVALUE_INTERVAL = 10;
  int RECONNECT_THRESHOLD = 5;
  std::string LOGGING_LEVEL = "INFO";
  bool LOCAL_INSTALLATION = false;
  std::string SIMULATOR_ID_MARKER;
  // Bounds against floods and reconnect storms; 0: sized from the open-file limit.
  int WEBSOCKETS_MAX_CONNECTIONS = 0;
  int MAX_CONCURRENT_ADMISSIONS = 256;  // admissions in progress; more wait in arrival order
  // A request its schema refuses: "strict" ends the session after its CALLERROR, "answer" goes on
  // after it, "tolerant" forgives the known deviations of chargers in the field.
  ocpp::Validation VALIDATION = ocpp::Validation::strict;

  // Waits that tests shorten; the defaults are the service's behaviour.
  double RESPONSE_TIMEOUT = 30;           // seconds a command waits for the charge point's answer
  double COMMAND_TASK_TIMEOUT = 60;       // limit of the detached command tasks
  double REFUSED_START_STOP_DELAY = 10;   // seconds before a refused start is stopped remotely
  double STATIC_GROUP_LIMIT_PERIOD = 20;      // seconds between runs of the static group limit job
  double STATIC_GROUP_LIMIT_FIRST_WAIT = 20;  // seconds before its first run
  double DAILY_TASKS_PERIOD = 86400;          // seconds between runs of the daily jobs
  // Seconds between runs of the job that sends complete, undispatched transactions to the
  // backend again; 0: no such job.
  double REDISPATCH_INTERVAL = 300;
  // Seconds a remote start's mark lets its own id tag start a transaction without a backend check.
  double REMOTE_START_TIMEOUT = 180;
  // Seconds between attempts to deliver the status and presence signals the backend refused.
  double SIGNAL_RETRY_INTERVAL = 30;
  // A stop (SIGTERM, SIGINT, giving up on the broker) closes the charge points' connections and
  // waits this long for their closing steps before the process ends regardless.
  double SHUTDOWN_TIMEOUT = 30;
};

struct OcppLamaSettings {  // "OCPP_CS_LAMA_"
  double PROFILE_FALLBACK = 6.0;
  int CHARGINGSLOT_DURATION = 60;
  int DIGEST_THREADS = 2;  // group-secret digests computed at once, beside the event loop
};

struct HttpSettings {  // "OCPP_CS_HTTP_"
  std::string HOST = "0.0.0.0";
  int PORT = 8000;
  int MAX_CONNECTIONS = 0;  // 0: sized from the open-file limit
  // Origins ("https://hems.example:8443") whose web pages may call the API besides the API's own.
  std::vector<std::string> ALLOWED_ORIGINS;
  // Host names by which browsers may reach the API as its own pages. A page counts as the API's
  // own only when reached by an IP address, "localhost", HOST or one of these: a page of any other
  // name may be an attacker's that rebinds its name to this host.
  std::vector<std::string> ALLOWED_HOSTS;
  // Required as "Authorization: Bearer <token>" on every route but /health and the
  // documentation; empty: no token. API_TOKEN_FILE names a file to read it from, once, at start.
  std::string API_TOKEN;
  std::string API_TOKEN_FILE;
  bool METRICS_WITHOUT_TOKEN = false;  // /metrics open to scrapers on a private network
};

// Who may be a charge point: 0 anyone who reaches the port (as without this setting); 1 HTTP Basic
// authentication over ws; 2 TLS and Basic authentication; 3 TLS with client certificates.
struct SecuritySettings {  // "OCPP_CS_"
  int SECURITY_PROFILE = 0;
  // The server's certificate chain and key (PEM), and the certificate authority that client
  // certificates must chain to (profile 3). Read at start and again on SIGHUP.
  std::string TLS_CERT_FILE;
  std::string TLS_KEY_FILE;
  std::string TLS_CLIENT_CA_FILE;
  // Behind a reverse proxy on this machine that terminates TLS and has verified the client's
  // certificate: the header that carries that certificate (URL-escaped PEM, as nginx's
  // $ssl_client_escaped_cert). Empty: no proxy; the service's own port then speaks TLS. Only
  // connections from a loopback address may use it.
  std::string TLS_PROXY_CLIENT_CERT_HEADER;
  // Where that proxy names the client's address: "X-Forwarded-For" takes its rightmost entry (the
  // one the proxy added; the entries left of it are the client's own words); another name (such as
  // "X-Real-IP") takes that header's whole value, which the proxy must set.
  std::string TRUSTED_PROXY_HEADER = "X-Forwarded-For";
  // Charge point passwords of a local installation (SQLite; the file is created only when a
  // profile above 0 is set). A cloud installation keeps them in the transaction database.
  std::string PASSWORDS_PATH = "///db/passwords.db";
  // Failed logins from one address after the first few are answered this much later, doubling
  // per failure up to AUTH_FAILURE_DELAY_MAX; tests shorten both.
  double AUTH_FAILURE_DELAY = 1;
  double AUTH_FAILURE_DELAY_MAX = 16;
  bool uses_tls() const { return SECURITY_PROFILE >= 2; }
  bool uses_passwords() const { return SECURITY_PROFILE == 1 || SECURITY_PROFILE == 2; }
  bool behind_tls_proxy() const { return !TLS_PROXY_CLIENT_CERT_HEADER.empty(); }
  // The charge points' port speaks TLS itself.
  bool serves_tls() const { return uses_tls() && !behind_tls_proxy(); }
  // Client certificates arrive from the proxy and are checked here.
  bool checks_forwarded_certificates() const { return SECURITY_PROFILE == 3 && behind_tls_proxy(); }
};

struct TransactionDbSettings {  // "OCPP_CS_TDB_"
  std::string ENGINE = "sqlite";
  std::string PATH = "///db/transactions.db";
  int RETENTION_DAYS = 120;
  // Waits that tests shorten.
  double TIMEOUT = 10;       // seconds one exchange with the database may take
  double POOL_TIMEOUT = 10;  // seconds an operation may wait for a free connection
  // SQLite in its write-ahead log: NORMAL syncs the log at checkpoints, not at every commit (a
  // commit survives a crash of the service; a power cut may take the last moments' commits, never
  // the file's consistency); FULL syncs every commit.
  std::string SQLITE_SYNC = "NORMAL";
  std::string url() const { return ENGINE + ":" + PATH; }
};

struct Ocpp2HttpServiceSettings {  // "OCPP_CS_OCPP2HTTP_"
  std::string HOST = "localhost";
  int PORT = 8082;
  bool SSL = false;
  boost::json::object HEADERS{{"content-type", "application/json"}};
  int MAX_CONCURRENT_REQUESTS = 64;  // backend requests in flight; more wait in arrival order
  std::string get_url() const;
};

// Several nodes behind a load balancer, sharing the broker and a MariaDB/MySQL store. Off: a node
// knows only its own charge points, as a single node should.
struct ClusterSettings {  // "OCPP_CS_CLUSTER", "OCPP_CS_NODE_ID", "OCPP_CS_CLUSTER_"
  bool ENABLED = false;
  std::string NODE_ID;  // empty: the host name
  std::string TOPIC_PREFIX = "ocpp-cs/cluster";
  // Signs every message between nodes; required in cluster mode. SECRET_FILE names a file to read
  // it from, once, at start.
  std::string SECRET;
  std::string SECRET_FILE;
  double PRESENCE_INTERVAL = 10;  // seconds between refreshes of a node's presence rows
  double PRESENCE_LEASE = 30;     // rows not refreshed for this long belong to a dead node
  double ASK_TIMEOUT = 5;         // seconds a node waits for another's answer to a question of its own
  double FORWARD_TIMEOUT = 0;     // an API request forwarded to another node; 0: RESPONSE_TIMEOUT + 5
  double forward_timeout(double response_timeout) const {
    return FORWARD_TIMEOUT > 0 ? FORWARD_TIMEOUT : response_timeout + 5;
  }
};

struct Settings {
  OcppCsSettings OCPP_CS;
  OcppLamaSettings LAMA;
  HttpSettings HTTP;
  SecuritySettings SECURITY;
  TransactionDbSettings TDB;
  Ocpp2HttpServiceSettings OCPP2HTTP;
  mqtt::MqttSettings MQTT;
  ClusterSettings CLUSTER;
};

// A variable whose value cannot be read; the message names the variable and the value.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads every group from the given environment lookup (the process environment by default).
Settings read_settings(const std::function<const char*(const char*)>& getenv_fn = nullptr);

}  // namespace ocpp_cs
