/*
 * Keeps the first and the latest energy value, signed text and time of a meter, and derives a
 * power from successive readings. A meter is built from one reading, which fills its first slots;
 * update() then folds later single-reading meters into it. The slot rules work per pair, so one
 * pair can still be at its first value while another has moved on.
 */
#include "ocpp_cs/meter/cpmeter.hpp"

#include "base/clock.hpp"
#include "base/logging.hpp"

namespace ocpp_cs::meter {

std::string_view to_string(CpmDataType t) {
  switch (t) {
    case CpmDataType::raw_data: return "raw_data";
    case CpmDataType::signed_data: return "signed_data";
    case CpmDataType::timestamp: return "timestamp";
  }
  return "";
}

std::string_view to_string(Slot s) { return s == Slot::first ? "first" : "last"; }

double power_value(const MeterPower& p) {
  return std::visit([](auto v) { return static_cast<double>(v); }, p);
}

// The last slots start with the very markers is_set() tests for, and power stays at integer -1
// until an update computes it.
CpMeter::CpMeter(double raw_value, std::string signed_value, std::optional<DateTime> time)
    : raw_data{raw_value, kUnsetRaw},
      signed_data{std::move(signed_value), ""},
      timestamp{time, std::nullopt},
      time_stored_signedvaluetodb(clock::now()) {}

bool CpMeter::is_set(CpmDataType t, Slot s) const {
  switch (t) {
    case CpmDataType::raw_data: return raw_data.at(s) != kUnsetRaw;
    case CpmDataType::signed_data: return !signed_data.at(s).empty();
    case CpmDataType::timestamp: return timestamp.at(s).has_value();
  }
  return false;
}

Slot CpMeter::is_first_or_last(CpmDataType t) const {
  return is_set(t, Slot::last) ? Slot::last : Slot::first;
}

Slot CpMeter::is_unset_first(CpmDataType t) const {
  return is_set(t, Slot::first) ? Slot::last : Slot::first;
}

double CpMeter::get_last_raw_data() const { return raw_data.at(is_first_or_last(CpmDataType::raw_data)); }

const std::string& CpMeter::get_last_signed_data() const {
  return signed_data.at(is_first_or_last(CpmDataType::signed_data));
}

std::optional<DateTime> CpMeter::get_last_timestamp() const {
  return timestamp.at(is_first_or_last(CpmDataType::timestamp));
}

// The rate is computed before any slot is written, because the writes below replace the old energy
// and time it needs.
void CpMeter::update(const CpMeter& newer) {
  const double old_raw = raw_data.at(is_first_or_last(CpmDataType::raw_data));
  const double new_raw = newer.raw_data.first;

  // When the register falls back, the previous power stays as it was.
  if (new_raw >= old_raw) {
    const auto& old_time = timestamp.at(is_first_or_last(CpmDataType::timestamp));
    const auto& new_time = newer.timestamp.first;
    // A reading without time cannot give a rate; it counts like no time difference.
    const double diff = (old_time && new_time) ? seconds_between(*old_time, *new_time) : 0.0;
    if (diff != 0.0) {
      // Seconds become hours, so Wh yield W: from 1000 Wh to 1500 Wh in 1800 s gives 500 / 0.5 =
      // 1000.
      const double p = (new_raw - old_raw) / (diff / 3600.0);
      power = p;
      LOG_DEBUG(log::named<"ocpp_cs.meter.cpmeter">(), "Current Power: %s", p);
    } else {
      power = std::int64_t{0};
    }
  }
  if (new_raw > old_raw) raw_data.at(is_unset_first(CpmDataType::raw_data)) = new_raw;
  if (!newer.signed_data.first.empty())
    signed_data.at(is_unset_first(CpmDataType::signed_data)) = newer.signed_data.first;
  // The time moves on even when the energy did not, so the next rate covers the time since this
  // reading only.
  timestamp.at(is_unset_first(CpmDataType::timestamp)) = newer.timestamp.first;
  dispatched = false;
}

namespace {
template <class T>
TextValue pair_tvalue(const FirstLast<T>& p) {
  return TextMap{{"first", TextValue(p.first)}, {"last", TextValue(p.last)}};
}
}  // namespace

TextValue CpMeter::to_tvalue() const {
  TextMap m;
  m.emplace_back("raw_data", pair_tvalue(raw_data));
  m.emplace_back("signed_data", pair_tvalue(signed_data));
  m.emplace_back("timestamp", pair_tvalue(timestamp));
  // Passes the number on in its own type; power_value() would turn the integer into a double and
  // change how it prints.
  m.emplace_back("power", std::visit([](auto v) { return TextValue(v); }, power));
  m.emplace_back("time_stored_signedvaluetodb", TextValue(time_stored_signedvaluetodb));
  m.emplace_back("charging_start_time", TextValue(charging_start_time));
  m.emplace_back("charging_end_time", TextValue(charging_end_time));
  m.emplace_back("context", TextValue(context));
  m.emplace_back("dispatched", TextValue(dispatched));
  return m;
}

}  // namespace ocpp_cs::meter
