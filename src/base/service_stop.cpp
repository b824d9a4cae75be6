#include "base/service_stop.hpp"

namespace ocpp_cs {

void ServiceStop::record(const StopRequest& r) {
  if (request_) return;
  request_ = r;
  if (handler_) handler_(r);
}

void ServiceStop::stop(int exit_code) {
  // Appended rather than `"(" + ...`: GCC 12 warns falsely on that form (its bug 105651).
  std::string args = "(";
  args += std::to_string(exit_code);
  args += ",)";
  StopRequest r{std::to_string(exit_code), "SystemExit", std::move(args), exit_code};
  record(r);
  throw ServiceStopped(r);
}

}  // namespace ocpp_cs
