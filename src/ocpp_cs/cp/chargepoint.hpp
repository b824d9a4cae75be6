#pragma once
// One connected charge point: its protocol session, what is known of it (ChargePointState) and
// the handlers of its concerns, each given what it works with (boot and heartbeat, connector
// status, transactions, meter values, data transfer and notifications, load management,
// commands, the backend's signals). Code outside reads the state and changes it only through the
// handlers' operations.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/text_form.hpp"
#include "ocpp/session.hpp"
#include "ocpp_cs/cp/anchor.hpp"
#include "ocpp_cs/cp/backend_signals.hpp"
#include "ocpp_cs/cp/boot_heartbeat.hpp"
#include "ocpp_cs/cp/chargepoint_commands.hpp"
#include "ocpp_cs/cp/data_transfer.hpp"
#include "ocpp_cs/cp/deviations.hpp"
#include "ocpp_cs/cp/load_management.hpp"
#include "ocpp_cs/cp/meter_values.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"
#include "ocpp_cs/cp/status.hpp"
#include "ocpp_cs/cp/transactions.hpp"

namespace ocpp_cs {

namespace testing {
struct StateAccess;
}

class ChargePoint : public Anchor {
 public:
  ChargePoint(std::string ocpp_id, std::shared_ptr<ocpp::Connection> connection,
              std::shared_ptr<const SessionServices> services);

  const SessionServices& services() const { return *services_; }
  const ChargePointState& state() const { return state_; }
  ocpp::ChargePointSession& session() { return session_; }
  const std::shared_ptr<ocpp::Connection>& connection() const { return session_.connection(); }

  // The receive loop of its session (see ocpp::ChargePointSession::run).
  boost::asio::awaitable<ocpp::SessionEnd> run() { return session_.run(); }

  // --- the handlers of its concerns --------------------------------------------------------------
  BackendSignals& signals() { return signals_; }
  StatusHandler& status() { return status_; }
  TransactionHandler& transactions() { return transactions_; }
  LoadManagement& load_management() { return load_management_; }
  DataTransferHandler& data_transfer() { return data_transfer_; }
  const DeviationCounts& deviations() const { return deviations_; }

  // --- the operations of a connection ------------------------------------------------------------
  boost::asio::awaitable<bool> try_cp_connect() { return signals_.try_cp_connect(); }
  void set_ocpp_config_default_values() { status_.set_ocpp_config_default_values(); }
  void set_lama_config() { load_management_.set_lama_config(); }
  // End of the connection (cloud mode): last meter values to open transactions, offline signal.
  boost::asio::awaitable<void> run_closing_steps();

  // One of the commands of cp/commands.hpp (see Commands::command).
  boost::asio::awaitable<CommandResult> command(Command c, boost::json::object request = {},
                                                std::optional<TextValue> record_request = std::nullopt) {
    return commands_.command(c, std::move(request), std::move(record_request));
  }
  // A command the service builds itself (see Commands::send).
  template <class Request>
  auto send(Request request, std::optional<TextValue> record_request = std::nullopt) {
    return commands_.send(std::move(request), std::move(record_request));
  }

 private:
  friend struct testing::StateAccess;  // tests set up a state the service would take long to reach
  void register_handlers();

  std::shared_ptr<const SessionServices> services_;
  ocpp::ChargePointSession session_;

 public:
  // The charge point's OCPP id.
  const std::string& id = session_.id;

 private:
  ChargePointState state_;
  Commands commands_{*services_, state_, session_};
  BackendSignals signals_{*services_, state_, session_.id};
  StatusHandler status_{*services_, state_, commands_, *this};
  MeterValueHandler meter_values_{*services_, state_, status_};
  TransactionHandler transactions_{*services_, state_, session_.id, meter_values_, commands_, *this};
  DataTransferHandler data_transfer_{*services_, state_, signals_};
  BootHandler boot_{*services_, state_, signals_};
  LoadManagement load_management_{*services_, state_, commands_, *this};
  DeviationCounts deviations_{*services_, session_.id};
};

}  // namespace ocpp_cs
