// libFuzzer entry of the typed_messages harness (fuzz/harnesses/typed_messages.cpp).
#include "harnesses/harnesses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ocpp_fuzz::typed_messages(data, size);
}
