#pragma once
// What the harnesses share: the process set-up, running an event loop until it has nothing left
// to do, and a charge point that answers the session's CALLs at once.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harnesses/harnesses.hpp"
#include "ocpp/fake_connection.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/settings.hpp"

namespace ocpp_fuzz {

inline void require(bool ok, std::string_view what) {
  if (!ok) violation(std::string(what));
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Once per process: a local installation whose backend address is no URL (a backend request
// fails at once, without a socket) and every logger at debug level, writing to /dev/null, so
// that the debug lines format what the inputs carry.
void init_service_environment();
// The settings every harness runs its services with: a local installation, a backend no request
// reaches.
const ocpp_cs::Settings& harness_settings();

// The event loop of one input, made the service's loop, and the sessions' services of the
// process on it. At its end the registry is emptied and the shared backend client dropped while
// the loop still exists (also when a property failed).
struct InputLoop {
  boost::asio::io_context io{1};
  std::shared_ptr<const ocpp_cs::SessionServices> services;
  explicit InputLoop(ocpp::Validation validation = ocpp::Validation::strict);
  ~InputLoop();
  InputLoop(const InputLoop&) = delete;
  InputLoop& operator=(const InputLoop&) = delete;
};

// Runs ready handlers until none is left. Timers of the service's long waits (answer time-outs,
// task limits) never fire here: an input ends when its work is done. A loop that never settles
// is a violation.
void run_until_idle(boost::asio::io_context& io);

// A text the service wrote for a peer: valid UTF-8 and one JSON value.
void require_json_text(std::string_view text, std::string_view what);

// Bytes allocated now, as the sanitizer's allocator counts them; 0 without a sanitizer.
std::size_t allocated_bytes();

// Splits at '\n'; a last empty piece is dropped.
std::vector<std::string_view> lines(std::string_view text);

// A charge point that answers each CALL of the session as soon as it is sent:
// [3, id, <answer>], or [4, id, <rest>] when the answer starts with '!'.
class AnsweringConnection : public ocpp::testing::FakeConnection {
 public:
  std::string answer = R"({"status":"Accepted"})";
  boost::asio::awaitable<bool> send(std::string text) override;
};

}  // namespace ocpp_fuzz
