#pragma once
// The service's way to end itself: giving up on the MQTT broker or the HTTP client asks for a
// stop with an exit code; the top level prints the reason and ends the process.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace ocpp_cs {

struct StopRequest {
  std::string text;   // what happened
  std::string kind;   // the kind of the stop ("SystemExit", "KeyboardInterrupt")
  std::string args;   // its arguments as text ("(-1,)")
  int exit_code = -1;
};

// Thrown through the task that asked for the stop so that it ends at once.
struct ServiceStopped : std::runtime_error {
  explicit ServiceStopped(const StopRequest& r) : std::runtime_error(r.text), request(r) {}
  StopRequest request;
};

// Records the first stop request and tells the top level (see set_stop_handler); then throws
// ServiceStopped so that the asking task ends.
[[noreturn]] void stop_service(int exit_code);

// Records the request without throwing (signal handlers, the top level itself).
void record_stop(const StopRequest& r);

std::optional<StopRequest> stop_requested();
void set_stop_handler(std::function<void(const StopRequest&)> handler);
void reset_stop_state();  // tests

}  // namespace ocpp_cs
