#pragma once
// The central system's commands to a charge point: one method per OCPP action, all sharing one
// sequence (debug line, CALL, history record) and one error policy.
#include <boost/json/object.hpp>

#include <string_view>
#include <variant>

namespace ocpp_cs {

// The data fields of a caught error (description and details of a CALLERROR; empty for the
// layer's own schema check).
struct CommandError {
  boost::json::object fields;
};

// The charge point's confirmation (snake_case fields), or the error mapping.
using CommandResult = std::variant<boost::json::object, CommandError>;

inline bool is_confirmation(const CommandResult& r) { return r.index() == 0; }
inline const boost::json::object& confirmation(const CommandResult& r) { return std::get<0>(r); }
// The confirmation's status text, empty for an error mapping or an answer without one.
std::string_view result_status(const CommandResult& r);
// The result as the HTTP API answers it.
boost::json::object result_json(const CommandResult& r);

// method name, OCPP action
#define OCPP_CS_COMMANDS(X)                                       \
  X(cancel_reservation, "CancelReservation")                      \
  X(change_availability, "ChangeAvailability")                    \
  X(change_configuration, "ChangeConfiguration")                  \
  X(clear_charging_profile, "ClearChargingProfile")               \
  X(data_transfer, "DataTransfer")                                \
  X(get_composite_schedule, "GetCompositeSchedule")               \
  X(get_configuration, "GetConfiguration")                        \
  X(get_diagnostics, "GetDiagnostics")                            \
  X(remote_start_transaction, "RemoteStartTransaction")           \
  X(remote_stop_transaction, "RemoteStopTransaction")             \
  X(reserve_now, "ReserveNow")                                    \
  X(reset, "Reset")                                               \
  X(send_local_list, "SendLocalList")                             \
  X(set_charging_profile, "SetChargingProfile")                   \
  X(trigger_message, "TriggerMessage")                            \
  X(unlock_connector, "UnlockConnector")                          \
  X(update_firmware, "UpdateFirmware")                            \
  X(certificate_signed, "CertificateSigned")                      \
  X(delete_certificate, "DeleteCertificate")                      \
  X(extended_trigger_message, "ExtendedTriggerMessage")           \
  X(get_installed_certificate_ids, "GetInstalledCertificateIds")  \
  X(get_log, "GetLog")                                            \
  X(install_certificate, "InstallCertificate")                    \
  X(signed_update_firmware, "SignedUpdateFirmware")
// ... plus clear_cache and get_local_list_version, which take no request.

}  // namespace ocpp_cs
