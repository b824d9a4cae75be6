#include "ocpp_cs/cluster/link.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <unordered_map>

#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/task.hpp"
#include "mqtt/ocpp2mqtt.hpp"
#include "net/overload.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs::cluster {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kMacHexLength = 64;
// Requests remembered against duplicates; past this many unexpired ones new requests are dropped
// (a flood cannot grow the memory without bound).
constexpr std::size_t kMaxRemembered = 100000;

}  // namespace

std::string signature(std::string_view text, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 15];
  }
  return hex;
}

namespace {

std::string text_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) throw std::invalid_argument("missing text field");
  return std::string(v->get_string());
}

void count(const char* direction, const std::string& op, const char* outcome) {
  metrics::cluster_requests().Add({{"direction", direction}, {"op", op}, {"outcome", outcome}}).Increment();
}

std::string new_correlation_id() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string seal(const Envelope& e, std::string_view secret) {
  const std::string text = json::serialize(json::object{{"kind", e.kind},
                                                        {"from", e.from},
                                                        {"corr", e.corr},
                                                        {"deadline", e.deadline_ms},
                                                        {"op", e.op},
                                                        {"data", e.data}});
  return signature(text, secret) + " " + text;
}

std::optional<Envelope> unseal(std::string_view payload, std::string_view secret) {
  if (payload.size() <= kMacHexLength + 1 || payload[kMacHexLength] != ' ') return std::nullopt;
  const std::string_view text = payload.substr(kMacHexLength + 1);
  const std::string expected = signature(text, secret);
  if (CRYPTO_memcmp(expected.data(), payload.data(), kMacHexLength) != 0) return std::nullopt;
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  try {
    const auto& o = value.get_object();
    Envelope e;
    e.kind = text_field(o, "kind");
    e.from = text_field(o, "from");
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

class Link::Pending {
 public:
  explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::string corr;
  std::string op;
  metrics::Stopwatch took;
  bool done = false;
  std::optional<json::object> result;
  void finish(std::optional<json::object> r) {
    if (done) return;
    done = true;
    result = std::move(r);
    timer.cancel();
  }
};

struct Link::Impl : std::enable_shared_from_this<Link::Impl> {
  Impl(asio::any_io_executor ex, mqtt::MqttSettings broker, LinkOptions o)
      : executor(ex), client(ex, std::move(broker)), options(std::move(o)),
        request_topic(topic(options.node_id, "request")), reply_topic(topic(options.node_id, "reply")) {}

  asio::any_io_executor executor;
  mqtt::Ocpp2Mqtt client;
  LinkOptions options;
  std::string request_topic, reply_topic;
  RequestHandler handler;
  bool stopped = false;
  bool ready = false;
  Counts counts;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
  // Requests run or running, by correlation id: their deadline and, once sent, the sealed reply.
  struct Seen {
    std::int64_t deadline_ms;
    std::string reply;
  };
  std::unordered_map<std::string, Seen> seen;
  std::size_t next_sweep = 1024;
  transport::RateLimitedLog refusals{std::chrono::seconds(10)};

  std::string topic(const std::string& node, const char* leaf) const {
    return options.topic_prefix + "/" + node + "/" + leaf;
  }

  void received(const mqtt::Ocpp2Mqtt::Message& m) {
    auto envelope = unseal(m.payload, options.secret);
    if (!envelope) {
      ++counts.refused;
      count("received", "unknown", "unsigned");
      if (std::size_t held; refusals.due(held))
        LOG_WARNING(cluster_log(), "Dropped a message on %s that is not signed with the cluster secret (%d more since the last report)",
                    m.topic, held);
      return;
    }
    if (envelope->kind == "reply" && m.topic == reply_topic) {
      // A reply nobody waits for any more (late, or delivered twice) is left.
      if (auto it = pending.find(envelope->corr); it != pending.end()) it->second->finish(std::move(envelope->data));
      return;
    }
    if (envelope->kind != "request" || m.topic != request_topic) return;
    const auto now = unix_ms_now();
    if (envelope->deadline_ms < now) {
      ++counts.late;
      count("received", envelope->op, "late");
      LOG_WARNING(cluster_log(), "Dropped request %s (%s) of node %s: its deadline passed %d ms ago", envelope->corr,
                  envelope->op, envelope->from, now - envelope->deadline_ms);
      return;
    }
    sweep(now);
    if (auto it = seen.find(envelope->corr); it != seen.end()) {
      ++counts.duplicates;
      count("received", envelope->op, "duplicate");
      // Delivered again (QoS 1): the request ran once; its reply, if already sent, goes again.
      if (!it->second.reply.empty()) publish(topic(envelope->from, "reply"), it->second.reply);
      return;
    }
    if (seen.size() >= kMaxRemembered) {
      LOG_ERROR(cluster_log(), "Dropped request %s of node %s: %d requests in progress", envelope->corr, envelope->from,
                seen.size());
      return;
    }
    seen.emplace(envelope->corr, Seen{envelope->deadline_ms, {}});
    spawn_detached(executor, answer(shared_from_this(), std::move(*envelope)), "cluster_request");
  }

  void sweep(std::int64_t now) {
    if (seen.size() < next_sweep) return;
    std::erase_if(seen, [now](const auto& kv) { return kv.second.deadline_ms < now; });
    next_sweep = std::max<std::size_t>(1024, 2 * seen.size());
  }

  static asio::awaitable<void> answer(std::shared_ptr<Impl> self, Envelope request) {
    ++self->counts.requests_run;
    count("received", request.op, "run");
    json::object data;
    std::string failure;
    try {
      if (!self->handler) throw std::runtime_error("this node takes no requests yet");
      data = co_await self->handler(request.op, std::move(request.data), request.from);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      LOG_ERROR(cluster_log(), "Request %s (%s) of node %s failed: %s", request.corr, request.op, request.from, failure);
      data = json::object{{"error", failure}};
    }
    Envelope reply{"reply", self->options.node_id, request.corr, request.deadline_ms, request.op, std::move(data)};
    std::string sealed = seal(reply, self->options.secret);
    if (auto it = self->seen.find(request.corr); it != self->seen.end()) it->second.reply = sealed;
    self->publish(self->topic(request.from, "reply"), std::move(sealed));
  }

  void publish(std::string to, std::string payload) {
    spawn_detached(executor, publish_now(shared_from_this(), std::move(to), std::move(payload)), "cluster_publish");
  }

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
  impl_->client.set_message_handler([w = std::weak_ptr<Impl>(impl_)](const mqtt::Ocpp2Mqtt::Message& m) {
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

void Link::stop() {
  impl_->stopped = true;
  impl_->client.release_waiters();
}

asio::awaitable<void> Link::run() {
  auto impl = impl_;
  bool lost = false;
  while (!impl->stopped) {
    std::string failure;
    std::function<asio::awaitable<void>()> connected = [impl, &lost]() -> asio::awaitable<void> {
      co_await impl->client.subscribe(impl->request_topic, 1);
      co_await impl->client.subscribe(impl->reply_topic, 1);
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
    impl->ready = false;
    if (impl->stopped) break;
    lost = true;
    LOG_WARNING(cluster_log(), "Cluster node %s lost the broker%s; trying again in %.1f s", impl->options.node_id,
                failure.empty() ? std::string() : ": " + failure,
                std::chrono::duration<double>(impl->options.retry_delay).count());
    co_await sleep_for(impl->options.retry_delay);
  }
}

asio::awaitable<std::shared_ptr<Link::Pending>> Link::send(std::string node, std::string op, json::object data,
                                                           std::chrono::milliseconds timeout) {
  auto impl = impl_;
  auto pending = std::make_shared<Pending>(impl->executor);
  pending->corr = new_correlation_id();
  pending->op = op;
  pending->timer.expires_after(timeout);
  if (!is_connected()) {
    LOG_WARNING(cluster_log(), "Cannot ask node %s (%s): this node is not connected to the broker", node, op);
    pending->finish(std::nullopt);
    co_return pending;
  }
  Envelope request{"request", impl->options.node_id, pending->corr, unix_ms_now() + timeout.count(), std::move(op),
                   std::move(data)};
  impl->pending.emplace(pending->corr, pending);
  std::string failure;
  try {
    co_await impl->client.publish(impl->topic(node, "request"), seal(request, impl->options.secret), 1, false);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    LOG_WARNING(cluster_log(), "Cannot ask node %s (%s): %s", node, request.op, failure);
    pending->finish(std::nullopt);
  }
  co_return pending;
}

asio::awaitable<std::optional<json::object>> Link::wait(std::shared_ptr<Pending> pending) {
  if (!pending->done) {
    boost::system::error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  impl_->pending.erase(pending->corr);
  count("sent", pending->op, pending->result ? "answered" : "unanswered");
  if (pending->result)
    metrics::cluster_request_durations()
        .Add({{"op", pending->op}}, metrics::duration_buckets())
        .Observe(pending->took.seconds());
  co_return std::move(pending->result);
}

asio::awaitable<std::optional<json::object>> Link::ask(std::string node, std::string op, json::object data,
                                                       std::chrono::milliseconds timeout) {
  auto pending = co_await send(std::move(node), std::move(op), std::move(data), timeout);
  co_return co_await wait(std::move(pending));
}

}  // namespace ocpp_cs::cluster
