// libFuzzer entry of the http_api harness (fuzz/harnesses/http_api.cpp).
#include "harnesses/harnesses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ocpp_fuzz::http_api(data, size);
}
