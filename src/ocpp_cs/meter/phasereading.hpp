#pragma once
// The phase currents of one sampling instant of a connector.
#include <optional>

#include "base/datetime.hpp"
#include "base/text_form.hpp"

namespace ocpp_cs::meter {

class PhaseReading {
 public:
  static constexpr double kUnset = -1.0;
  static constexpr int kPhaseVoltage = 230;  // nominal, V

  explicit PhaseReading(std::optional<DateTime> time, double l1 = kUnset, double l2 = kUnset,
                        double l3 = kUnset)
      : timestamp(time), L1(l1), L2(l2), L3(l3) {}

  // Sum of the set phases times 230 V, rounded to two decimals (W).
  double get_live_power() const;
  // Clears the currents; the instant stays.
  void phase_reset();

  // timestamp, L1, L2, L3 in this order.
  TextValue to_tvalue() const;

  std::optional<DateTime> timestamp;
  double L1;
  double L2;
  double L3;
};

// Nearest value with two decimals; ties go to even on the exact binary value.
double round2(double v);

}  // namespace ocpp_cs::meter
