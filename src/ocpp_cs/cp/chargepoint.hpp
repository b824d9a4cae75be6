#pragma once
// The session of one connected charge point: its state, the handlers of its requests and the
// commands the central system sends it. Operations live in one file per concern (boot and
// heartbeat, connector status, transactions, meter values, data transfer, commands, load
// management).
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/backend/enums.hpp"
#include "model/backend/lama/types.hpp"
#include "model/backend/requests.hpp"
#include "ocpp/session.hpp"
#include "ocpp_cs/cp/commands.hpp"
#include "ocpp_cs/meter/cpmeter.hpp"
#include "ocpp_cs/meter/phasereading.hpp"
#include "ocpp_cs/cp/connector_map.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/chargeprofile.hpp"
#include "base/datetime.hpp"
#include "base/text_form.hpp"

namespace ocpp_cs {

using model::backend::ServiceProvider;
using meter::CpMeter;
using meter::PhaseReading;

// Posts a complete transaction's record to the backend's /dispatch_transaction/ and marks it
// dispatched on a 200; answers the backend's status (500 when it could not be reached).
// `record_infra_id` names the history record's infrastructure.
boost::asio::awaitable<unsigned> dispatch_transaction(const SessionServices& services,
                                                      model::backend::requests::OcppTransaction payload,
                                                      std::string record_infra_id);

class ChargePoint : public ocpp::ChargePointSession, public std::enable_shared_from_this<ChargePoint> {
 public:
  ChargePoint(std::string ocpp_id, std::shared_ptr<ocpp::Connection> connection,
              std::shared_ptr<const SessionServices> services);

  const SessionServices& services() const { return *services_; }

  // --- state ---------------------------------------------------------------------------------
  std::optional<std::string> infra_id;
  std::string auth_status = "Invalid";  // OCPP AuthorizationStatus of the last Authorize
  std::optional<std::string> firmware_version;
  std::optional<std::string> charge_point_vendor;
  std::optional<std::string> charge_point_model;
  std::optional<std::string> charge_point_serial_number;
  std::optional<std::string> iccid;
  std::optional<std::string> imsi;
  std::optional<std::string> meter_serial_number;
  std::optional<std::string> meter_type;
  ConnectorMap<CpMeter> cp_meters;   // last meter readings per connector, in the order made
  ConnectorMap<std::string> status;  // OCPP ChargePointStatus text per connector
  ConnectorMap<std::string> external_refs;
  ConnectorMap<std::optional<std::string>> external_infos;
  ConnectorMap<std::optional<std::string>> emp_id;
  ConnectorMap<ServiceProvider> service_provider{{0, ServiceProvider::internal}};
  ConnectorMap<PhaseReading> phase_reading;
  // A remote start accepted by the charge point lets its own id tag start a transaction on the
  // connector without a backend check, once, until it expires.
  struct RemoteStart {
    std::string id_tag;
    std::chrono::steady_clock::time_point expires;
    std::uint64_t serial = 0;  // which mark a pending expiry belongs to
  };
  ConnectorMap<RemoteStart> is_remote;
  // Sets the connector's mark for `id_tag` and drops it, with the external data, if it is still
  // unused after REMOTE_START_TIMEOUT seconds.
  void mark_remote_start(int connector_id, std::string id_tag);
  // Connector -> transaction whose Transaction.End signed value is stored: later periodic
  // readings of that transaction do not replace it.
  ConnectorMap<std::int64_t> signed_end_stored;
  bool end_signed_kept(int connector_id, std::int64_t transaction_id) const {
    const auto* t = signed_end_stored.find(connector_id);
    return t && *t == transaction_id;
  }
  DateTime last_heartbeat;
  std::optional<bool> is_lama = false;  // absent when the admission answer lacked it
  bool is_charging = false;
  std::optional<DateTime> last_lama_action;
  std::optional<std::int64_t> static_group_limit;
  std::optional<std::string> ocpp_limit_name;
  double evse_lama_fallback;
  ConnectorMap<DateTime> last_set_limit;
  std::string session_id;  // 32 hex digits of a random UUID, per connection

  // --- service provider per connector ----------------------------------------------------------
  void set_service_provider(std::optional<int> connector_id, ServiceProvider sp);
  ServiceProvider get_sp(std::optional<int> connector_id) const;
  void reset_external_data(std::optional<int> connector_id);

  // --- admission ---------------------------------------------------------------------------------
  boost::asio::awaitable<bool> try_cp_connect();
  bool is_simulator() const;

  // --- presence and key signals to the backend ---------------------------------------------------
  boost::asio::awaitable<void> try_send_online_signal(std::optional<std::string> attributes = std::nullopt);
  boost::asio::awaitable<void> try_send_offline_signal();
  boost::asio::awaitable<void> try_send_meterpubkey(model::backend::requests::CpSetMeterPubKey payload);

  // --- end of the connection (cloud mode): last meter values to open transactions, offline signal
  boost::asio::awaitable<void> run_closing_steps();

  // --- boot and heartbeat ------------------------------------------------------------------------
  boost::asio::awaitable<boost::json::object> on_boot_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_heartbeat(boost::json::object request);

  // --- configuration at connection ---------------------------------------------------------------
  void set_ocpp_config_default_values();
  void set_lama_config();

  // --- connector status and meter-value configuration (status.cpp) -------------------------------
  void set_meter_values_interval(int seconds);
  void adjust_meter_values_config(const std::string& new_status, int connector_id);
  boost::asio::awaitable<boost::json::object> on_status_notification(boost::json::object request);
  // One ChangeConfiguration in a detached task under the command task limit.
  void start_change_configuration(std::string key, std::string value);


  // --- outgoing commands (commands.cpp) -----------------------------------------------------------
// Sends the command's CALL with `request` (snake_case fields; commands without a payload send
  // none) and answers with the confirmation or the error mapping. `record_request` replaces the
  // request in the history record (objects of the message layer, such as a charging profile, are
  // written in their own form there).
  boost::asio::awaitable<CommandResult> command(Command c, boost::json::object request = {},
                                                std::optional<TextValue> record_request = std::nullopt);


  // --- authorization and transactions (transactions.cpp) ------------------------------------------
  boost::asio::awaitable<boost::json::object> on_authorize(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_start_transaction(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_stop_transaction(boost::json::object request);
  // Resets the connector's external data (the default provider without a connector), then asks
  // the backend unless the id tag needs no check (local installation, simulator).
  boost::asio::awaitable<bool> validate_id_tag(std::string id_tag, std::optional<int> connector_id);
  // Waits REFUSED_START_STOP_DELAY seconds, then stops the transaction remotely.
  boost::asio::awaitable<void> stop_unauth_transaction(std::int64_t transaction_id);
  boost::asio::awaitable<void> try_dispatch_start_transaction(model::backend::requests::OcppStartTransaction payload);
  boost::asio::awaitable<void> try_dispatch_transaction(model::backend::requests::OcppTransaction payload);
  // Sends the stored record of a complete transaction to the backend (cloud mode).
  boost::asio::awaitable<void> dispatch_stored_transaction(std::int64_t transaction_id, std::string infra_id);
  // Drops what the session keeps of a stopped transaction on its connector.
  void forget_transaction(int connector_id, std::int64_t transaction_id);
  // Connector -> id of the transaction this session accepted there. A local installation has no
  // store to tell the connector of a stopped transaction; this does.
  ConnectorMap<std::int64_t> started_transactions;


  // --- meter values (meter_values.cpp) ------------------------------------------------------------
  boost::asio::awaitable<boost::json::object> on_meter_values(boost::json::object request);
  // The meter values of a MeterValues request or of a StopTransaction's transaction data. Throws
  // ValueError for a value that is not a number or a timestamp it cannot read; what was
  // processed before stays applied.
  // `action` names the calling request ("meter_values" or "stop_transaction") for the debug log.
  boost::asio::awaitable<void> process_meter_values(const boost::json::array& meter_values, int connector_id,
                                                    std::int64_t transaction_id, std::string_view action);


  // --- data transfer and notifications (data_transfer.cpp) ----------------------------------------
  boost::asio::awaitable<boost::json::object> on_data_transfer_to_cs(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_firmware_status_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_diagnostic_status_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_log_status_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_security_event_notification(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_sign_certificate(boost::json::object request);
  boost::asio::awaitable<boost::json::object> on_signed_firmware_status_notification(boost::json::object request);
  // Forwards the meter keys of a "setMeterConfiguration" message to the backend.
  boost::asio::awaitable<void> process_meter_configuration(std::string data);
  // The meter keys of a "setMeterConfiguration" data text, in the order listed; throws
  // ValueError for data that is not such a configuration.
  static model::backend::requests::CpSetMeterPubKey read_meter_configuration(std::string_view data);


  // --- load management (load_management.cpp) ------------------------------------------------------
  boost::asio::awaitable<bool> set_fallback_profile();
  // The ABL group limit is in force, and may be sent, only with a limit other than 0 and a limit
  // name that is not empty; every sender asks this one rule.
  bool has_static_group_limit() const;
  boost::asio::awaitable<bool> set_static_group_limit();
  model::backend::lama::EvseValues get_lama_values(int connector_id) const;
  boost::asio::awaitable<bool> set_lama_limit(int connector_id, double limit, std::string unit = "A");
  // SetChargingProfile with a profile of ChargeProfileFactory; the history record shows the
  // profile in its object form.
  boost::asio::awaitable<CommandResult> send_charging_profile(int connector_id, const ChargingProfile& profile);


 private:
  void register_handlers();
  boost::asio::awaitable<bool> try_cp_connect_cloud();
  // "YYYY-MM-DDTHH:MM:SSZ" of the current time in UTC, microseconds dropped.
  std::string ocpp_now() const;
  // The time a charge point wrote, read by convert_timestamp.
  DateTime read_timestamp(std::string_view text) const;

  std::shared_ptr<const SessionServices> services_;
  std::uint64_t remote_start_serial_ = 0;
};

}  // namespace ocpp_cs
