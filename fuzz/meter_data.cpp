// libFuzzer entry of the meter_data harness (fuzz/harnesses/meter_data.cpp).
#include "harnesses/harnesses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ocpp_fuzz::meter_data(data, size);
}
