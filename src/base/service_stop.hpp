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

// The stop requests of one service: the first one counts, and the top level hears of it.
class ServiceStop {
 public:
  // Records the first stop request and tells the handler; then throws ServiceStopped so that the
  // asking task ends.
  [[noreturn]] void stop(int exit_code);

  // Records the request without throwing (signal handlers, the top level itself).
  void record(const StopRequest& r);

  const std::optional<StopRequest>& requested() const { return request_; }
  void set_handler(std::function<void(const StopRequest&)> handler) { handler_ = std::move(handler); }

 private:
  std::optional<StopRequest> request_;
  std::function<void(const StopRequest&)> handler_;
};

}  // namespace ocpp_cs
