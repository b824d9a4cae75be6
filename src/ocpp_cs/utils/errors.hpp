#pragma once
// Error kinds that cross subsystem boundaries.
#include <stdexcept>
#include <string>

namespace ocpp_cs {

// An operation ran out of time (a command's answer time-out, a request time-out).
struct TimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The WebSocket connection closed while an operation used it.
struct ConnectionClosedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value read from outside could not be read as its type.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ocpp_cs
