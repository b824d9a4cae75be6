#pragma once
#include <stdexcept>

namespace ocpp_cs {

// A value read from outside could not be read as its type.
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ocpp_cs
