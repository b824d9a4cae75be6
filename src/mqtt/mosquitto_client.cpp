/*
 * Drives libmosquitto from an Asio event loop: the library owns the socket, while this code
 * watches the descriptor and runs the library's read, write and housekeeping steps when they are
 * due. Callbacks run inside those steps, record the outcome in shared flags such as connected_ and
 * connecting_, and wake the coroutines suspended in wait_until. Library calls that may open, close
 * or fill the socket are followed by sync_socket, which brings the watches back in line. The flags
 * have no lock, so the client must be used on the loop's thread only.
 */
#include "mqtt/mosquitto_client.hpp"
#include "mqtt/loggers.hpp"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "mqtt/influx_data.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/task.hpp"

namespace mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReconnectAttempts = 3;
// Housekeeping period of the library (keep-alive pings, connection time-outs).
constexpr auto kMiscPeriod = std::chrono::seconds(1);
// How long leaving the connection waits for queued output to reach the broker.
constexpr auto kDisconnectFlushLimit = std::chrono::seconds(5);


// errno counts only with MOSQ_ERR_ERRNO; for other codes the library supplies the text and err_no
// is ignored.
std::string error_text(int rc, int err_no) {
  const char* text = rc == MOSQ_ERR_ERRNO ? std::strerror(err_no) : mosquitto_strerror(rc);
  return "[code:" + std::to_string(rc) + "] " + text;
}

// A refusal that a new connection may cure.
bool is_connection_loss(int rc, int err_no) {
  switch (rc) {
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_KEEPALIVE:
      return true;
    case MOSQ_ERR_ERRNO:
      return err_no == EPIPE || err_no == ECONNRESET || err_no == ENOTCONN || err_no == ECONNABORTED ||
             err_no == ETIMEDOUT;
    default:
      return false;
  }
}

MqttError refusal(int rc, int err_no) { return MqttError(rc, error_text(rc, err_no), is_connection_loss(rc, err_no)); }

}  // namespace

void init_mosquitto_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

MosquittoClient::MosquittoClient(asio::any_io_executor executor, MqttSettings settings, MqttCounters counters)
    : executor_(std::move(executor)), settings_(std::move(settings)), counters_(counters), misc_timer_(executor_) {
  init_mosquitto_library();
}

MosquittoClient::~MosquittoClient() {
  // Goes first: pending handlers hold weak pointers to alive_, and one that still runs after
  // destruction must find it expired before it touches a member.
  alive_.reset();
  if (socket_) socket_->release();  // the descriptor is libmosquitto's to close
  socket_.reset();
  // Comes after the release, because destroying the client closes a descriptor that Asio must no
  // longer be watching.
  if (client_) mosquitto_destroy(client_);
}

// ---- operations ------------------------------------------------------------------------------

asio::awaitable<void> MosquittoClient::connect(std::function<asio::awaitable<void>()> body) {
  auto& lg = client_log();
  try {
    co_await open();
  } catch (const MqttError& e) {
    LOG_ERROR(lg, "Failed to connect to MQTT Broker: %s", e.what());
    throw;
  }
  LOG_DEBUG(lg, "Connected to MQTT Broker");
  // A coroutine cannot co_await inside a catch handler, so the exception is kept here, the
  // connection is closed, and only then is it thrown on to the caller.
  std::exception_ptr failure;
  try {
    co_await body();
  } catch (const MqttError& e) {
    LOG_ERROR(lg, "Failed to connect to MQTT Broker: %s", e.what());
    failure = std::current_exception();
  } catch (const MqttNotConnected& e) {
    LOG_ERROR(lg, "Failed to connect to MQTT Broker: %s", e.what());
    failure = std::current_exception();
  } catch (const MqttConnectionError& e) {
    LOG_ERROR(lg, "Failed to connect to MQTT Broker: %s", e.what());
    failure = std::current_exception();
  } catch (...) {
    // Other exceptions of the body also wait for the close, but are not logged as broker failures.
    failure = std::current_exception();
  }
  co_await close();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> MosquittoClient::reconnect() {
  auto& lg = client_log();
  // Tasks that notice the same loss take turns here. The second one finds connected_ already set
  // by the first and returns without tearing down the new connection.
  auto guard = co_await reconnect_lock_.lock();
  bool reopened = false;  // else another task's reconnection (or none was needed)
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    if (connected_) {
      LOG_INFO(lg, "Reconnected to MQTT Broker");
      if (reopened) ocpp_cs::metrics::increment(counters_.reconnections);
      co_return;
    }
    std::string error;
    try {
      LOG_INFO(lg, "Attempting to reconnect to the MQTT broker");
      if (client_) {
        mosquitto_disconnect(client_);  // refusals ignored: the connection is being replaced
        sync_socket();
      }
      try {
        co_await open();
      } catch (const MqttError&) {
        // judged by the check below
      }
      // The loop keeps running during this pause, so a connection dropped right after it opened
      // shows up in connected_. A failed open and an early drop thus end in the same error below.
      co_await ocpp_cs::sleep_for(settings_.RECONNECT_CHECK_WAIT);
      reopened = true;
      if (!connected_) throw MqttError(MOSQ_ERR_NO_CONN, "Failed to reconnect to MQTT Broker.", true);
      continue;
    } catch (const MqttError& e) {
      error = e.what();
    }
    LOG_ERROR(lg, "Reconnection attempt %d failed: %s", attempt, error);
    if (attempt == kReconnectAttempts) {
      LOG_ERROR(lg, "Max retry attempts reached. Giving up.");
      throw MqttConnectionError("Failed to reconnect to MQTT Broker");
    }
    const auto delay = settings_.RECONNECT_RETRY_DELAY;
    // A delay of 2000 is logged as the integer 2, one of 1500 as the fraction 1.5.
    if (delay.count() % 1000 == 0)
      LOG_INFO(lg, "Retrying in %s seconds...", static_cast<long long>(delay.count() / 1000));
    else
      LOG_INFO(lg, "Retrying in %s seconds...", static_cast<double>(delay.count()) / 1000.0);
    co_await ocpp_cs::sleep_for(delay);
  }
}

asio::awaitable<void> MosquittoClient::publish(std::string topic, std::string payload, int qos, bool retain) {
  // client_ is created by the first open, so this refuses a publication made before any connection
  // attempt. After that the library's return code decides.
  if (!client_) {
    ocpp_cs::metrics::increment(counters_.publication_failures);
    throw MqttNotConnected();
  }
  LOG_DEBUG(client_log(), "Publishing to %s: %s", topic, payload);
  const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  // Copied before sync_socket, whose own system and library calls may overwrite errno.
  const int err_no = errno;
  // Whatever the library could not send at once is waiting in its queue; this arms the write watch
  // that gets it moving.
  sync_socket();
  if (rc != MOSQ_ERR_SUCCESS) {
    ocpp_cs::metrics::increment(counters_.publication_failures);
    auto error = refusal(rc, err_no);
    // A broken socket is not reported until the loop reads from it; count the connection as lost
    // now so that a reconnection really reconnects.
    if (error.lost_connection) connected_ = false;
    throw error;
  }
  // Success means that the library accepted the message. No acknowledgement from the broker is
  // awaited, whatever the qos.
  ocpp_cs::metrics::increment(counters_.publications);
  co_return;
}

asio::awaitable<void> MosquittoClient::publish_history_data(std::optional<std::string> postfix, std::string payload,
                                                      int qos, bool retain) {
  co_await publish(topic_of(settings_.TOPIC_PUB_HISTORY_PREF, postfix), std::move(payload), qos, retain);
}

asio::awaitable<void> MosquittoClient::publish_charge_data(std::optional<std::string> postfix, std::string payload,
                                                     int qos, bool retain) {
  co_await publish(topic_of(settings_.TOPIC_PUB_CHARGE_PREF, postfix), std::move(payload), qos, retain);
}

asio::awaitable<void> MosquittoClient::subscribe(std::string topic) { co_await subscribe(std::move(topic), 0); }

asio::awaitable<void> MosquittoClient::until_disconnected() {
  co_await wait_until([this] { return !connected_ || released_; }, Clock::time_point::max());
}

// The flag must be set along with the wake-up: wait_until tests its condition again on waking, and
// without released_ a waiter on a live connection would go back to sleep.
void MosquittoClient::release_waiters() {
  released_ = true;
  notify();
}

asio::awaitable<void> MosquittoClient::subscribe(std::string topic, int qos) {
  if (!client_) throw MqttNotConnected();
  int mid = 0;
  const int rc = mosquitto_subscribe(client_, &mid, topic.c_str(), qos);
  const int err_no = errno;
  sync_socket();
  if (rc != MOSQ_ERR_SUCCESS) throw refusal(rc, err_no);
  // The wait ends with the broker's acknowledgement of this message id or with the loss of the
  // socket, after which no acknowledgement can come.
  co_await wait_until([this, mid] { return acknowledged_subscriptions_.count(mid) || mosquitto_socket(client_) < 0; },
                      Clock::time_point::max());
  // Tests and cleans up in one step: an absent id means that the socket went first. Message ids
  // are 16 bits wide and come round again, so one left in the set would make a later subscription
  // look acknowledged.
  if (!acknowledged_subscriptions_.erase(mid)) throw refusal(MOSQ_ERR_CONN_LOST, 0);
  LOG_DEBUG(client_log(), "Subscribed to topic: %s", topic);
}

asio::awaitable<void> MosquittoClient::push_rr_to_mqtt(std::optional<std::string> postfix, std::string action,
                                                 ocpp_cs::TextValue request, ocpp_cs::TextValue response,
                                                 std::string tag_name, std::string measurement,
                                                 std::optional<ocpp_cs::DateTime> time) {
  MqttInfluxData record;
  record.measurement = std::move(measurement);
  // Copied, not moved, because the postfix is needed again below as the ending of the topic.
  record.infra_id = postfix;
  record.action = std::move(action);
  record.time = (time ? *time : ocpp_cs::clock::now()).space_form();
  record.request = std::move(request);
  record.response = std::move(response);
  std::string payload = record.get_influx_ready_data();
  // The tag is renamed in the finished text: with tag_name "station", {"infra_id": "A"} becomes
  // {"station": "A"}. The searched text must match the output of get_influx_ready_data to the
  // space; if it did not, find would return npos and replace would throw std::out_of_range.
  if (tag_name != "infra_id") {
    // Quotes inside JSON strings are escaped, so the first match is the tags object itself.
    const std::string standard = "\"tags\": {\"infra_id\": ";
    std::string renamed = "\"tags\": {";
    ocpp_cs::append_json_string(renamed, tag_name, true);
    renamed += ": ";
    payload.replace(payload.find(standard), standard.size(), renamed);
  }
  co_await publish_history_data(std::move(postfix), std::move(payload));
}

// ---- connection ------------------------------------------------------------------------------

void MosquittoClient::ensure_client() {
  // The client object is created once and serves later connections too.
  if (client_) return;
  // A null id has the library generate one, which it permits only with a clean session. The broker
  // therefore forgets the subscriptions when the connection ends, and they must be made again
  // after a reconnection. The last argument comes back to the callbacks as self_ptr.
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) throw MqttError(MOSQ_ERR_NOMEM, error_text(MOSQ_ERR_NOMEM, 0), false);
  mosquitto_connect_callback_set(client_, &MosquittoClient::on_connect_cb);
  mosquitto_disconnect_callback_set(client_, &MosquittoClient::on_disconnect_cb);
  mosquitto_subscribe_callback_set(client_, &MosquittoClient::on_subscribe_cb);
  mosquitto_message_callback_set(client_, &MosquittoClient::on_message_cb);
  if (settings_.NO_DELAY) {
    const int rc = mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    if (rc != MOSQ_ERR_SUCCESS) throw refusal(rc, errno);
  }
  if (!settings_.USER.empty()) {
    // An empty password is passed as null, so the user name is sent without a password field.
    const int rc = mosquitto_username_pw_set(client_, settings_.USER.c_str(),
                                             settings_.PASSWORD.empty() ? nullptr : settings_.PASSWORD.c_str());
    if (rc != MOSQ_ERR_SUCCESS) throw refusal(rc, errno);
  }
  if (settings_.TLS) {
    // The broker's certificate is checked against the given anchors or the system's trust
    // store, and its name against MQTT_HOST.
    int rc = settings_.TLS_CA_FILE.empty()
                 ? mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                 : mosquitto_tls_set(client_, settings_.TLS_CA_FILE.c_str(), nullptr, nullptr, nullptr, nullptr);
    // Each step runs only if the one before succeeded, so rc keeps the first failure for the check
    // at the end.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client_, 1, "tlsv1.2", nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client_, false);
    if (rc != MOSQ_ERR_SUCCESS) throw refusal(rc, errno);
  }
}

asio::awaitable<std::vector<std::string>> MosquittoClient::resolve_broker() {
  boost::system::error_code ec;
  // Used only as a test: no error means that HOST is already a numeric address and needs no
  // lookup.
  asio::ip::make_address(settings_.HOST, ec);
  // The certificate names the host, not its address: over TLS the library connects by name.
  if (!ec || settings_.TLS) co_return std::vector<std::string>{settings_.HOST};
  // The library's own name lookup would block the loop; look the name up here and hand it addresses.
  asio::ip::tcp::resolver resolver(executor_);
  auto results = co_await resolver.async_resolve(settings_.HOST, std::to_string(settings_.PORT),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw MqttError(MOSQ_ERR_EAI, "[code:" + std::to_string(MOSQ_ERR_EAI) + "] Lookup error: " + ec.message(), true);
  std::vector<std::string> addresses;
  for (const auto& entry : results) {
    auto text = entry.endpoint().address().to_string();
    // A lookup may list an address more than once. Repeats are dropped and the resolver's order
    // kept, so that open tries each address once.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
  }
  co_return addresses;
}

asio::awaitable<void> MosquittoClient::open() {
  ensure_client();
  const auto addresses = co_await resolve_broker();
  // Stays in force if the address list is empty, so the final throw then reports a lookup error.
  int rc = MOSQ_ERR_EAI;
  std::string error = error_text(rc, 0);
  for (const auto& address : addresses) {
    // Both flags are set before the library call. handshake_progress and the wait below rely on
    // connecting_, and a connected_ left over from an earlier connection would pass for success.
    connecting_ = true;
    connected_ = false;
    rc = mosquitto_connect_async(client_, address.c_str(), settings_.PORT, settings_.KEEPALIVE);
    const int err_no = errno;
    handshake_ = handshake_progress();  // the connection starts with the handshake's first step
    sync_socket(true);  // a new socket, possibly under the number of the old one
    // Only positive codes are failures. A negative one such as MOSQ_ERR_CONN_PENDING means that
    // the connection is still being made.
    if (rc > 0) {
      connecting_ = false;
      error = error_text(rc, err_no);
      continue;
    }
    // A handshake that broke inside the connect call leaves no event to wait for, so it has to be
    // noticed here or the wait below would not end.
    after_handshake_step(MOSQ_ERR_SUCCESS, err_no);
    // Ends with the broker's answer or the socket's failure; a silent broker is dropped by the
    // library's keep-alive check.
    co_await wait_until([this] { return !connecting_; }, Clock::time_point::max());
    if (connected_) co_return;
    // The callbacks and fail_attempt store the reason when they end an attempt. The next address
    // is then tried, and the error of the last one is what the caller gets.
    rc = last_rc_;
    error = last_error_;
  }
  throw MqttError(rc, error, true);
}

asio::awaitable<void> MosquittoClient::close() {
  if (!client_) co_return;
  const int rc = mosquitto_disconnect(client_);
  sync_socket();
  // on_disconnect_cb wakes this wait once the library has sent its queue and closed the socket. A
  // broker that stops reading holds the caller up for five seconds at most.
  if (rc == MOSQ_ERR_SUCCESS)
    co_await wait_until([this] { return mosquitto_socket(client_) < 0; }, Clock::now() + kDisconnectFlushLimit);
  // Needed when the deadline passed or the disconnect was refused, as no callback may have cleared
  // the flags then.
  connected_ = false;
  connecting_ = false;
}

std::string MosquittoClient::topic_of(const std::string& prefix, const std::optional<std::string>& postfix) const {
  // Prefix "history" with postfix "A1" gives "history/A1"; a missing or empty postfix gives
  // "history" with no trailing slash.
  if (postfix && !postfix->empty()) return prefix + "/" + *postfix;
  return prefix;
}

// ---- event-loop plumbing ---------------------------------------------------------------------

void MosquittoClient::sync_socket(bool rewatch) {
  // Can be called at any time and repeatedly: the armed flags keep a second wait from being
  // started beside a pending one.
  const int fd = client_ ? mosquitto_socket(client_) : -1;
  // A broken handshake's socket is left to the library, which closes it on the next connection.
  const bool watched = fd >= 0 && handshake_ != Handshake::kFailed;
  // The number alone cannot show a change: if socket 7 is closed and the next one is also 7, the
  // old waits must still be dropped, which is what rewatch forces.
  if (socket_ && (rewatch || fd != watched_fd_ || !watched)) drop_watch();
  if (!watched) return;
  if (!socket_) {
    // A stream_descriptor closes its descriptor when destroyed, so the destructor and drop_watch
    // both call release before letting it go.
    socket_ = std::make_unique<asio::posix::stream_descriptor>(executor_, fd);
    watched_fd_ = fd;
  }
  if (!read_armed_) arm_read();
  // During the handshake the queued CONNECT cannot leave yet: wait for writability only when the
  // handshake itself has something to send.
  const bool wants_write =
      handshake_ == Handshake::kNone ? mosquitto_want_write(client_) : handshake_ == Handshake::kWantWrite;
  // Armed only when there is output. An idle socket is nearly always writable, and a standing wait
  // would fire over and over.
  if (!write_armed_ && wants_write) arm_write();
  if (!misc_armed_) arm_misc();
}

void MosquittoClient::drop_watch() {
  // A handler that is already queued can no longer be cancelled. The new generation makes it
  // return early, before it clears an armed flag that belongs to the next watch.
  ++watch_generation_;
  socket_->release();  // cancels the waits; the descriptor stays libmosquitto's
  socket_.reset();
  watched_fd_ = -1;
  read_armed_ = false;
  write_armed_ = false;
}

void MosquittoClient::arm_read() {
  read_armed_ = true;
  socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                      [this, alive = std::weak_ptr<char>(alive_), gen = watch_generation_](
                          const boost::system::error_code& ec) {
                        if (alive.expired() || gen != watch_generation_) return;
                        // Each wait fires once. The flag is cleared before the library step so
                        // that the sync_socket call at the end can arm the next wait.
                        read_armed_ = false;
                        if (ec) return;
                        const int rc = mosquitto_loop_read(client_, 1);
                        after_handshake_step(rc, errno);
                      });
}

void MosquittoClient::arm_write() {
  write_armed_ = true;
  socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                      [this, alive = std::weak_ptr<char>(alive_), gen = watch_generation_](
                          const boost::system::error_code& ec) {
                        if (alive.expired() || gen != watch_generation_) return;
                        write_armed_ = false;
                        if (ec) return;
                        // While the TLS handshake runs, the library's write step waits for it and
                        // only its read step carries it on.
                        if (handshake_ != Handshake::kNone) {
                          const int rc = mosquitto_loop_read(client_, 1);
                          after_handshake_step(rc, errno);
                          return;
                        }
                        // The return code is not needed, since a failure here arrives through
                        // on_disconnect_cb. If output remains, mosquitto_want_write stays true and
                        // the next wait is armed.
                        mosquitto_loop_write(client_, 1);
                        after_loop_step();
                      });
}

void MosquittoClient::arm_misc() {
  // The timer renews itself through sync_socket while there is a socket to watch, and lapses
  // otherwise until sync_socket starts it again. It is not tied to one socket, so it carries no
  // watch generation.
  misc_armed_ = true;
  misc_timer_.expires_after(kMiscPeriod);
  misc_timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& ec) {
    if (alive.expired()) return;
    misc_armed_ = false;
    if (ec || !client_ || mosquitto_socket(client_) < 0) return;  // nothing to keep alive
    mosquitto_loop_misc(client_);
    after_loop_step();
  });
}

void MosquittoClient::after_loop_step() { sync_socket(); }

// Most failures arrive as the disconnect callback, but not those of the TLS handshake: a refused
// one is only the step's return code (the library has closed the socket), and one broken by the
// network is not reported at all (the library would retry it on every step).
void MosquittoClient::after_handshake_step(int rc, int err_no) {
  handshake_ = handshake_progress();
  // A callback run inside the step may already have ended the attempt and stored its reason, which
  // must not be overwritten here.
  if (connecting_) {
    // A failing return code is reported as it is. For a broken handshake errno is used if it tells
    // something: ECONNRESET gives MOSQ_ERR_ERRNO with the system's text, while 0 or EAGAIN gives
    // MOSQ_ERR_CONN_LOST.
    if (rc != MOSQ_ERR_SUCCESS) fail_attempt(rc, err_no);
    else if (handshake_ == Handshake::kFailed)
      fail_attempt(err_no != 0 && err_no != EAGAIN ? MOSQ_ERR_ERRNO : MOSQ_ERR_CONN_LOST, err_no);
  }
  // Follows the update of handshake_, which decides whether the socket is watched and whether for
  // writing.
  sync_socket();
}

// Stands in for the disconnect callback where none arrives: it wakes open, which picks up the
// stored reason and turns to the next address.
void MosquittoClient::fail_attempt(int rc, int err_no) {
  connecting_ = false;
  connected_ = false;
  last_rc_ = rc;
  last_error_ = error_text(rc, err_no);
  notify();
}

// Read right after a library step: the answer describes that step's last TLS operation. Only the
// opening handshake matters; messages of the established session are the library's business.
MosquittoClient::Handshake MosquittoClient::handshake_progress() const {
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(client_));
  // Without TLS there is no SSL object, so a plain connection always counts as having no handshake
  // in progress.
  if (!connecting_ || !ssl || mosquitto_socket(client_) < 0 || SSL_is_init_finished(ssl)) return Handshake::kNone;
  // The library keeps the result of its TLS call to itself, so -1 stands in for it as a failed
  // call; OpenSSL then answers from the state that call left behind.
  switch (SSL_get_error(ssl, -1)) {
    case SSL_ERROR_WANT_READ:
      return Handshake::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Handshake::kWantWrite;
    default:
      return Handshake::kFailed;
  }
}

void MosquittoClient::notify() {
  // Cancelling only queues the completions. The coroutines resume later from the loop, so waiters_
  // does not change during this pass.
  for (auto* timer : waiters_) timer->cancel();
}

// Suspends until done() holds (true) or the deadline passes (false); time_point::max() means no
// limit. The condition is tested before the first wait, so a result that is already there is not
// missed. A wake-up is only a hint, as notify wakes all waiters whatever they wait for.
asio::awaitable<bool> MosquittoClient::wait_until(std::function<bool()> done, Clock::time_point deadline) {
  asio::steady_timer timer(executor_, deadline);
  while (!done()) {
    if (Clock::now() >= deadline) co_return false;
    // Removes the timer from the list even if the coroutine is destroyed while suspended;
    // otherwise notify would later cancel a timer that no longer exists.
    struct Registration {
      std::list<asio::steady_timer*>& list;
      std::list<asio::steady_timer*>::iterator it;
      ~Registration() { list.erase(it); }
    } registration{waiters_, waiters_.insert(waiters_.end(), &timer)};
    // A cancelled wait is the normal wake-up, so the error is received here and ignored instead of
    // being thrown.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

// ---- library callbacks (run inside mosquitto_loop_* on the loop thread) -------------------------

void MosquittoClient::on_connect_cb(mosquitto*, void* self_ptr, int rc) {
  auto* self = static_cast<MosquittoClient*>(self_ptr);
  self->connecting_ = false;
  self->connected_ = rc == 0;
  if (rc != 0) {
    // rc is the broker's CONNACK code, which has its own numbering and texts, so it is not stored
    // as a library error code.
    self->last_rc_ = MOSQ_ERR_CONN_REFUSED;
    self->last_error_ = "[code:" + std::to_string(MOSQ_ERR_CONN_REFUSED) + "] " + mosquitto_connack_string(rc);
  }
  self->notify();
}

void MosquittoClient::on_disconnect_cb(mosquitto*, void* self_ptr, int rc) {
  // Read first, before any other call can change it.
  const int err_no = errno;
  auto* self = static_cast<MosquittoClient*>(self_ptr);
  // During an attempt this is how it failed, and open needs the reason. On an established
  // connection the fall of connected_ is enough to wake until_disconnected.
  if (self->connecting_) {
    self->connecting_ = false;
    self->last_rc_ = rc;
    self->last_error_ = error_text(rc, err_no);
  }
  self->connected_ = false;
  self->notify();
}

void MosquittoClient::on_subscribe_cb(mosquitto*, void* self_ptr, int mid, int, const int*) {
  auto* self = static_cast<MosquittoClient*>(self_ptr);
  // subscribe, waiting for this id, takes it out again.
  self->acknowledged_subscriptions_.insert(mid);
  self->notify();
}

void MosquittoClient::on_message_cb(mosquitto*, void* self_ptr, const mosquitto_message* msg) {
  auto* self = static_cast<MosquittoClient*>(self_ptr);
  if (!self->on_message_ || !msg) return;
  // The library frees its message once the callback returns, so the handler is given a copy.
  Message m;
  m.topic = msg->topic ? msg->topic : "";
  // The payload is counted bytes without a terminator, and may be null for an empty message, which
  // leaves m.payload empty.
  if (msg->payload && msg->payloadlen > 0)
    m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  m.qos = msg->qos;
  m.retain = msg->retain;
  self->on_message_(m);
}

}  // namespace mqtt
