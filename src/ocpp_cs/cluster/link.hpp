#pragma once
// The nodes of a cluster talk over the MQTT broker they already share: each node subscribes
// (QoS 1) to its own request and reply topics, "<prefix>/<node>/request" and "<prefix>/<node>/reply".
// Every message is signed with the cluster secret (HMAC-SHA256) and carries a correlation id and
// a deadline: a message that is not signed by a node, or comes after its deadline, is dropped; a
// request delivered twice (QoS 1) runs once, its answer is sent again.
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

namespace ocpp_cs::cluster {

// One message between nodes.
struct Envelope {
  std::string kind;  // "request" or "reply"
  std::string from;  // the sending node
  std::string corr;  // the request's correlation id; a reply repeats it
  std::int64_t deadline_ms = 0;  // Unix time in ms after which the message is void
  std::string op;                // what a request asks for
  boost::json::object data;
};

// The hex HMAC-SHA256 of `text` under `secret`.
std::string signature(std::string_view text, std::string_view secret);
// "<signature of the JSON> <JSON>".
std::string seal(const Envelope& e, std::string_view secret);
// The message when it is signed with `secret` and well formed; nothing otherwise.
std::optional<Envelope> unseal(std::string_view payload, std::string_view secret);

std::int64_t unix_ms_now();

struct LinkOptions {
  std::string node_id;
  std::string topic_prefix;
  std::string secret;
  std::chrono::milliseconds retry_delay{1000};  // between attempts to reach the broker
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
  // Stays connected (and subscribed) until stop(), reconnecting after a loss.
  boost::asio::awaitable<void> run();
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
    std::uint64_t requests_run = 0, duplicates = 0, refused = 0, late = 0;
  };
  Counts counts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ocpp_cs::cluster
