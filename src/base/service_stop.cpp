#include "base/service_stop.hpp"

namespace ocpp_cs {
namespace {
struct State {
  std::optional<StopRequest> request;
  std::function<void(const StopRequest&)> handler;
};
State& state() {
  static State s;
  return s;
}
}  // namespace

void record_stop(const StopRequest& r) {
  auto& s = state();
  if (s.request) return;
  s.request = r;
  if (s.handler) s.handler(r);
}

void stop_service(int exit_code) {
  // Appended rather than `"(" + ...`: GCC 12 warns falsely on that form (its bug 105651).
  std::string args = "(";
  args += std::to_string(exit_code);
  args += ",)";
  StopRequest r{std::to_string(exit_code), "SystemExit", std::move(args), exit_code};
  record_stop(r);
  throw ServiceStopped(r);
}

std::optional<StopRequest> stop_requested() { return state().request; }
void set_stop_handler(std::function<void(const StopRequest&)> handler) { state().handler = std::move(handler); }
void reset_stop_state() { state() = State{}; }

}  // namespace ocpp_cs
