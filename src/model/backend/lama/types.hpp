#pragma once
// The LAMA group table and the values exchanged for the EVSEs of a group.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/common/enums.hpp"
#include "model/json_mapping.hpp"

namespace model::backend::lama {

// An EVSE id is plain text: any text is read. The pattern is published in the API description
// only, for the energy managers' benefit.
struct EVSEID {
  static constexpr std::string_view pattern =
      R"(^(([A-Z]{2}\*?[A-Z0-9]{3}\*?E[A-Z0-9\*]{1,30})|(\+?[0-9]{1,3}\*[0-9]{3}\*[0-9\*]{1,32}))$)";
  static constexpr std::string_view description = "EVSE ID format as per DIN SPEC 91286:2011-11 and ISO 15118-1";
  static boost::json::object key_schema() {
    return {{"type", "string"}, {"pattern", pattern}, {"description", description}};
  }
};

// Mapping keyed by EVSE id, in the order the entries were given.
template <class V>
using EvseMap = OrderedMap<V, EVSEID>;

// How the EVSE's phases are wired to the grid phases, as a permutation of the digits 1, 2, 3.
enum class PhaseConnection : std::int64_t { p123 = 123, p231 = 231, p312 = 312, p132 = 132, p213 = 213, p321 = 321 };
OC_INT_ENUM(PhaseConnection, p123, p231, p312, p132, p213, p321)

struct EvseInfo {
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<double> max_charging_current;  // A
  PhaseConnection phase_connection = PhaseConnection::p123;
  static constexpr FieldNote field_notes[] = {{.name = "phase_connection", .has_default = true}};
};
OC_RECORD(EvseInfo, (), (vendor, model, max_charging_current, phase_connection))

struct LamaGroupType {
  std::string secret;
};
OC_RECORD(LamaGroupType, (), (secret))

struct LimitValues {
  double value = 0;
  common::UnitOfMeasure unit = common::UnitOfMeasure::A;
  static constexpr FieldNote field_notes[] = {{.name = "unit", .has_default = true}};
};
OC_RECORD(LimitValues, (), (value, unit))

// Live values of one EVSE; its date-times are written with the host's UTC offset.
struct EvseValues {
  std::optional<common::ChargePointStatus> status;
  std::optional<std::int64_t> meter_value;  // Wh
  std::optional<double> phase_1;            // A, -1.0 when the phase has no value
  std::optional<double> phase_2;
  std::optional<double> phase_3;
  std::optional<HostOffsetDateTime> last_set_limit;
  std::optional<HostOffsetDateTime> timestamp;
};
OC_RECORD(EvseValues, (), (status, meter_value, phase_1, phase_2, phase_3, last_set_limit, timestamp))

struct GroupInfo {
  std::string secret;
  EvseMap<EvseInfo> evse_ids;

  // Exact, case-sensitive key comparison.
  bool contains_evse_ids(std::string_view evse_id) const { return evse_ids.contains(evse_id); }
  // Every id is a key; an empty list gives true.
  bool contains_evse_ids(const std::vector<std::string>& ids) const {
    for (const auto& id : ids)
      if (!evse_ids.contains(id)) return false;
    return true;
  }
};
OC_RECORD(GroupInfo, (), (secret, evse_ids))

// The group table; the service keeps one, replaced as a whole by each fetch.
struct Groups {
  OrderedMap<GroupInfo> groups;
  UtcDateTime last_update = UtcDateTime::now();
  static constexpr FieldNote field_notes[] = {{.name = "groups", .has_default = true},
                                              {.name = "last_update", .has_default = true}};
};
OC_RECORD(Groups, (), (groups, last_update))

}  // namespace model::backend::lama
