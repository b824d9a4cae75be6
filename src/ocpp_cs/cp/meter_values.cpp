#include <boost/describe/enum_to_string.hpp>
#include <boost/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "model/backend/ocmf.hpp"
#include "model/backend/requests.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/cp/meter_values.hpp"
#include "ocpp_cs/cp/records.hpp"
#include "ocpp_cs/cp/timestamp.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/numbers.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace json = boost::json;
namespace messages = ocpp::messages;

namespace {
// An enumeration's text, as the readings below compare them. A text outside the enumeration that
// a tolerant reading kept counts as unset: a context or phase it names is none the readings act
// on, and a reading in an unknown measurand, unit or format is left out before.
template <class Enum>
std::optional<std::string_view> enum_text(const std::optional<Enum>& value) {
  if (value) return messages::wire_text(*value);
  return std::nullopt;
}

// A decimal number as charge points write it (blanks around it, a sign, "inf" and "nan" allowed);
// anything else is a ValueError.
double to_number(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || s.front() == '+' || s.front() == '-' || ec != std::errc() || end != s.data() + s.size())
    throw ValueError("could not convert string to float: " + quote_text(text));
  return negative ? -v : v;
}

// A reading that is no finite number ("NaN", "nan", "inf", "-Infinity", or a kWh value beyond the
// range of doubles once converted) carries no value: it counts as unset, like "NaN" itself, so that
// it can never reach a power, an answer or a stored energy.
double finite_or_unset(double reading, double unset) { return std::isfinite(reading) ? reading : unset; }

struct SampledValue {
  std::string_view value;
  std::optional<std::string_view> context, format, measurand, phase, unit;

  // Views into the request, which outlives the reading of its values.
  static SampledValue from(const messages::SampledValue& v) {
    return {v.value, enum_text(v.context), enum_text(v.format), enum_text(v.measurand), enum_text(v.phase),
            enum_text(v.unit)};
  }
};

constexpr std::string_view kEnergyRegister = "Energy.Active.Import.Register";

std::string sampled_text(const std::vector<messages::SampledValue>& sampled) {
  json::array values;
  for (const auto& v : sampled) values.emplace_back(messages::to_json_object(v));
  return text_form(TextValue(json::value(std::move(values))));
}
}  // namespace

asio::awaitable<void> MeterValueHandler::on_meter_values(messages::MeterValuesRequest request,
                                                         messages::MeterValuesConfirmation&) {
  LOG_DEBUG(cp_log(), "REQUEST %s", text_of(request));
  const int connector_id = request.connector_id;
  const std::int64_t transaction_id = request.transaction_id.value_or(0);

  Readings readings = take_readings(request.meter_value, connector_id, transaction_id, "meter_values");
  for (auto& write : readings.writes) co_await write();
  if (readings.error) std::rethrow_exception(readings.error);

  // A load-managed charge point samples fast only while it draws power.
  if (const auto* reading = state_.phase_reading.find(connector_id); reading && state_.is_lama.value_or(false)) {
    const double live_power = reading->get_live_power();
    if (!state_.is_charging && live_power != 0) {
      status_.set_meter_values_interval(services_.settings.OCPP_CS.METER_VALUES_CHARGING_INTERVAL);
      state_.is_charging = true;
    } else if (state_.is_charging && live_power == 0) {
      status_.set_meter_values_interval(services_.settings.OCPP_CS.METER_VALUES_INTERVAL);
      state_.is_charging = false;
    }
  }

  const CpMeter* meter = state_.cp_meters.find(connector_id);
  if (transaction_id != 0 && connector_id != 0 && meter && !meter->dispatched &&
      !services_.settings.OCPP_CS.LOCAL_INSTALLATION) {
    // A failed dispatch leaves `dispatched` false, so the next request of the transaction retries.
    bool failed = false;
    try {
      LOG_DEBUG(cp_log(), "Sending meter_values to frontend...");
      const double power = meter->power_as_double();
      if (!truncated_to<std::int64_t>(power)) throw ValueError("cannot convert float " + repr_double(power) + " to integer");
      model::backend::requests::OcppMeterValues payload{
          .infra_id = state_.infra_id.value_or(""),
          .connector_id = connector_id,
          .transaction_id = transaction_id,
          .power = static_cast<std::int64_t>(std::trunc(power)),
          .last_meter_raw = meter->get_last_raw_data(),
          .last_meter_signed = meter->get_last_signed_data(),
          .service_provider = state_.get_sp(connector_id)};
      std::string body = model::encode_text_fallback(payload);
      RequestOptions options;
      options.infra_id = state_.infra_id.value_or("UNATTACHED");
      auto response = co_await services_.backend->request(model::backend::RequestMethod::post,
                                            services_.backend->url("/dispatch_meter_values"), std::move(body),
                                            std::move(options));
      if (response.status == 200) {
        // An answer that cannot be read counts as a failed dispatch, retried with the next request.
        if (!response.body_is_json) throw ValueError("dispatch_meter_values answered without JSON");
        LOG_DEBUG(cp_log(), "RESPONSE dispatch_meter_values: %s", text_form(TextValue(response.json)));
      }
      if (CpMeter* m = state_.cp_meters.find(connector_id)) m->dispatched = true;
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed)
      LOG_WARNING(cp_log(), "Couldn't send meter_values to frontend. Transaction_ID=%d EVSE_ID=%s%d", transaction_id,
                  state_.infra_id.value_or(""), connector_id);
  }

  if (services_.history->enabled()) {
    TextValue record_request = record_of(request);
    TextValue no_fields = TextMap();
    co_await services_.history->record(state_.infra_id, "MeterValues", std::move(record_request), std::move(no_fields));
  }
}

MeterValueHandler::Readings MeterValueHandler::take_readings(const std::vector<messages::MeterValue>& meter_values,
                                                             int connector_id, std::int64_t transaction_id,
                                                             std::string_view action) {
  Readings out;
  try {
    take_readings(meter_values, connector_id, transaction_id, action, out.writes);
  } catch (const std::exception&) {
    out.error = std::current_exception();
  }
  return out;
}

void MeterValueHandler::take_readings(const std::vector<messages::MeterValue>& meter_values, int connector_id,
                                      std::int64_t transaction_id, std::string_view action,
                                      std::vector<Write>& writes) {
  LOG_DEBUG(cp_log(), "Action: %s", action);
  database::Store* store = services_.store.get();
  const std::string infra = state_.infra_id.value_or("");
  for (const auto& mv : meter_values) {
    const DateTime time = convert_timestamp(mv.timestamp, services_.now);
    LOG_DEBUG(cp_log(), "Timestamp %s", time.space_form());
    LOG_DEBUG(cp_log(), "sampled_values %s", sampled_text(mv.sampled_value));

    for (const auto& sv_value : mv.sampled_value) {
      // A reading in a measurand, unit or format the system does not know (a tolerant session
      // kept its text) is recorded, never used for energy, power or phases.
      const auto& unlisted = sv_value.unlisted;
      if (!unlisted.empty() && (unlisted.find("measurand") || unlisted.find("unit") || unlisted.find("format")))
        continue;
      const SampledValue sv = SampledValue::from(sv_value);

      if (sv.measurand && *sv.measurand != kEnergyRegister) {
        if (*sv.measurand != "Current.Import") continue;
        if (sv.unit && *sv.unit != "A") LOG_ERROR(cp_log(), "Unit is different from A: %s", *sv.unit);
        const double current = finite_or_unset(to_number(sv.value), PhaseReading::kUnset);
        const std::string_view phase = sv.phase.value_or(std::string_view{});
        PhaseReading* reading = state_.phase_reading.find(connector_id);
        if (!reading) {
          state_.phase_reading.set(connector_id, PhaseReading(time));
          reading = state_.phase_reading.find(connector_id);
        }
        if (reading->timestamp && time > *reading->timestamp) {
          reading->phase_reset();
          reading->timestamp = time;
        }
        // The first value of each phase per instant wins.
        if (reading->L1 == PhaseReading::kUnset && phase == "L1") reading->L1 = current;
        else if (reading->L2 == PhaseReading::kUnset && phase == "L2") reading->L2 = current;
        else if (reading->L3 == PhaseReading::kUnset && phase == "L3") reading->L3 = current;
        continue;
      }

      if (transaction_id == 0) continue;  // energy outside a transaction has no record to go to

      double raw = CpMeter::kUnsetRaw;
      std::string signed_text;
      const std::string_view unit = sv.unit.value_or("Wh");
      if (sv.format == "SignedData") {
        // Only a plausibility check: the signed text is kept as received either way.
        try {
          (void)model::backend::ocmf::OcmfData::parse(sv.value);
        } catch (const std::exception&) {
          LOG_DEBUG(cp_log(), "No OCMF found, continue with string!");
        }
        signed_text = sv.value;
      } else if (unit == "Wh") {
        raw = to_number(sv.value);
      } else if (unit == "kWh") {
        raw = to_number(sv.value) * 1000;
        LOG_DEBUG(cp_log(), "Unit is kWh - converted to Wh: %s", repr_double(raw));
      } else {
        LOG_WARNING(cp_log(), "Unit is different from Wh or kWh: %s", unit);
        LOG_WARNING(cp_log(), "raw_data is not being converted!");
        raw = to_number(sv.value);
      }
      raw = finite_or_unset(raw, CpMeter::kUnsetRaw);

      // Readings that mark the begin or end of the transaction go straight to its row.
      if (sv.context == "Transaction.Begin") {
        if (raw > CpMeter::kUnsetRaw)
          writes.push_back([=] { return store->add_meter_start_raw(raw, infra, connector_id, transaction_id); });
        else if (!signed_text.empty())
          writes.push_back(
              [=] { return store->add_meter_start_signed(signed_text, infra, connector_id, transaction_id); });
        continue;
      }
      if (sv.context == "Transaction.End") {
        if (raw > CpMeter::kUnsetRaw) {
          writes.push_back([=] { return store->add_meter_stop_raw(raw, infra, connector_id, transaction_id); });
        } else if (!signed_text.empty()) {
          writes.push_back(
              [=] { return store->add_meter_stop_signed(signed_text, infra, connector_id, transaction_id); });
          state_.signed_end_stored.set(connector_id, transaction_id);
        }
        continue;
      }

      CpMeter reading(raw, signed_text, time);
      // The periodic store below measures from this on the session's clock.
      reading.time_stored_signedvaluetodb = services_.now();
      if (CpMeter* meter = state_.cp_meters.find(connector_id)) {
        meter->update(reading);
        const double power = meter->power_as_double();

        // Periodic storing of the latest values.
        const DateTime now = services_.now();
        const auto minutes = static_cast<std::int64_t>(seconds_between(meter->time_stored_signedvaluetodb, now) / 60);
        LOG_DEBUG(cp_log(), "Minutes passed since storing meter values... %d", minutes);
        if (minutes >= services_.settings.OCPP_CS.STORE_SIGNEDVALUE_INTERVAL) {
          const double last_raw = meter->get_last_raw_data();
          std::string last_signed = state_.end_signed_kept(connector_id, transaction_id) ? std::string()
                                                                                    : meter->get_last_signed_data();
          meter->time_stored_signedvaluetodb = now;
          writes.push_back(
              [=] { return store->add_meter_stop(last_raw, last_signed, infra, connector_id, transaction_id); });
        }

        // Charging start and end times follow the power.
        if (CpMeter* m = state_.cp_meters.find(connector_id); m && power > 0 && !m->charging_start_time) {
          const DateTime t = services_.now();
          m->charging_start_time = t;
          // The count of rows it changed does not matter here.
          writes.push_back([=]() -> asio::awaitable<void> {
            co_await store->add_charging_start(t, infra, connector_id, transaction_id);
          });
        }
        if (CpMeter* m = state_.cp_meters.find(connector_id); m && power == 0 && !m->charging_end_time) {
          const DateTime t = services_.now();
          m->charging_end_time = t;
          const double last_raw = m->get_last_raw_data();
          std::string last_signed =
              state_.end_signed_kept(connector_id, transaction_id) ? std::string() : m->get_last_signed_data();
          writes.push_back([=]() -> asio::awaitable<void> {
            co_await store->add_charging_end(t, last_raw, last_signed, infra, connector_id, transaction_id);
          });
        } else if (m && power > 0 && m->charging_end_time) {
          m->charging_end_time.reset();
          writes.push_back([=]() -> asio::awaitable<void> {
            co_await store->reset_charging_end(infra, connector_id, transaction_id);
          });
        }
      } else {
        state_.cp_meters.set(connector_id, std::move(reading));
      }

      // The first signed value is the transaction's signed start until a second one arrives.
      if (const CpMeter* m = state_.cp_meters.find(connector_id);
          m && !m->signed_data.first.empty() && m->signed_data.last.empty()) {
        writes.push_back([=, first_signed = m->signed_data.first] {
          return store->add_signed_start(first_signed, infra, connector_id, transaction_id);
        });
      }
    }

    if (const CpMeter* meter = state_.cp_meters.find(connector_id)) {
      if (services_.history->enabled())
        writes.push_back([history = services_.history.get(), id = state_.infra_id, snapshot = meter->to_tvalue()] {
          return history->record(id, "ExtendedMeterValues", TextMap(), snapshot);
        });
    }
  }
}

}  // namespace ocpp_cs
