#pragma once
// What the central system knows of one connected charge point. Plain data: the handlers of its
// concerns (cp/*.hpp) change it, everything else reads it through the charge point.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.hpp"
#include "model/backend/enums.hpp"
#include "ocpp_cs/cp/connector_map.hpp"
#include "ocpp_cs/meter/cpmeter.hpp"
#include "ocpp_cs/meter/phasereading.hpp"

namespace ocpp_cs {

struct Settings;

using model::backend::ServiceProvider;
using meter::CpMeter;
using meter::PhaseReading;

struct ChargePointState {
  std::optional<std::string> infra_id;
  std::string session_id;  // 32 hex digits of a random UUID, per connection

  // --- as its BootNotification told -------------------------------------------------------------
  std::optional<std::string> firmware_version;
  std::optional<std::string> charge_point_vendor;
  std::optional<std::string> charge_point_model;
  std::optional<std::string> charge_point_serial_number;
  std::optional<std::string> iccid;
  std::optional<std::string> imsi;
  std::optional<std::string> meter_serial_number;
  std::optional<std::string> meter_type;
  DateTime last_heartbeat;

  // --- connectors --------------------------------------------------------------------------------
  ConnectorMap<std::string> status;  // OCPP ChargePointStatus text per connector
  ConnectorMap<CpMeter> cp_meters;   // last meter readings per connector, in the order made
  ConnectorMap<PhaseReading> phase_reading;
  bool is_charging = false;

  // --- authorization and transactions ------------------------------------------------------------
  std::string auth_status = "Invalid";  // OCPP AuthorizationStatus of the last Authorize
  ConnectorMap<std::string> external_refs;
  ConnectorMap<std::optional<std::string>> external_infos;
  ConnectorMap<std::optional<std::string>> emp_id;
  ConnectorMap<ServiceProvider> service_provider{{0, ServiceProvider::internal}};
  // A remote start accepted by the charge point lets its own id tag start a transaction on the
  // connector without a backend check, once, until it expires.
  struct RemoteStart {
    std::string id_tag;
    std::chrono::steady_clock::time_point expires;
    std::uint64_t serial = 0;  // which mark a pending expiry belongs to
  };
  ConnectorMap<RemoteStart> is_remote;
  std::uint64_t remote_start_serial = 0;
  // Connector -> id of the transaction this session accepted there. A local installation has no
  // store to tell the connector of a stopped transaction; this does.
  ConnectorMap<std::int64_t> started_transactions;
  // Connector -> transaction whose Transaction.End signed value is stored: later periodic
  // readings of that transaction do not replace it.
  ConnectorMap<std::int64_t> signed_end_stored;

  // --- load management ---------------------------------------------------------------------------
  std::optional<bool> is_lama = false;  // absent when the admission answer lacked it
  std::optional<DateTime> last_lama_action;
  std::optional<std::int64_t> static_group_limit;
  std::optional<std::string> ocpp_limit_name;
  double evse_lama_fallback = 0;
  ConnectorMap<DateTime> last_set_limit;

  // The connector's service provider, else the charge point's (connector 0), else internal.
  ServiceProvider get_sp(std::optional<int> connector_id) const;
  bool end_signed_kept(int connector_id, std::int64_t transaction_id) const {
    const auto* t = signed_end_stored.find(connector_id);
    return t && *t == transaction_id;
  }
  // The ABL group limit is in force, and may be sent, only with a limit other than 0 and a limit
  // name that is not empty; every sender asks this one rule.
  bool has_static_group_limit() const {
    return static_group_limit && *static_group_limit != 0 && ocpp_limit_name && !ocpp_limit_name->empty();
  }
};

// 32 hex digits of a random UUID.
std::string new_session_id();

// A simulator's OCPP id carries the configured marker: its id tags need no check and it is
// always load-managed.
bool is_simulator(const Settings& settings, std::string_view ocpp_id);

}  // namespace ocpp_cs
