// Exchanges of the session with the operator's backend: admission and presence signals.
#include "model/backend/responses.hpp"
#include "ocpp_cs/backend.hpp"
#include "ocpp_cs/cp/signal_retry.hpp"
#include "ocpp_cs/cp/backend_signals.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
namespace requests = model::backend::requests;
namespace responses = model::backend::responses;
using model::backend::RequestMethod;

namespace {
struct SignalTexts {
  std::string_view path;
  std::string_view success;
  std::string_view failure;
};

// Posts one presence or key signal; only its outcome is logged. A 200 whose body is no
// StandardResponse is an error of the caller's operation.
// Answers whether the backend took it (HTTP 200), for the retry of presence signals.
asio::awaitable<bool> send_signal(BackendClient& backend, std::optional<std::string> infra_id, SignalTexts texts,
                                  std::string body, SignalRetry* retry = nullptr) {
  const std::string infra = infra_id.value_or("");
  const std::string url = backend.url(texts.path, {infra});
  RequestOptions options;
  options.infra_id = infra_id;
  const auto response = co_await backend.request(RequestMethod::post, url, body, std::move(options));
  if (retry && infra_id) retry->presence_sent(infra, url, std::move(body), response.status == 200);
  if (response.status == 200) {
    const auto answer = model::from_json_text<responses::StandardResponse>(response.body);
    if (answer.success) {
      LOG_INFO(cp_log(), "%s", std::string(texts.success) + infra);
      co_return true;
    }
  }
  LOG_INFO(cp_log(), "%s", std::string(texts.failure) + infra);
  co_return response.status == 200;
}
}  // namespace

asio::awaitable<bool> BackendSignals::try_cp_connect() {
  if (services_.settings.OCPP_CS.LOCAL_INSTALLATION) {
    state_.infra_id = ocpp_id_ + "*";
    state_.is_lama = true;
    state_.evse_lama_fallback = services_.settings.LAMA.PROFILE_FALLBACK;
    co_return true;
  }
  co_return co_await try_cp_connect_cloud();
}

asio::awaitable<bool> BackendSignals::try_cp_connect_cloud() {
  const requests::CpConnect body{ocpp_id_, state_.session_id};
  const std::string data = model::encode_plain(body);
  const std::string url = services_.backend->url("/cp_connect/", {ocpp_id_});
  RequestOptions options;
  options.infra_id = std::nullopt;  // the session has no infrastructure id yet
  const auto response = co_await services_.backend->request(RequestMethod::post, url, data, std::move(options));
  if (response.status != 200) co_return false;
  // A 200 that is not the admission answer is a fault of the backend: it ends the admission.
  const auto answer = model::from_json_text<responses::CpConnect>(response.body);
  // Without an infrastructure id the session could be neither registered nor addressed.
  if (!answer.success || !answer.infra_id) co_return false;

  state_.infra_id = answer.infra_id;
  state_.is_lama = answer.is_lama;
  state_.static_group_limit = answer.static_group_limit;
  state_.ocpp_limit_name = answer.ocpp_limit_name;
  if (answer.evse_lama_fallback) state_.evse_lama_fallback = *answer.evse_lama_fallback;
  if (is_simulator(services_.settings, ocpp_id_)) {
    state_.evse_lama_fallback = services_.settings.LAMA.PROFILE_FALLBACK;
    state_.is_lama = true;
  }
  co_return true;
}

asio::awaitable<void> BackendSignals::try_send_online_signal(std::optional<std::string> attributes) {
  // The firmware version is optional in a BootNotification; a charge point without one must
  // still come online, so the signal carries an empty text for it.
  const requests::CpOnline body{state_.firmware_version.value_or(""), std::move(attributes), state_.session_id};
  const SignalTexts texts{"/cp_online/", "Successfully sent online signal for ",
                          "Error when sending online signal for "};
  co_await send_signal(*services_.backend, state_.infra_id, texts, model::encode_plain(body), services_.signals.get());
}

asio::awaitable<void> BackendSignals::try_send_offline_signal() {
  const requests::CpOffline body{state_.session_id};
  const SignalTexts texts{"/cp_offline/", "Successfully sent offline signal for ",
                          "Error when sending offline signal for "};
  co_await send_signal(*services_.backend, state_.infra_id, texts, model::encode_plain(body), services_.signals.get());
}

asio::awaitable<void> BackendSignals::try_send_meterpubkey(requests::CpSetMeterPubKey payload) {
  const SignalTexts texts{"/set_meterpubkey/", "Successfully sent meter pub key for ",
                          "Error when sending meter pub key for "};
  co_await send_signal(*services_.backend, state_.infra_id, texts, model::encode_nested(payload));
}

}  // namespace ocpp_cs
