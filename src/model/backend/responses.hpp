/*
 * Defines the answer records, nearly all built on StandardResponse so that success, message and
 * code have the same meaning and place everywhere. Each OC_RECORD line names the base and then
 * only the record's own fields. The records carry data without logic: for backend answers the
 * mapping fills them and the service reads them, and for the HTTP API the service fills them. The
 * LAMA answers reuse the same base, so a change to it reaches them as well.
 */
#pragma once
// Answers the service reads from the backend service, and answers of its own HTTP API.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/backend/enums.hpp"
#include "model/backend/store_columns.hpp"
#include "model/common/enums.hpp"
#include "model/json_mapping.hpp"

namespace model::backend::responses {

// The common answer; base of every other answer record except InfraInfoType.
struct StandardResponse {
  // Starts as false, so an answer that nobody completes reports failure. Success has to be set
  // explicitly.
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::int64_t> code;
};
OC_RECORD(StandardResponse, (), (success, message, code))

// The backend's answer to an admission.
struct CpConnect : StandardResponse {
  // The base is the first element in brace initialisation, and designated initialisers can't name
  // its members, so success and message are set through the base's braces or by assignment.
  std::optional<std::string> infra_id;
  // Three states: absent, false and true. A bare test of the optional is true even when it holds
  // false, so read it with value_or(false) or compare the value.
  std::optional<bool> is_lama;
  std::optional<std::int64_t> static_group_limit;
  std::optional<std::string> ocpp_limit_name;
  std::optional<double> evse_lama_fallback;  // A
  // Bounds a text that comes from the backend, not from an API caller. ocpp_limit_name has no
  // entry and so no declared limit.
  static constexpr TextLimit text_limits[] = {{.name = "infra_id", .max_length = kInfraIdColumnLength}};
};
OC_RECORD_NAMED(CpConnect, "CpConnectResponse", (StandardResponse),
                (infra_id, is_lama, static_group_limit, ocpp_limit_name, evse_lama_fallback))

// The backend's answer to an id tag check.
struct Authorize : StandardResponse {
  std::optional<ServiceProvider> service_provider;
  std::optional<std::string> external_ref;
  static constexpr TextLimit text_limits[] = {{.name = "external_ref", .max_length = kExternalRefColumnLength}};
};
OC_RECORD(Authorize, (StandardResponse), (service_provider, external_ref))

struct GetEvseStatus : StandardResponse {
  std::optional<std::string> status;
};
OC_RECORD(GetEvseStatus, (StandardResponse), (status))

// The phase currents of an EVSE (shared by the limit answers below).
inline constexpr FieldNote kPhaseCurrentNotes[] = {
    {.name = "current_L1", .description = "Phase L1 Unit [A]"},
    {.name = "current_L2", .description = "Phase L2 Unit [A]"},
    {.name = "current_L3", .description = "Phase L3 Unit [A]"},
    {.name = "status", .description = "Status of EVSE"},
};

struct SetChargePowerLimit : StandardResponse {
  // Whole amperes, while the limits in the requests are doubles: 10.5 A can't be given back
  // exactly. 0 is also the initial value, so it does not show whether a current was ever set.
  std::int64_t current_L1 = 0;
  std::int64_t current_L2 = 0;
  std::int64_t current_L3 = 0;
  std::optional<std::string> status;
  // A reference keeps the array type and its length, so the table can be walked just like a
  // field_notes array declared in the struct. The names in it must match the members above.
  static constexpr const auto& field_notes = kPhaseCurrentNotes;
};
OC_RECORD_NAMED(SetChargePowerLimit, "SetChargePowerLimitResponse", (StandardResponse),
                (current_L1, current_L2, current_L3, status))

struct RemoteSetChargePowerLimit : StandardResponse {
  std::int64_t current_L1 = 0;
  std::int64_t current_L2 = 0;
  std::int64_t current_L3 = 0;
  std::optional<std::string> status;
  static constexpr const auto& field_notes = kPhaseCurrentNotes;
};
OC_RECORD_NAMED(RemoteSetChargePowerLimit, "RemoteSetChargePowerLimitResponse", (StandardResponse),
                (current_L1, current_L2, current_L3, status))

struct SetProfileChargePowerLimit : StandardResponse {};
// Adds no fields, but as a type of its own it gets its own published name.
OC_RECORD_NAMED(SetProfileChargePowerLimit, "SetProfileChargePowerLimitResponse", (StandardResponse), ())

struct RemoteStartTransaction : StandardResponse {
  std::optional<std::string> status;
};
OC_RECORD(RemoteStartTransaction, (StandardResponse), (status))

struct RemoteStopTransaction : StandardResponse {
  std::optional<std::string> status;
};
OC_RECORD(RemoteStopTransaction, (StandardResponse), (status))

// One connected charge point.
struct InfraInfoType {
  // An element of the list in GetConnectedEvse, not an answer itself, hence no StandardResponse
  // base.
  std::string infra_id;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
};
OC_RECORD(InfraInfoType, (), (infra_id, vendor, model))

struct GetConnectedEvse : StandardResponse {
  std::vector<InfraInfoType> infra;
};
OC_RECORD(GetConnectedEvse, (StandardResponse), (infra))

struct GetEvseValues : StandardResponse {
  std::optional<common::ChargePointStatus> status;
  // Optional, unlike the currents in the limit answers: an absent value means no reading, and 0 is
  // a real one.
  std::optional<double> power;             // W
  std::optional<std::int64_t> meter_value;  // Wh
  std::optional<DateTime> timestamp;
  std::optional<double> phase_1;  // A
  std::optional<double> phase_2;
  std::optional<double> phase_3;
};
OC_RECORD(GetEvseValues, (StandardResponse), (status, power, meter_value, timestamp, phase_1, phase_2, phase_3))

struct EVSEPowerLimitResponse : StandardResponse {
  std::int64_t current_L1 = 0;
  std::int64_t current_L2 = 0;
  std::int64_t current_L3 = 0;
  std::optional<std::string> status;
  // Separate from the inherited success, and likewise false until set, so code filling the record
  // has to decide on both.
  bool limit_set_success = false;
  std::optional<std::string> error_message;
  // A full table of its own, because the shared one lacks the last two fields. The first four
  // entries repeat kPhaseCurrentNotes, so a changed text has to be changed in both places.
  static constexpr FieldNote field_notes[] = {
      {.name = "current_L1", .description = "Phase L1 Unit [A]"},
      {.name = "current_L2", .description = "Phase L2 Unit [A]"},
      {.name = "current_L3", .description = "Phase L3 Unit [A]"},
      {.name = "status", .description = "Status of EVSE"},
      {.name = "limit_set_success", .description = "Whether the limit was successfully set"},
      {.name = "error_message", .description = "Error message if limit setting failed"},
  };
};
OC_RECORD(EVSEPowerLimitResponse, (StandardResponse),
          (current_L1, current_L2, current_L3, status, limit_set_success, error_message))

struct RemoteSetGroupChargePowerLimit : StandardResponse {
  std::string group_id;
  // Each value is a complete answer with its own success and message. The outer success is a
  // separate field, so one EVSE's failure shows in it only if the filling code puts it there.
  OrderedMap<EVSEPowerLimitResponse> evse_responses;
  static constexpr FieldNote field_notes[] = {
      {.name = "evse_responses", .description = "Dictionary of EVSE IDs to their respective responses"},
  };
};
OC_RECORD_NAMED(RemoteSetGroupChargePowerLimit, "RemoteSetGroupChargePowerLimitResponse", (StandardResponse),
                (group_id, evse_responses))

struct GetLimiterData : StandardResponse {
  std::string logical_id;
  // May be absent while logical_id always holds a text, which is empty until it is set.
  std::optional<std::string> vendor_id;
};
OC_RECORD(GetLimiterData, (StandardResponse), (logical_id, vendor_id))

}  // namespace model::backend::responses
