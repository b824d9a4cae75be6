#pragma once
// The energy register readings of a connector's current transaction, with the power derived from
// successive readings. Lives in the charge point session only; nothing here is persisted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/datetime.hpp"
#include "base/text_form.hpp"

namespace ocpp_cs::meter {

// Names the pair that a slot rule looks at.
enum class CpmDataType { raw_data, signed_data, timestamp };
std::string_view to_string(CpmDataType t);

// One of the two slots of a pair; the names appear in the published record.
enum class Slot { first, last };
std::string_view to_string(Slot s);

template <class T>
struct FirstLast {
  T first;
  T last;
  T& at(Slot s) { return s == Slot::first ? first : last; }
  const T& at(Slot s) const { return s == Slot::first ? first : last; }
};

// The power keeps the kind it was computed as: integer -1 (never computed), integer 0 (zero time
// difference) or a fraction; they print differently ("-1", "0", "0.0").
using MeterPower = std::variant<std::int64_t, double>;
double power_value(const MeterPower& p);

class CpMeter {
 public:
  static constexpr double kUnsetRaw = -1.0;

  // One reading: raw value in Wh (-1.0 for none), signed text ("" for none), its time.
  CpMeter(double raw_value, std::string signed_value, std::optional<DateTime> time);

  double get_last_raw_data() const;
  const std::string& get_last_signed_data() const;
  std::optional<DateTime> get_last_timestamp() const;

  // Folds a newer single-reading meter into this one; only its "first" slots are read.
  void update(const CpMeter& newer);

  // The slot to read the previous value from: "last" when set, otherwise "first".
  Slot is_first_or_last(CpmDataType t) const;
  // The slot to write a new value to: "first" while unset, afterwards always "last".
  Slot is_unset_first(CpmDataType t) const;

  double power_as_double() const { return power_value(power); }

  // The nine fields in order, pairs as mappings with the keys "first" and "last".
  TextValue to_tvalue() const;

  FirstLast<double> raw_data;
  FirstLast<std::string> signed_data;
  FirstLast<std::optional<DateTime>> timestamp;
  MeterPower power = std::int64_t{-1};
  DateTime time_stored_signedvaluetodb;
  std::optional<DateTime> charging_start_time;
  std::optional<DateTime> charging_end_time;
  std::optional<std::string> context;  // carried for the published record; never set
  bool dispatched = true;

 private:
  bool is_set(CpmDataType t, Slot s) const;
};

}  // namespace ocpp_cs::meter
