#include "ocpp_cs/meter/phasereading.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ocpp_cs::meter {

double round2(double v) {
  if (!std::isfinite(v)) return v;
  // Fixed notation with a precision rounds the exact binary value correctly (as printf does, but
  // without its locale and format parsing); reading the decimal text back gives the nearest double
  // to the rounded decimal.
  char buf[512];
  const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  double out = v;
  std::from_chars(buf, written.ptr, out);
  return out;
}

double PhaseReading::get_live_power() const {
  double sum = 0.0;
  for (double l : {L1, L2, L3})
    if (l != kUnset) sum += l * kPhaseVoltage;
  return round2(sum);
}

void PhaseReading::phase_reset() { L1 = L2 = L3 = kUnset; }

TextValue PhaseReading::to_tvalue() const {
  return TextMap{{"timestamp", TextValue(timestamp)}, {"L1", L1}, {"L2", L2}, {"L3", L3}};
}

}  // namespace ocpp_cs::meter
