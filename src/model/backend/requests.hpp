/*
 * Defines plain data records and describes each to the JSON mapping through the OC_RECORD line
 * below it. The records hold no logic: other code fills or reads the members, while the mapping
 * works from the listed names and the optional field_notes and text_limits tables. A std::optional
 * member can be absent, and the other members always hold some value, so a forgotten assignment
 * shows up as an initial value such as 0 or an empty text and not as a missing one.
 */
#pragma once
// Bodies the service sends to the backend service, and bodies of its own HTTP API.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/backend/enums.hpp"
#include "model/backend/store_columns.hpp"
#include "model/json_mapping.hpp"

namespace model::backend::requests {

// A finished transaction for dispatch; `id` travels as text here.
struct OcppTransaction {
  std::string id;
  std::string infra_id;
  std::int64_t connector_id = 0;
  DateTime start_time;
  DateTime end_time;
  // These two times may be absent on their own, while start_time and end_time always hold a value.
  std::optional<DateTime> charging_start_time;
  std::optional<DateTime> charging_end_time;
  double meter_start = 0;
  double meter_stop = 0;
  // Signed readings come in addition to the numeric ones, so meter_start and meter_stop have to be
  // filled either way.
  std::optional<std::string> meter_start_signed;
  std::optional<std::string> meter_stop_signed;
  std::string rfid;
  // The initial 0 is no ServiceProvider (they run from 1 to 4), so the code filling the record has
  // to set it, for example to 2 for plugsurfing. As a plain integer it needs an explicit cast from
  // the enum.
  std::int64_t service_provider = 0;  // a ServiceProvider number
  std::optional<std::string> emp_id;
  std::optional<std::string> external_ref;
  std::optional<std::string> external_infos;
};
// The macro knows only the names given here: a new member has to be added to the struct and to
// this list.
OC_RECORD(OcppTransaction, (),
          (id, infra_id, connector_id, start_time, end_time, charging_start_time, charging_end_time, meter_start,
           meter_stop, meter_start_signed, meter_stop_signed, rfid, service_provider, emp_id, external_ref,
           external_infos))

// A started transaction for dispatch; `id` travels as a number here.
struct OcppStartTransaction {
  // Transaction 42 is the number 42 here but the text "42" in OcppTransaction, so the two ids
  // can't be assigned to each other without conversion.
  std::int64_t id = 0;
  std::string infra_id;
  std::int64_t connector_id = 0;
  DateTime start_time;
  double meter_start = 0;
  std::string rfid;
  std::int64_t service_provider = 0;  // a ServiceProvider number
  std::optional<std::string> emp_id;
  std::optional<std::string> external_ref;
  std::optional<std::string> external_infos;
};
OC_RECORD(OcppStartTransaction, (),
          (id, infra_id, connector_id, start_time, meter_start, rfid, service_provider, emp_id, external_ref,
           external_infos))

struct OcppMeterValues {
  std::string infra_id;
  std::int64_t connector_id = 0;
  std::int64_t transaction_id = 0;
  // A whole number, unlike the raw meter reading below: a power of 10.5 has to be rounded by
  // whoever fills it.
  std::int64_t power = 0;
  std::optional<double> last_meter_raw;
  std::optional<std::string> last_meter_signed;
  // Typed as the enum and optional, where the transaction records use a plain number that is
  // always present.
  std::optional<ServiceProvider> service_provider;
};
OC_RECORD(OcppMeterValues, (),
          (infra_id, connector_id, transaction_id, power, last_meter_raw, last_meter_signed, service_provider))

struct UpdateConnectorStatus {
  std::string status;
  // Takes a number or a text, so code that reads it has to handle both forms.
  // ExtUpdateConnectorStatus accepts only a number.
  IntOrText connector_id;
  std::string error_code;
  // Sets the C++ object's starting value. There is no has_default note for it, unlike for unit in
  // the LAMA LimitValues.
  ServiceProvider service_provider = ServiceProvider::internal;
  DateTime timestamp;
};
OC_RECORD(UpdateConnectorStatus, (), (status, connector_id, error_code, service_provider, timestamp))

struct ExtUpdateConnectorStatus {
  std::string status;
  std::int64_t connector_id = 0;
  // Optional here but a plain text in UpdateConnectorStatus, so copying from this record needs a
  // choice for the absent case.
  std::optional<std::string> error_code;
  DateTime timestamp;
};
OC_RECORD(ExtUpdateConnectorStatus, (), (status, connector_id, error_code, timestamp))

struct CpConnect {
  std::string ocpp_id;
  std::optional<std::string> session_id;
};
// The explicit name keeps this record apart from the answer of the same C++ name, which is
// published as CpConnectResponse.
OC_RECORD_NAMED(CpConnect, "CpConnectRequest", (), (ocpp_id, session_id))

struct CpOnline {
  std::string firmware_version;
  std::optional<std::string> attributes;
  std::optional<std::string> session_id;
};
OC_RECORD(CpOnline, (), (firmware_version, attributes, session_id))

struct CpOffline {
  std::optional<std::string> session_id;
};
OC_RECORD(CpOffline, (), (session_id))

struct CpPubKeys {
  IntOrText connector_id;
  std::optional<std::string> meter_serial;
  std::string sign_key;
};
OC_RECORD(CpPubKeys, (), (connector_id, meter_serial, sign_key))

struct CpSetMeterPubKey {
  std::vector<CpPubKeys> pub_keys;
};
OC_RECORD(CpSetMeterPubKey, (), (pub_keys))

struct SetChargePowerLimit {
  std::string vendor_id;
  std::string message_id;
  std::string data;
  // Entries refer to fields by text, so renaming a member means changing the struct, the OC_RECORD
  // list and the note together.
  static constexpr FieldNote field_notes[] = {
      {.name = "message_id", .description = "Message ID for Data Transfer (SetOutletLimit/SetLimit)"},
      {.name = "data", .description = "Data for Data Transfer (e.g. logicalid=...;value=10)"},
  };
};
OC_RECORD_NAMED(SetChargePowerLimit, "SetChargePowerLimitRequest", (), (vendor_id, message_id, data))

struct SetProfileChargePowerLimit {
  double limit = 0;  // A
};
OC_RECORD_NAMED(SetProfileChargePowerLimit, "SetProfileChargePowerLimitRequest", (), (limit))

struct RemoteStartExternalTransaction {
  std::int64_t connector_id = 0;
  ServiceProvider service_provider = ServiceProvider::internal;
  std::string external_id;
  std::string external_ref;
  std::optional<std::string> external_infos;
  std::optional<std::string> emp_id;
  static constexpr FieldNote field_notes[] = {
      {.name = "external_id", .description = "RFID/UID/EvocID etc."},
      {.name = "external_ref", .description = "e.g. Hubject-SessionID"},
      {.name = "external_infos", .description = "Additional Data e.g. IdentificationType, etc."},
      {.name = "emp_id", .description = "E-Mobility Provider e.g. DE*ICE"},
  };
  // external_infos has no entry here and so no declared length limit. The other three texts are
  // bounded by the shared constants, which the stop request below uses too for the two fields it
  // has in common.
  static constexpr TextLimit text_limits[] = {
      {.name = "external_id", .max_length = kIdTagLength},
      {.name = "external_ref", .max_length = kExternalRefColumnLength},
      {.name = "emp_id", .max_length = kEmpIdColumnLength},
  };
};
OC_RECORD(RemoteStartExternalTransaction, (),
          (connector_id, service_provider, external_id, external_ref, external_infos, emp_id))

struct RemoteStopExternalTransaction {
  std::int64_t connector_id = 0;
  ServiceProvider service_provider = ServiceProvider::internal;
  std::string external_ref;
  // Optional, so 0 is a value of its own and must not be used to mean "not given".
  std::optional<std::int64_t> internal_ref;
  std::optional<std::string> emp_id;
  static constexpr FieldNote field_notes[] = {
      {.name = "external_ref", .description = "e.g. Hubject-SessionID"},
      {.name = "internal_ref", .description = "Internal transaction_id"},
      {.name = "emp_id", .description = "E-Mobility Provider e.g. DE*ICE"},
  };
  // Looked up only, but bounded as at the start: a longer text can match no stored transaction.
  static constexpr TextLimit text_limits[] = {
      {.name = "external_ref", .max_length = kExternalRefColumnLength},
      {.name = "emp_id", .max_length = kEmpIdColumnLength},
  };
};
OC_RECORD(RemoteStopExternalTransaction, (), (connector_id, service_provider, external_ref, internal_ref, emp_id))

struct RemoteStopTransactionNoId {
  // With no transaction id to go by, the request describes the transaction by tag, charge point
  // and connector together.
  std::string rfid;
  std::string infra_id;
  std::int64_t connector_id = 0;
};
OC_RECORD(RemoteStopTransactionNoId, (), (rfid, infra_id, connector_id))

struct RemoteSetChargePowerLimit {
  // The key is part of the body, so any dump of this record contains it.
  std::string api_key;
  double limit = 0;
  static constexpr FieldNote field_notes[] = {{.name = "limit", .description = "Unit [A]"}};
};
OC_RECORD_NAMED(RemoteSetChargePowerLimit, "RemoteSetChargePowerLimitRequest", (), (api_key, limit))

struct GroupChargePowerLimit {
  std::string evse_id;
  double limit = 0;
  static constexpr FieldNote field_notes[] = {{.name = "limit", .description = "Unit [A]"}};
};
OC_RECORD(GroupChargePowerLimit, (), (evse_id, limit))

struct RemoteSetGroupChargePowerLimit {
  std::string api_key;
  std::string group_id;
  // One api_key and group_id cover the whole list. Being a vector, it can name the same evse_id
  // twice, while the answer's map has one entry per key.
  std::vector<GroupChargePowerLimit> limits;
};
OC_RECORD_NAMED(RemoteSetGroupChargePowerLimit, "RemoteSetGroupChargePowerLimitRequest", (), (api_key, group_id, limits))

struct PushEvseData {
  std::optional<ServiceProvider> service_provider;
  std::optional<std::string> action_type;
  // An absent list and an empty list are different values here, so test has_value() before looking
  // at the size.
  std::optional<std::vector<std::string>> evse_ids;
};
OC_RECORD(PushEvseData, (), (service_provider, action_type, evse_ids))

}  // namespace model::backend::requests
