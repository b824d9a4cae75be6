#pragma once
// Id tag checks and the transactions of a charge point: Authorize, StartTransaction,
// StopTransaction, remote starts, the remote stop of a refused start and the dispatches to the
// backend.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "model/backend/requests.hpp"
#include "ocpp/messages.hpp"
#include "ocpp_cs/cp/anchor.hpp"
#include "ocpp_cs/cp/chargepoint_commands.hpp"
#include "ocpp_cs/cp/meter_values.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"

namespace ocpp_cs {

// Posts a complete transaction's record to the backend's /dispatch_transaction/ and marks it
// dispatched on a 200; answers the backend's status (500 when it could not be reached).
// `record_infra_id` names the history record's infrastructure.
boost::asio::awaitable<unsigned> dispatch_transaction(const SessionServices& services,
                                                      model::backend::requests::OcppTransaction payload,
                                                      std::string record_infra_id);

class TransactionHandler {
 public:
  TransactionHandler(const SessionServices& services, ChargePointState& state, const std::string& ocpp_id,
                     MeterValueHandler& meter_values, Commands& commands, Anchor& anchor)
      : services_(services), state_(state), ocpp_id_(ocpp_id), meter_values_(meter_values), commands_(commands),
        anchor_(anchor) {}

  boost::asio::awaitable<void> on_authorize(ocpp::messages::AuthorizeRequest request,
                                            ocpp::messages::AuthorizeConfirmation& confirmation);
  boost::asio::awaitable<void> on_start_transaction(ocpp::messages::StartTransactionRequest request,
                                                    ocpp::messages::StartTransactionConfirmation& confirmation);
  boost::asio::awaitable<void> on_stop_transaction(ocpp::messages::StopTransactionRequest request,
                                                   ocpp::messages::StopTransactionConfirmation& confirmation);

  // --- service provider and external data per connector ------------------------------------------
  void set_service_provider(std::optional<int> connector_id, ServiceProvider sp);
  void reset_external_data(std::optional<int> connector_id);
  // Sets the connector's mark for `id_tag` and drops it, with the external data, if it is still
  // unused after REMOTE_START_TIMEOUT seconds.
  void mark_remote_start(int connector_id, std::string id_tag);
  // An external session's remote start: its mark, provider and data, set before the command
  // leaves, since a StartTransaction that overtakes the command's answer must already find them.
  void prepare_remote_start(int connector_id, std::string id_tag, ServiceProvider sp, std::string external_ref,
                            std::optional<std::string> external_infos, std::optional<std::string> emp_id);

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

 private:
  const SessionServices& services_;
  ChargePointState& state_;
  const std::string& ocpp_id_;
  MeterValueHandler& meter_values_;
  Commands& commands_;
  Anchor& anchor_;
};

}  // namespace ocpp_cs
