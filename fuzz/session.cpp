// libFuzzer entry of the session harness (fuzz/harnesses/session.cpp).
#include "harnesses/harnesses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ocpp_fuzz::session(data, size);
}
