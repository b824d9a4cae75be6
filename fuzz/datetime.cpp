// libFuzzer entry of the datetime harness (fuzz/harnesses/datetime.cpp).
#include "harnesses/harnesses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ocpp_fuzz::datetime(data, size);
}
