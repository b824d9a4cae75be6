/*
 * Carries requests and answers between cluster nodes as encrypted messages through an MQTT broker.
 * A request gets a correlation id and an entry in the pending table; the reply with the same id
 * finishes that entry and wakes whoever waits for it. On the receiving side a message has to pass
 * unsealing and the checks of address, topic, deadline and duplicates before the handler runs.
 * run() makes and renews the connection, so nothing is exchanged unless it is running, and on its
 * first connection it asks whether another node uses the same id. The tasks share one Impl, which
 * those started in the background hold by shared_ptr.
 */
#include "ocpp_cs/cluster/link.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/event.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "mqtt/counters.hpp"
#include "ocpp_cs/service_metrics.hpp"
#include "base/task.hpp"
#include "mqtt/mosquitto_client.hpp"
#include "net/overload.hpp"
#include "ocpp_cs/cluster/seen_requests.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::cluster {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The sizes of AES-256-GCM: a 256-bit key, a 96-bit nonce and the full 128-bit tag. A sealed
// message is nonce, ciphertext and tag in that order, always 28 bytes longer than its text.
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
// Names what the key is for; also bound into every sealed message as its additional data.
constexpr std::string_view kKeyLabel = "ocpp-cs cluster link v1";
// Far more than any command or answer; what OpenSSL's int lengths hold.
constexpr std::size_t kMaxSealed = 64u << 20;
// Requests remembered against duplicates; past this many unexpired ones new requests are refused
// (a flood cannot grow the memory without bound).
constexpr std::size_t kMaxRemembered = 100000;
constexpr const char* kProbe = "probe";
constexpr const char* kBusyAnswer = "node busy: too many requests in progress";

// Owns the OpenSSL context, so it is freed on each way out, exceptions included. Not copyable, as
// two owners would free it twice.
struct Cipher {
  Cipher() : ctx(EVP_CIPHER_CTX_new()) {
    if (!ctx) throw std::bad_alloc();
  }
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const unsigned char* as_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Throws on a missing or non-text field; read_envelope() turns that into an empty result.
std::string text_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) throw std::invalid_argument("missing text field");
  return std::string(v->get_string());
}

void count(ServiceMetrics& metrics, const char* direction, const std::string& op, const char* outcome) {
  metrics.cluster_requests().Add({{"direction", direction}, {"op", op}, {"outcome", outcome}}).Increment();
}

std::string new_correlation_id() {
  // One generator per thread, since a Boost generator object must not be used by several threads
  // at once without a lock.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

// Wall-clock time, because a deadline is set on one node and checked on another. The nodes' clocks
// therefore have to agree: a node 6 s ahead drops each request sent with a 5 s timeout as late.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// HKDF with SHA-256, the label serving as its info input. The same secret gives the same key on
// every node, so changing the label or the hash cuts a node off from those that still use the old
// one.
std::string link_key(std::string_view secret) {
  std::string key(kKeyLength, '\0');
  std::size_t length = key.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(secret.data()),
                                             static_cast<int>(secret.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kKeyLabel.data()),
                                              static_cast<int>(kKeyLabel.size())) > 0 &&
                  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(key.data()), &length) > 0 &&
                  length == kKeyLength;
  // The chain above stops at the first call that fails, and freeing a null context does nothing,
  // so this one call serves all outcomes.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) throw std::runtime_error("cannot derive the cluster key from the cluster secret");
  return key;
}

// GCM keeps the length of the text. For 100 bytes the result has 128: the nonce at 0 to 11, the
// ciphertext at 12 to 111 and the tag at 112 to 127.
std::string seal_text(std::string_view text, std::string_view key) {
  if (key.size() != kKeyLength || text.size() > kMaxSealed) throw std::invalid_argument("cannot seal this message");
  std::string out(kNonceLength + text.size() + kTagLength, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* body = nonce + kNonceLength;
  // Drawn anew for each message: GCM loses its protection when a nonce repeats under the same key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceLength)) != 1) throw std::runtime_error("no random nonce for a cluster message");
  Cipher c;
  int n = 0, last = 0;
  // The order is fixed: key and nonce, then the label with a null output as additional data, then
  // the text. The tag exists only after the final call.
  const bool ok = EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, as_bytes(key), nonce) == 1 &&
                  EVP_EncryptUpdate(c.ctx, nullptr, &n, as_bytes(kKeyLabel), static_cast<int>(kKeyLabel.size())) == 1 &&
                  EVP_EncryptUpdate(c.ctx, body, &n, as_bytes(text), static_cast<int>(text.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.ctx, body + n, &last) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), body + text.size()) == 1;
  if (!ok) throw std::runtime_error("cannot seal a cluster message");
  return out;
}

std::optional<std::string> open_text(std::string_view payload, std::string_view key) {
  // Checked first so that the subtraction below cannot wrap and the lengths fit an int. A payload
  // of exactly 28 bytes passes and holds an empty text.
  if (key.size() != kKeyLength || payload.size() < kNonceLength + kTagLength || payload.size() > kMaxSealed)
    return std::nullopt;
  const auto* nonce = as_bytes(payload);
  const std::size_t length = payload.size() - kNonceLength - kTagLength;
  std::string text(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  // OpenSSL takes the expected tag through a non-const pointer; it only reads it.
  std::array<unsigned char, kTagLength> tag;
  std::copy_n(nonce + kNonceLength + length, kTagLength, tag.begin());
  Cipher c;
  int n = 0, last = 0;
  // The tag must be set before the final call, which compares it. Until then the decrypted bytes
  // are unverified, which is why the text is returned only when the whole chain succeeded. The
  // label has to be the one used for sealing, or the comparison fails.
  const bool ok = EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, as_bytes(key), nonce) == 1 &&
                  EVP_DecryptUpdate(c.ctx, nullptr, &n, as_bytes(kKeyLabel), static_cast<int>(kKeyLabel.size())) == 1 &&
                  EVP_DecryptUpdate(c.ctx, out, &n, nonce + kNonceLength, static_cast<int>(length)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, out + n, &last) == 1;
  if (!ok) return std::nullopt;
  return text;
}

// Sender, addressee and deadline lie inside the sealed text, so changing any of them on the way
// makes open_text() fail.
std::string seal(const Envelope& e, std::string_view key) {
  const std::string text = json::serialize(json::object{{"kind", e.kind},
                                                        {"from", e.from},
                                                        {"to", e.to},
                                                        {"corr", e.corr},
                                                        {"deadline", e.deadline_ms},
                                                        {"op", e.op},
                                                        {"data", e.data}});
  return seal_text(text, key);
}

namespace {
// Gives an empty result for broken JSON, a missing field or one of the wrong type, so callers see
// no exception for these. Unknown extra fields are ignored, and the value of "kind" is judged
// later, in received().
std::optional<Envelope> read_envelope(std::string_view text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  try {
    const auto& o = value.get_object();
    Envelope e;
    e.kind = text_field(o, "kind");
    e.from = text_field(o, "from");
    e.to = text_field(o, "to");
    e.corr = text_field(o, "corr");
    e.op = text_field(o, "op");
    const auto* deadline = o.if_contains("deadline");
    const auto* data = o.if_contains("data");
    if (!deadline || !deadline->is_int64() || !data || !data->is_object()) return std::nullopt;
    e.deadline_ms = deadline->get_int64();
    e.data = data->get_object();
    return e;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<Envelope> unseal(std::string_view payload, std::string_view key) {
  auto text = open_text(payload, key);
  if (!text) return std::nullopt;
  return read_envelope(*text);
}

// One request waiting for its reply. The timer is timeout and wake-up signal in one: if it
// expires, `result` stays empty, and finish() cancels it early.
class Link::Pending {
 public:
  explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::string corr;
  std::string op;
  metrics::Stopwatch took;
  bool done = false;
  std::optional<json::object> result;
  // The first call wins; a later reply changes nothing. Cancelling wakes only a waiter that is
  // already there, so whoever is about to wait has to look at `done` first, or a reply that came
  // earlier would go unnoticed until the timeout.
  void finish(std::optional<json::object> r) {
    if (done) return;
    done = true;
    result = std::move(r);
    timer.cancel();
  }
};

struct Link::Impl : std::enable_shared_from_this<Link::Impl> {
  Impl(asio::any_io_executor ex, mqtt::MqttSettings broker, LinkOptions o)
      : executor(ex),
        metrics(o.metrics ? o.metrics : std::make_shared<ServiceMetrics>()),
        client(ex, std::move(broker), metrics->mqtt_counters()),
        options(std::move(o)),
        request_topic(topic(options.node_id, "request")), reply_topic(topic(options.node_id, "reply")),
        key(link_key(options.secret)), probed(ex) {}

  // The members are initialized in this order, and it matters: the client takes its counters from
  // `metrics`, and the topics and the key are made from `options`.
  asio::any_io_executor executor;
  std::shared_ptr<ServiceMetrics> metrics;
  mqtt::MosquittoClient client;
  LinkOptions options;
  std::string request_topic, reply_topic;
  std::string key;
  RequestHandler handler;
  bool stopped = false;
  // True only while the request topic is subscribed, so is_connected() means that this node can
  // also be asked and not merely that the broker is reachable.
  bool ready = false;
  Event probed;  // set once the first connection asked for a live node of the same id, or at stop
  bool probe_asked = false;
  bool same_id_live = false;
  Counts counts;
  // Keyed by correlation id. A reply finishes an entry but leaves it here; wait() and probe()
  // remove it.
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
  SeenRequests seen{kMaxRemembered, unix_ms_now};
  net::RateLimitedLog refusals{std::chrono::seconds(10)};
  net::RateLimitedLog busy_refusals{std::chrono::seconds(10)};

  std::string topic(const std::string& node, const char* leaf) const {
    return options.topic_prefix + "/" + node + "/" + leaf;
  }

  // Called by the MQTT client for each message. It does not suspend: running a request and
  // publishing are spawned as tasks of their own.
  void received(const mqtt::MosquittoClient::Message& m) {
    auto envelope = unseal(m.payload, key);
    if (!envelope) {
      ++counts.refused;
      count(*metrics, "received", "unknown", "unsigned");
      if (std::size_t held; refusals.due(held))
        LOG_WARNING(cluster_log(), "Dropped a message on %s that is not sealed with the cluster secret (%d more since the last report)",
                    m.topic, held);
      return;
    }
    if (envelope->to != options.node_id) {
      // Sealed by a node, but for another one: a copy replayed here must not run here.
      ++counts.refused;
      count(*metrics, "received", envelope->op, "misaddressed");
      if (std::size_t held; refusals.due(held))
        LOG_WARNING(cluster_log(), "Dropped a message on %s addressed to node %s (%d more since the last report)", m.topic,
                    envelope->to, held);
      return;
    }
    if (envelope->kind == "reply" && m.topic == reply_topic) {
      // A reply nobody waits for any more (late, or delivered twice) is left.
      if (auto it = pending.find(envelope->corr); it != pending.end()) it->second->finish(std::move(envelope->data));
      return;
    }
    // The kind has to fit the topic, so a sealed request copied onto the reply topic, or a reply
    // onto the request topic, is left.
    if (envelope->kind != "request" || m.topic != request_topic) return;
    const auto now = unix_ms_now();
    // The asking node has given up by now and may have reported a failure, so the request must not
    // take effect afterwards. One whose deadline is exactly now still runs.
    if (envelope->deadline_ms < now) {
      ++counts.late;
      count(*metrics, "received", envelope->op, "late");
      LOG_WARNING(cluster_log(), "Dropped request %s (%s) of node %s: its deadline passed %d ms ago", envelope->corr,
                  envelope->op, envelope->from, now - envelope->deadline_ms);
      return;
    }
    // The deadline goes along because an id needs remembering only until then; later copies are
    // already stopped by the check above.
    const auto admission = seen.admit(envelope->corr, envelope->deadline_ms);
    // If the first delivery is still running there is no stored answer and nothing is sent; the
    // reply of that run serves both.
    if (admission.verdict == SeenRequests::Verdict::duplicate) {
      ++counts.duplicates;
      count(*metrics, "received", envelope->op, "duplicate");
      // Delivered again (QoS 1): the request ran once; its reply, if already sent, goes again.
      if (admission.answer) publish(topic(envelope->from, "reply"), *admission.answer);
      return;
    }
    if (admission.verdict == SeenRequests::Verdict::full) {
      // Not remembered, so not run: the asking node gets an answer at once instead of its timeout.
      ++counts.busy;
      count(*metrics, "received", envelope->op, "busy");
      if (std::size_t held; busy_refusals.due(held))
        LOG_ERROR(cluster_log(), "Refused request %s of node %s: %d requests in progress (%d more refused since the last report)",
                  envelope->corr, envelope->from, seen.size(), held);
      Envelope reply{"reply", options.node_id, envelope->from, envelope->corr, envelope->deadline_ms, envelope->op,
                     json::object{{"error", kBusyAnswer}}};
      publish(topic(envelope->from, "reply"), seal(reply, key));
      return;
    }
    spawn_detached(executor, answer(shared_from_this(), std::move(*envelope)), "cluster_request");
  }

  // Runs one admitted request and sends its reply. An exception from the handler becomes an
  // "error" answer, so the asking node learns of it at once instead of waiting for its timeout.
  static asio::awaitable<void> answer(std::shared_ptr<Impl> self, Envelope request) {
    ++self->counts.requests_run;
    count(*self->metrics, "received", request.op, "run");
    json::object data;
    std::string failure;
    try {
      // The probe is answered by the link itself, so a node shows that its id is taken even
      // without a handler.
      if (request.op == kProbe) data = json::object{{"node", self->options.node_id}};
      else if (!self->handler) throw std::runtime_error("this node takes no requests yet");
      else data = co_await self->handler(request.op, std::move(request.data), request.from);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      LOG_ERROR(cluster_log(), "Request %s (%s) of node %s failed: %s", request.corr, request.op, request.from, failure);
      data = json::object{{"error", failure}};
    }
    Envelope reply{"reply", self->options.node_id, request.from, request.corr, request.deadline_ms, request.op,
                   std::move(data)};
    std::string sealed = seal(reply, self->key);
    // Stored before it is sent, so a copy of the request that arrives from now on gets this same
    // reply and does not run again.
    self->seen.answered(request.corr, sealed);
    self->publish(self->topic(request.from, "reply"), std::move(sealed));
  }

  // Asks this node's own request topic (to which this node has not subscribed yet) whether a
  // live node answers: one that does has the same id.
  asio::awaitable<bool> probe() {
    auto pending = std::make_shared<Pending>(executor);
    pending->corr = new_correlation_id();
    pending->op = kProbe;
    pending->timer.expires_after(options.probe_timeout);
    // Addressed to this node's own id, which is what lets it pass the address check on a node that
    // runs under the same one.
    Envelope question{"request", options.node_id, options.node_id, pending->corr,
                      unix_ms_now() + options.probe_timeout.count(), kProbe, json::object{}};
    // Entered before publishing, since the answer can arrive while the publish is still awaited.
    // `this->` is needed because the local variable hides the table.
    this->pending.emplace(pending->corr, pending);
    std::string failure;
    try {
      co_await client.publish(request_topic, seal(question, key), 1, false);
      // The answer may have come during the publish, and then no one would cancel the timer a
      // second time.
      if (!pending->done) {
        boost::system::error_code ec;
        co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    this->pending.erase(pending->corr);
    // Not having been able to ask must not look like "nobody answered", so it is thrown and not
    // returned as false.
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return pending->result.has_value();
  }

  void publish(std::string to, std::string payload) {
    spawn_detached(executor, publish_now(shared_from_this(), std::move(to), std::move(payload)), "cluster_publish");
  }

  // A failed publish is only logged. For a reply this means that the asking node runs into its
  // timeout, unless a repeated delivery of the request sends the stored answer again.
  static asio::awaitable<void> publish_now(std::shared_ptr<Impl> self, std::string to, std::string payload) {
    std::string failure;
    try {
      co_await self->client.publish(to, std::move(payload), 1, false);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) LOG_WARNING(cluster_log(), "Could not send to %s: %s", to, failure);
  }
};

Link::Link(asio::any_io_executor executor, mqtt::MqttSettings broker, LinkOptions options)
    : impl_(std::make_shared<Impl>(executor, std::move(broker), std::move(options))) {
  // Weak, because the Impl owns the client that keeps this handler; a strong pointer would keep
  // both alive for good.
  impl_->client.set_message_handler([w = std::weak_ptr<Impl>(impl_)](const mqtt::MosquittoClient::Message& m) {
    if (auto impl = w.lock()) impl->received(m);
  });
}

Link::~Link() {
  stop();
  for (auto& [corr, p] : impl_->pending) p->finish(std::nullopt);
}

void Link::on_request(RequestHandler handler) { impl_->handler = std::move(handler); }
bool Link::is_connected() const { return impl_->ready && impl_->client.is_connected(); }
Link::Counts Link::counts() const { return impl_->counts; }

// Returns at once when the question is settled, otherwise after `limit` at the latest. A helper
// task cancels the timer as soon as `probed` is set, so the wait ends with whichever comes first.
asio::awaitable<Link::Probe> Link::probe_outcome(std::chrono::milliseconds limit) {
  auto impl = impl_;
  if (!impl->probed.is_set()) {
    // Shared, because the helper may outlive this coroutine: when the limit passes first, it still
    // waits for `probed` and cancels the timer only then.
    auto deadline = std::make_shared<asio::steady_timer>(impl->executor, limit);
    // Ends with the question answered, or when the link stops (which settles it too).
    spawn_detached(
        impl->executor,
        [](std::shared_ptr<Impl> self, std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
          co_await self->probed.wait();
          t->cancel();
        }(impl, deadline),
        "cluster_probe_wait");
    boost::system::error_code ec;
    co_await deadline->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Covers both a limit that ran out and a link stopped before it could ask; `probed` alone does
  // not tell these from an answered question.
  if (!impl->probe_asked) co_return Probe::unknown;
  co_return impl->same_id_live ? Probe::same_id_live : Probe::alone;
}

// The flag is set before the waiters are released, because run() looks at it when connect()
// returns and would otherwise connect again.
void Link::stop() {
  impl_->stopped = true;
  impl_->probed.set();
  impl_->client.release_waiters();
}

asio::awaitable<void> Link::run() {
  auto impl = impl_;
  bool lost = false;
  while (!impl->stopped) {
    std::string failure;
    // Runs inside the awaited connect(), so the reference to `lost` in this frame stays valid.
    std::function<asio::awaitable<void>()> connected = [impl, &lost]() -> asio::awaitable<void> {
      // The reply topic comes first so that the probe's answer can arrive. The request topic has
      // to wait until after the probe, or this node would answer its own question and take itself
      // for another.
      co_await impl->client.subscribe(impl->reply_topic, 1);
      if (!impl->probed.is_set()) {
        // If the probe throws, `probed` stays unset and the next connection asks again. Both
        // results are written before `probed` is set, since probe_outcome() reads them as soon as
        // it wakes.
        impl->same_id_live = co_await impl->probe();
        impl->probe_asked = true;
        impl->probed.set();
        if (impl->same_id_live) {
          impl->stopped = true;
          co_return;
        }
      }
      co_await impl->client.subscribe(impl->request_topic, 1);
      impl->ready = true;
      LOG_INFO(cluster_log(), "Cluster node %s %s the broker (topics %s/%s/...)", impl->options.node_id,
               lost ? "is connected again to" : "is connected to", impl->options.topic_prefix, impl->options.node_id);
      co_await impl->client.until_disconnected();
      impl->ready = false;
    };
    try {
      co_await impl->client.connect(std::move(connected));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Repeated here because an exception inside the callback skips the reset at its end.
    impl->ready = false;
    if (impl->stopped) break;
    lost = true;
    LOG_WARNING(cluster_log(), "Cluster node %s lost the broker%s; trying again in %.1f s", impl->options.node_id,
                failure.empty() ? std::string() : ": " + failure,
                std::chrono::duration<double>(impl->options.retry_delay).count());
    // The delay is the same after each loss. A stop() during it takes effect only when it is over,
    // at the head of the loop.
    co_await sleep_for(impl->options.retry_delay);
  }
}

// Failures to send are not thrown: the returned entry is then already finished without a result,
// so wait() returns at once and the caller handles it like a missing answer.
asio::awaitable<std::shared_ptr<Link::Pending>> Link::send(std::string node, std::string op, json::object data,
                                                           std::chrono::milliseconds timeout) {
  auto impl = impl_;
  auto pending = std::make_shared<Pending>(impl->executor);
  pending->corr = new_correlation_id();
  pending->op = op;
  // Started before the publish, so time spent sending counts towards the timeout.
  pending->timer.expires_after(timeout);
  if (!is_connected()) {
    LOG_WARNING(cluster_log(), "Cannot ask node %s (%s): this node is not connected to the broker", node, op);
    // This entry never got into the table; the erase in wait() then simply finds nothing.
    pending->finish(std::nullopt);
    co_return pending;
  }
  Envelope request{"request", impl->options.node_id, node, pending->corr, unix_ms_now() + timeout.count(), std::move(op),
                   std::move(data)};
  // Before the publish, because a fast reply may arrive while that is awaited and would find no
  // entry.
  impl->pending.emplace(pending->corr, pending);
  std::string failure;
  try {
    co_await impl->client.publish(impl->topic(node, "request"), seal(request, impl->key), 1, false);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // `op` was moved into the envelope, so the name is read from there.
    LOG_WARNING(cluster_log(), "Cannot ask node %s (%s): %s", node, request.op, failure);
    pending->finish(std::nullopt);
  }
  co_return pending;
}

// To be called once for each entry from send(): it removes the entry, counts the outcome and moves
// the result out, so a second call would count the request again.
asio::awaitable<std::optional<json::object>> Link::wait(std::shared_ptr<Pending> pending) {
  if (!pending->done) {
    boost::system::error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A reply that comes after this finds no entry and is dropped in received().
  impl_->pending.erase(pending->corr);
  count(*impl_->metrics, "sent", pending->op, pending->result ? "answered" : "unanswered");
  // Only answered requests are timed, so timeouts do not distort the durations; they show up as
  // "unanswered" in the counter above.
  if (pending->result)
    impl_->metrics->cluster_request_durations()
        .Add({{"op", pending->op}}, metrics::duration_buckets())
        .Observe(pending->took.seconds());
  co_return std::move(pending->result);
}

// An empty result covers a timeout, a missing connection and a failed publish. A failure on the
// other node is not empty but an object with "error", which the caller has to look for.
asio::awaitable<std::optional<json::object>> Link::ask(std::string node, std::string op, json::object data,
                                                       std::chrono::milliseconds timeout) {
  auto pending = co_await send(std::move(node), std::move(op), std::move(data), timeout);
  co_return co_await wait(std::move(pending));
}

}  // namespace ocpp_cs::cluster
