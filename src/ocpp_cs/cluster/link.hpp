#pragma once
// The nodes of a cluster talk over the MQTT broker they already share: each node subscribes
// (QoS 1) to its own request and reply topics, "<prefix>/<node>/request" and "<prefix>/<node>/reply".
// Every message is sealed (AES-256-GCM under a key derived from the cluster secret) and names its
// sender, its destination, a correlation id and a deadline: the broker and whoever reads it see
// nothing of the bodies; a message not sealed with the key, addressed to another node or past its
// deadline is dropped; a request delivered twice (QoS 1) runs once, its answer is sent again.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/settings.hpp"

namespace ocpp_cs {
class ServiceMetrics;
}

namespace ocpp_cs::cluster {

// One message between nodes.
struct Envelope {
  std::string kind;  // "request" or "reply"
  std::string from;  // the sending node
  std::string to;    // the node it is for: a message replayed on another node's topic is refused
  std::string corr;  // the request's correlation id; a reply repeats it
  std::int64_t deadline_ms = 0;  // Unix time in ms after which the message is void
  std::string op;                // what a request asks for
  boost::json::object data;
};

// The 32-byte key messages are sealed with: HKDF-SHA256 of the cluster secret with a fixed
// label, so that the secret itself keys nothing and a key for another purpose can never match.
std::string link_key(std::string_view secret);
// A fresh random nonce, the text encrypted and its tag: nonce (12 bytes) | ciphertext | tag (16).
std::string seal_text(std::string_view text, std::string_view key);
// The text when `payload` was sealed with `key` and is whole; nothing otherwise.
std::optional<std::string> open_text(std::string_view payload, std::string_view key);
// The message as JSON, sealed.
std::string seal(const Envelope& e, std::string_view key);
// The message when it is sealed with `key` and well formed; nothing otherwise.
std::optional<Envelope> unseal(std::string_view payload, std::string_view key);

std::int64_t unix_ms_now();

struct LinkOptions {
  std::string node_id;
  std::string topic_prefix;
  std::string secret;
  std::chrono::milliseconds retry_delay{1000};  // between attempts to reach the broker
  // How long the first connection waits for a live node of the same id to answer.
  std::chrono::milliseconds probe_timeout{3000};
  // Where the link counts its requests and its broker client's publications; none: counts of its own.
  std::shared_ptr<ServiceMetrics> metrics;
};

class Link {
 public:
  // Answers a request of another node; its answer goes back as the reply's data.
  using RequestHandler =
      std::function<boost::asio::awaitable<boost::json::object>(std::string op, boost::json::object data, std::string from)>;

  Link(boost::asio::any_io_executor executor, mqtt::MqttSettings broker, LinkOptions options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void on_request(RequestHandler handler);
  // Stays connected (and subscribed) until stop(), reconnecting after a loss. Before its first
  // subscription to its own request topic it asks that topic whether a live node of the same id
  // answers; if one does, it subscribes to nothing and ends.
  boost::asio::awaitable<void> run();
  enum class Probe { alone, same_id_live, unknown };
  // The outcome of that question, once asked; `unknown` when it could not be asked within `limit`
  // (the broker unreachable).
  boost::asio::awaitable<Probe> probe_outcome(std::chrono::milliseconds limit);
  void stop();
  bool is_connected() const;

  // A request on its way: its reply, once it came.
  class Pending;
  // Sends a request to `node`; wait() gives its reply's data, or nothing when none came within
  // `timeout` (or the request could not be sent).
  boost::asio::awaitable<std::shared_ptr<Pending>> send(std::string node, std::string op, boost::json::object data,
                                                        std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::optional<boost::json::object>> wait(std::shared_ptr<Pending> pending);
  boost::asio::awaitable<std::optional<boost::json::object>> ask(std::string node, std::string op,
                                                                 boost::json::object data,
                                                                 std::chrono::milliseconds timeout);

  // Counts, for the log and the tests.
  struct Counts {
    std::uint64_t requests_run = 0, duplicates = 0, refused = 0, late = 0, busy = 0;
  };
  Counts counts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ocpp_cs::cluster
