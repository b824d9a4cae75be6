#pragma once
// The central system's commands to one charge point: debug line, CALL, error policy, history
// record, the same for each of the table in cp/commands.hpp.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>

#include "base/text_form.hpp"
#include "ocpp/session.hpp"
#include "ocpp_cs/cp/commands.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/cp/state.hpp"

namespace ocpp_cs {

class Commands {
 public:
  Commands(const SessionServices& services, const ChargePointState& state, ocpp::ChargePointSession& session)
      : services_(services), state_(state), session_(session) {}

  // Sends the command's CALL with `request` (snake_case fields; commands without a payload send
  // none) and answers with the confirmation or the error mapping. `record_request` replaces the
  // request in the history record (objects of the message layer, such as a charging profile, are
  // written in their own form there).
  boost::asio::awaitable<CommandResult> command(Command c, boost::json::object request = {},
                                                std::optional<TextValue> record_request = std::nullopt);

  // The same for a request the service builds itself: its confirmation comes back typed.
  template <class Request, class Action = typename ocpp::messages::MessageTraits<Request>::Action>
  boost::asio::awaitable<Outcome<typename Action::Confirmation>> send(
      Request request, std::optional<TextValue> record_request = std::nullopt) {
    // Built before the co_await: GCC 12 mishandles temporaries inside one.
    boost::json::object payload = ocpp::messages::to_json_object(request);
    auto sending = command(command_for(Action::name), std::move(payload), std::move(record_request));
    CommandResult result = co_await std::move(sending);
    if (!is_confirmation(result)) co_return std::get<CommandError>(std::move(result));
    typename Action::Confirmation typed;
    // The session has judged the answer by the same rules; a refusal here is a fault of this layer.
    const boost::json::value answer(std::move(std::get<0>(result)));
    if (ocpp::messages::read(answer, typed, ocpp::messages::Form::snake)) co_return CommandError{};
    co_return typed;
  }

 private:
  const SessionServices& services_;
  const ChargePointState& state_;
  ocpp::ChargePointSession& session_;
};

}  // namespace ocpp_cs
