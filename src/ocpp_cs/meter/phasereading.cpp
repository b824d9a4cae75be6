#include "ocpp_cs/meter/phasereading.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ocpp_cs::meter {

double round2(double v) {
  if (!std::isfinite(v)) return v;
  // glibc's printf rounds the exact binary value correctly, ties to even; reading the decimal
  // text back gives the nearest double to the rounded decimal.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::strtod(buf, nullptr);
}

double PhaseReading::get_live_power() const {
  double sum = 0.0;
  for (double l : {L1, L2, L3})
    if (l != kUnset) sum += l * kPhaseVoltage;
  return round2(sum);
}

void PhaseReading::phase_reset() { L1 = L2 = L3 = kUnset; }

TValue PhaseReading::to_tvalue() const {
  return TMap{{"timestamp", TValue(timestamp)}, {"L1", L1}, {"L2", L2}, {"L3", L3}};
}

}  // namespace ocpp_cs::meter
