#pragma once
// The central system's commands to a charge point: one table of them, one sequence (debug line,
// CALL, history record) and one error policy.
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "ocpp/messages.hpp"

namespace ocpp_cs {

// The data fields of a caught error (description and details of a CALLERROR; empty for the
// layer's own schema check).
struct CommandError {
  boost::json::object fields;
};

// The charge point's confirmation, or the error mapping.
template <class Confirmation>
using Outcome = std::variant<Confirmation, CommandError>;
// A confirmation as snake_case fields: what an operator's payload of the command route gets back.
using CommandResult = Outcome<boost::json::object>;

template <class Confirmation>
bool is_confirmation(const Outcome<Confirmation>& r) {
  return r.index() == 0;
}
template <class Confirmation>
const Confirmation& confirmation(const Outcome<Confirmation>& r) {
  return std::get<0>(r);
}
// The confirmation's status text, empty for an error mapping or an answer without one.
std::string_view result_status(const CommandResult& r);
template <class Confirmation>
std::string_view result_status(const Outcome<Confirmation>& r) {
  return is_confirmation(r) ? ocpp::messages::wire_text(confirmation(r).status) : std::string_view{};
}
// The result as the HTTP API answers it.
boost::json::object result_json(const CommandResult& r);
template <class Confirmation>
boost::json::object result_json(const Outcome<Confirmation>& r) {
  return is_confirmation(r) ? ocpp::messages::to_json_object(confirmation(r)) : std::get<CommandError>(r).fields;
}

enum class Command : std::uint8_t {
  cancel_reservation,
  change_availability,
  change_configuration,
  clear_cache,
  clear_charging_profile,
  data_transfer,
  get_composite_schedule,
  get_configuration,
  get_diagnostics,
  get_local_list_version,
  install_certificate,
  remote_start_transaction,
  remote_stop_transaction,
  reserve_now,
  reset,
  send_local_list,
  set_charging_profile,
  trigger_message,
  unlock_connector,
  update_firmware,
  signed_update_firmware,
  certificate_signed,
  delete_certificate,
  extended_trigger_message,
  get_installed_certificate_ids,
  get_log,
};

struct CommandInfo {
  Command id;
  std::string_view name;       // the command's name in log lines and its API path segment
  std::string_view action;     // the OCPP action of its CALL
  bool takes_payload;          // false: the CALL carries no fields and the API route no body
  std::string_view summary;    // the API route's summary; empty: the command has no API route
  std::string_view done_line;  // the API's debug line once answered (the infra id follows); empty: none
};

// Every command the central system sends, in the order of the API's routes. Sessions and the API
// are both built from this table.
inline constexpr std::array<CommandInfo, 26> kCommands{{
    {Command::cancel_reservation, "cancel_reservation", "CancelReservation", true, "Cancel Reservation",
     "Cancel Reservation at: "},
    {Command::change_availability, "change_availability", "ChangeAvailability", true, "Change Availability",
     "Change Availability at: "},
    {Command::change_configuration, "change_configuration", "ChangeConfiguration", true, "Change Configuration",
     "Change Configuration at: "},
    {Command::clear_cache, "clear_cache", "ClearCache", false, "Clear Cache", "Clear Cache at: "},
    {Command::clear_charging_profile, "clear_charging_profile", "ClearChargingProfile", true,
     "Clear Charging Profile", "Clear Charging Profile at: "},
    {Command::data_transfer, "data_transfer", "DataTransfer", true, "Data Transfer", "Data Transfer at: "},
    {Command::get_composite_schedule, "get_composite_schedule", "GetCompositeSchedule", true,
     "Get Composite Schedule", "Get Composite Schedule at: "},
    {Command::get_configuration, "get_configuration", "GetConfiguration", true, "Get Configuration",
     "Get Configuration at: "},
    {Command::get_diagnostics, "get_diagnostics", "GetDiagnostics", true, "Get Diagnostics", ""},
    {Command::get_local_list_version, "get_local_list_version", "GetLocalListVersion", false,
     "Get Local List Version", "Get Local List Version at: "},
    {Command::install_certificate, "install_certificate", "InstallCertificate", true, "Install Certificate",
     "Install Certificate at: "},
    {Command::remote_start_transaction, "remote_start_transaction", "RemoteStartTransaction", true,
     "Remote Start Transaction", "Remote Start Transaction at: "},
    {Command::remote_stop_transaction, "remote_stop_transaction", "RemoteStopTransaction", true,
     "Remote Stop Transaction", "Remote Stop Transaction at: "},
    {Command::reserve_now, "reserve_now", "ReserveNow", true, "Reserve Now", "Reserve Now at: "},
    {Command::reset, "reset", "Reset", true, "Reset", "Reset at: "},
    {Command::send_local_list, "send_local_list", "SendLocalList", true, "Send Local List", "Send Local List at: "},
    {Command::set_charging_profile, "set_charging_profile", "SetChargingProfile", true, "Set Charging Profile",
     "Set Charging Profile at: "},
    {Command::trigger_message, "trigger_message", "TriggerMessage", true, "Trigger Message", "Trigger Message at: "},
    {Command::unlock_connector, "unlock_connector", "UnlockConnector", true, "Unlock Connector",
     "Unlock Connector at: "},
    {Command::update_firmware, "update_firmware", "UpdateFirmware", true, "Update Firmware", "Update Firmware at: "},
    {Command::signed_update_firmware, "signed_update_firmware", "SignedUpdateFirmware", true,
     "Signed Update Firmware", "Signed Update Firmware at: "},
    {Command::certificate_signed, "certificate_signed", "CertificateSigned", true, "", ""},
    {Command::delete_certificate, "delete_certificate", "DeleteCertificate", true, "", ""},
    {Command::extended_trigger_message, "extended_trigger_message", "ExtendedTriggerMessage", true, "", ""},
    {Command::get_installed_certificate_ids, "get_installed_certificate_ids", "GetInstalledCertificateIds", true,
     "", ""},
    {Command::get_log, "get_log", "GetLog", true, "", ""},
}};

constexpr const CommandInfo& command_info(Command c) {
  for (const auto& info : kCommands)
    if (info.id == c) return info;
  return kCommands.front();  // unreachable: every command has its row (checked below)
}

constexpr bool every_command_has_one_row() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    std::size_t rows = 0;
    for (const auto& info : kCommands) rows += static_cast<std::size_t>(info.id) == i;
    if (rows != 1) return false;
  }
  return true;
}
static_assert(every_command_has_one_row(), "each command has exactly one row in kCommands");

// The command that sends `action`'s CALL.
consteval Command command_for(std::string_view action) {
  for (const auto& info : kCommands)
    if (info.action == action) return info.id;
  throw "the central system sends no such command";
}

}  // namespace ocpp_cs
