// libFuzzer entry of the ocpp_frame harness (fuzz/harnesses/ocpp_frame.cpp).
#include "harnesses/harnesses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ocpp_fuzz::ocpp_frame(data, size);
}
