#pragma once
// The MQTT client of the cloud mode: libmosquitto driven from the Asio event loop.
//
// libmosquitto never blocks here: the connection is opened with the library's non-blocking
// connect, its socket is watched by Asio (read readiness always, write readiness while the
// library has output queued) and the library's read/write/housekeeping steps run as handlers
// on the loop thread, so every library callback also runs on the loop thread. Over TLS the
// library's handshake is driven the same way, by its read step only; the library then looks the
// broker's name up itself (blocking), since it checks the certificate against that name.
//
// The object must be destroyed before the io_context whose executor it was given.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "mqtt/client.hpp"
#include "mqtt/counters.hpp"
#include "mqtt/settings.hpp"
#include "base/async_mutex.hpp"
#include "base/datetime.hpp"
#include "base/text_form.hpp"

struct mosquitto;
struct mosquitto_message;

namespace mqtt {

// Initialises libmosquitto for the process; safe to call any number of times.
void init_mosquitto_library();

class MosquittoClient final : public MqttClient {
 public:
  // A message received on a subscribed topic.
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
  };
  using MessageHandler = std::function<void(const Message&)>;

  MosquittoClient(boost::asio::any_io_executor executor, MqttSettings settings = {}, MqttCounters counters = {});
  ~MosquittoClient() override;
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  boost::asio::awaitable<void> connect(std::function<boost::asio::awaitable<void>()> body) override;
  boost::asio::awaitable<void> reconnect() override;
  boost::asio::awaitable<void> publish(std::string topic, std::string payload, int qos = 0,
                                       bool retain = false) override;
  boost::asio::awaitable<void> publish_history_data(std::optional<std::string> postfix, std::string payload,
                                                    int qos = 0, bool retain = false) override;
  boost::asio::awaitable<void> publish_charge_data(std::optional<std::string> postfix, std::string payload,
                                                   int qos = 0, bool retain = false) override;
  // Returns once the broker has acknowledged the subscription (QoS 0).
  boost::asio::awaitable<void> subscribe(std::string topic) override;
  boost::asio::awaitable<void> subscribe(std::string topic, int qos);
  // Returns once the connection is lost or `release_waiters` was called.
  boost::asio::awaitable<void> until_disconnected();
  // Ends every `until_disconnected` wait (the client is being left).
  void release_waiters();

  // Publishes one exchange as a history record whose first tag is named `tag_name`.
  boost::asio::awaitable<void> push_rr_to_mqtt(std::optional<std::string> postfix, std::string action,
                                               ocpp_cs::TextValue request, ocpp_cs::TextValue response,
                                               std::string tag_name = "infra_id",
                                               std::string measurement = "cp_history",
                                               std::optional<ocpp_cs::DateTime> time = std::nullopt);

  // Messages of subscribed topics go to this handler (on the loop thread).
  void set_message_handler(MessageHandler handler) { on_message_ = std::move(handler); }

  const std::string& broker() const { return settings_.HOST; }
  int port() const { return settings_.PORT; }
  const std::string& user() const { return settings_.USER; }
  bool has_client() const { return client_ != nullptr; }
  bool is_connected() const override { return connected_; }

 private:
  // Opens the connection and waits for the broker's answer; throws MqttError when it fails.
  boost::asio::awaitable<void> open();
  // Sends the disconnection and waits (briefly) until queued output has left.
  boost::asio::awaitable<void> close();
  boost::asio::awaitable<std::vector<std::string>> resolve_broker();
  std::string topic_of(const std::string& prefix, const std::optional<std::string>& postfix) const;
  void ensure_client();

  // Event-loop plumbing.
  void sync_socket(bool rewatch = false);
  void drop_watch();
  void arm_read();
  void arm_write();
  void arm_misc();
  void after_loop_step();
  void after_handshake_step(int rc, int err_no);
  void fail_attempt(int rc, int err_no);
  void notify();
  boost::asio::awaitable<bool> wait_until(std::function<bool()> done,
                                          std::chrono::steady_clock::time_point deadline);

  static void on_connect_cb(mosquitto*, void* self, int rc);
  static void on_disconnect_cb(mosquitto*, void* self, int rc);
  static void on_subscribe_cb(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_message_cb(mosquitto*, void* self, const mosquitto_message* msg);

  boost::asio::any_io_executor executor_;
  MqttSettings settings_;
  MqttCounters counters_;
  mosquitto* client_ = nullptr;
  ocpp_cs::AsyncMutex reconnect_lock_;

  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
  int watched_fd_ = -1;
  bool read_armed_ = false;
  bool write_armed_ = false;
  unsigned long watch_generation_ = 0;
  boost::asio::steady_timer misc_timer_;
  bool misc_armed_ = false;

  // Where the library's TLS handshake stands, as its last handshake step left it.
  enum class Handshake { kNone, kWantRead, kWantWrite, kFailed };
  Handshake handshake_progress() const;
  Handshake handshake_ = Handshake::kNone;

  bool connecting_ = false;
  bool released_ = false;
  bool connected_ = false;
  int last_rc_ = 0;
  std::string last_error_;
  std::set<int> acknowledged_subscriptions_;
  std::list<boost::asio::steady_timer*> waiters_;
  MessageHandler on_message_;
  // Handlers hold a weak reference: they do nothing once the object is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace mqtt
