// libFuzzer entry of the credentials harness (fuzz/harnesses/credentials.cpp).
#include "harnesses/harnesses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ocpp_fuzz::credentials(data, size);
}
