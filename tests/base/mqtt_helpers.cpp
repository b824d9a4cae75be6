/*
 * Gives the MQTT tests their surroundings: a private mosquitto process, an independent subscriber,
 * a tap on the loggers and a way to run a coroutine to its end. A broker object picks its port and
 * writes its configuration when constructed but launches only in start(), so files named in the
 * configuration are put in its folder between the two. The subscriber's callbacks run on
 * libmosquitto's thread and share their results with the test under one mutex. run_on_loop drives
 * a new io_context on the calling thread, and poll_until gives that loop time between its checks,
 * so client work goes on while a test waits.
 */
#include "mqtt_helpers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mqtt/mosquitto_client.hpp"
#include "base/logging.hpp"

// POSIX leaves it to the program to declare this; start() hands it to the broker as its
// environment.
extern char** environ;

namespace mqtt_test {

std::optional<mqtt::MqttSettings> shared_broker() {
  const char* host = std::getenv("OCPP_TEST_MQTT_HOST");
  const char* port = std::getenv("OCPP_TEST_MQTT_PORT");
  // A variable that is set but empty counts as missing, so the tests skip instead of trying an
  // empty host.
  if (!host || !port || !*host || !*port) return std::nullopt;
  mqtt::MqttSettings s;
  s.HOST = host;
  s.PORT = std::atoi(port);
  s.RECONNECT_CHECK_WAIT = 50ms;
  s.RECONNECT_RETRY_DELAY = 200ms;
  return s;
}

// The counter is shared by all stems: in process 4711 the first two calls could give "hb-4711-1"
// and "sub-4711-2". The process id keeps apart test programs that use the same broker at the same
// time.
std::string unique_text(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket never listens and is closed before returning, so the broker can bind the number itself.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Makes a real TCP connection and drops it at once; a port without a listener on loopback refuses
// straight away, which keeps the polling in start() quick.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// ---- BrokerProcess ---------------------------------------------------------------------------

BrokerProcess::BrokerProcess(std::string extra_config) : port_(free_loopback_port()) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal. The folder it creates is accessible to its owner only.
  char pattern[] = "/tmp/ocpp-mqtt-test.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::ofstream conf(dir_ / "mosquitto.conf");
  // The broker's own listener comes first, so listener options at the top of the extra text apply
  // to it.
  conf << "listener " << port_ << " 127.0.0.1\n" << "persistence false\n";
  if (extra_config.empty()) conf << "allow_anonymous true\n";
  else {
    // The search restarts from the beginning after each replacement; it ends because the folder's
    // path does not itself contain "{dir}". The 5 is the length of that marker.
    for (size_t at; (at = extra_config.find("{dir}")) != std::string::npos;) extra_config.replace(at, 5, dir_.string());
    conf << extra_config;
    std::istringstream lines(extra_config);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("listener ", 0) == 0) extra_ports_.push_back(std::atoi(line.c_str() + 9));
  }
}

BrokerProcess::~BrokerProcess() {
  // The process must be gone before its folder is, since its log file is open there. The
  // error_code form of remove_all below reports failure without throwing from a destructor.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

mqtt::MqttSettings BrokerProcess::settings() const {
  mqtt::MqttSettings s;
  s.HOST = "127.0.0.1";
  s.PORT = port_;
  s.RECONNECT_CHECK_WAIT = 50ms;
  s.RECONNECT_RETRY_DELAY = 200ms;
  return s;
}

void BrokerProcess::start() {
  // A second call while the broker runs does nothing; after stop() the same port and configuration
  // are used again, and O_APPEND keeps the earlier log.
  if (pid_ > 0) return;
  const std::string conf = (dir_ / "mosquitto.conf").string();
  const std::string log = (dir_ / "mosquitto.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the addopen: the actions run in order, and descriptor 2 copies whatever 1 refers
  // to at that moment, here the log file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "mosquitto", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start mosquitto");
  // Stored before the wait below, so if that throws, the destructor still finds the process and
  // ends it.
  pid_ = pid;
  // The broker opens its listeners one after the other.
  std::vector<int> ports{port_};
  ports.insert(ports.end(), extra_ports_.begin(), extra_ports_.end());
  for (const int port : ports) {
    bool listening = false;
    // Up to 200 tries with 25ms between them, about 5 seconds for each port.
    for (int i = 0; i < 200 && !listening; ++i) {
      listening = accepts_connections(port);
      if (!listening) std::this_thread::sleep_for(25ms);
    }
    if (!listening) throw std::runtime_error("mosquitto did not start listening on port " + std::to_string(port));
  }
}

void BrokerProcess::stop() {
  // Makes stop() repeatable, as the destructor calls it again after an explicit stop. It also
  // keeps -1 away from kill(), where it would address every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Marks the broker as not running, which lets start() launch it again.
  pid_ = -1;
}

// ---- Subscriber ------------------------------------------------------------------------------

Subscriber::Subscriber(const std::string& host, int port, std::string filter) : filter_(std::move(filter)) {
  mqtt::init_mosquitto_library();
  // Without an id the library generates one, which requires the clean session requested here.
  // `this` comes back as the second argument of each callback.
  m_ = mosquitto_new(nullptr, true, this);
  // Needed for the retain-as-published option in on_connect, which exists only since MQTT v5.
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(m_, &Subscriber::on_connect);
  mosquitto_subscribe_callback_set(m_, &Subscriber::on_subscribe);
  mosquitto_message_callback_set(m_, &Subscriber::on_message);
  if (mosquitto_connect(m_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) {
    // A constructor that throws gets no destructor call, so both failure paths release the handle
    // by hand.
    mosquitto_destroy(m_);
    throw std::runtime_error("subscriber cannot connect");
  }
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, 5s, [this] { return subscribed_; })) {
    // The lock must be released first: mosquitto_loop_stop waits for the loop thread, and that
    // thread could be waiting for this mutex in on_subscribe.
    lock.unlock();
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
    throw std::runtime_error("subscription not acknowledged");
  }
}

Subscriber::~Subscriber() {
  // Disconnecting lets the loop thread finish, loop_stop waits for it, and only then is the handle
  // destroyed, so no callback can run on a dead object.
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, false);
  mosquitto_destroy(m_);
}

void Subscriber::on_connect(mosquitto* m, void* self_ptr, int rc) {
  auto* self = static_cast<Subscriber*>(self_ptr);
  // Subscribing here and not in the constructor renews the subscription after a reconnection too.
  // A maximum of QoS 2 means that messages arrive with the QoS they were published with. If the
  // connection is refused, nothing is subscribed and the constructor gives up after 5 seconds.
  if (rc == 0) mosquitto_subscribe_v5(m, nullptr, self->filter_.c_str(), 2, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
}

void Subscriber::on_subscribe(mosquitto*, void* self_ptr, int, int, const int*) {
  auto* self = static_cast<Subscriber*>(self_ptr);
  std::lock_guard lock(self->mutex_);
  self->subscribed_ = true;
  self->cv_.notify_all();
}

void Subscriber::on_message(mosquitto*, void* self_ptr, const mosquitto_message* msg) {
  auto* self = static_cast<Subscriber*>(self_ptr);
  // The message belongs to the library and is released after the callback, so everything is
  // copied. An empty payload is left as the default empty string without touching its pointer.
  Received r;
  r.topic = msg->topic;
  if (msg->payloadlen > 0) r.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  r.qos = msg->qos;
  r.retain = msg->retain;
  std::lock_guard lock(self->mutex_);
  self->received_.push_back(std::move(r));
}

// Returns a copy of the first match, because the loop thread may grow the vector, and so move its
// elements, as soon as the lock is released.
std::optional<Subscriber::Received> Subscriber::find(const std::string& topic, const std::string& payload) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : received_)
    if (r.topic == topic && r.payload == payload) return r;
  return std::nullopt;
}

std::vector<Subscriber::Received> Subscriber::on_topic(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (r.topic == topic) out.push_back(r);
  return out;
}

// ---- LogCapture ------------------------------------------------------------------------------

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // This is base_sink's own mutex, which spdlog already holds when it calls sink_it_; that
    // function must therefore not lock it again.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    // Uses the raw message and not the formatted line, so there is no timestamp or logger name to
    // match: an info message gives "info Reconnected to MQTT Broker".
    lines_.push_back(std::string(level.data(), level.size()) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(std::vector<std::string> logger_names)
    : sink_(std::make_shared<Sink>()), names_(std::move(logger_names)) {
  for (const auto& name : names_) {
    auto& lg = ocpp_cs::log::get(name);
    // levels_[i] belongs to names_[i]; the destructor relies on that pairing to restore each
    // level.
    levels_.push_back(lg.level());
    lg.sinks().push_back(sink_);
    lg.set_level(spdlog::level::debug);
  }
}

LogCapture::~LogCapture() {
  for (size_t i = 0; i < names_.size(); ++i) {
    auto& lg = ocpp_cs::log::get(names_[i]);
    auto& sinks = lg.sinks();
    // Removes this capture's sink alone and leaves the logger's others in place. The cast gives
    // the pointer the element type that std::remove compares with.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), std::static_pointer_cast<spdlog::sinks::sink>(sink_)),
                sinks.end());
    lg.set_level(static_cast<spdlog::level::level_enum>(levels_[i]));
  }
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

int LogCapture::count(const std::string& line) const {
  int n = 0;
  for (const auto& l : lines()) n += l == line;
  return n;
}

std::vector<std::string> LogCapture::matching(const std::vector<std::string>& prefixes) const {
  std::vector<std::string> out;
  for (const auto& l : lines())
    for (const auto& p : prefixes)
      if (l.rfind(p, 0) == 0) {
        out.push_back(l);
        // Stops at the first matching prefix, so a line that fits several of them is listed once.
        break;
      }
  return out;
}

// ---- running coroutines ----------------------------------------------------------------------

void run_on_loop(std::function<asio::awaitable<void>(asio::any_io_executor)> make, std::chrono::seconds limit) {
  asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  // The lambda behind `make` holds the captures its coroutine uses, so it must outlive the run; as
  // a parameter of this function it does. A null exception_ptr means success, which is why
  // completion needs its own flag.
  asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  io.run_for(limit);
  // run_for also returns when the limit passes or the loop runs out of work, so only the flag
  // tells whether the coroutine ended.
  if (!finished) throw std::runtime_error("the test coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<bool> poll_until(std::function<bool()> done, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds gives true even with a
  // limit of zero. Awaiting the timer, instead of sleeping, lets the other coroutines on the loop
  // make the condition come true.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace mqtt_test
