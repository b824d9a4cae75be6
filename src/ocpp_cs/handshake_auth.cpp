#include "ocpp_cs/handshake_auth.hpp"

#include <boost/algorithm/hex.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/secret_digest.hpp"
#include "base/text_form.hpp"
#include "ocpp_cs/app.hpp"
#include "ocpp_cs/connections.hpp"
#include "ocpp_cs/database/passwords.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
using transport::HandshakeRequest;
using transport::PlainResponse;

namespace {

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// Charge points differ in what they send as the password: the text that the AuthorizationKey
// holds hex-encoded (as the white paper means), or that hex text itself.
std::optional<std::string> hex_decoded(std::string_view text) {
  if (text.empty()) return std::nullopt;
  try {
    return boost::algorithm::unhex(std::string(text));
  } catch (const boost::algorithm::hex_decode_error&) {
    return std::nullopt;
  }
}

PlainResponse unauthorized() {
  return PlainResponse{401,
                       "Unauthorized",
                       {{"Content-Type", "text/plain"}, {"WWW-Authenticate", "Basic realm=\"OCPP\", charset=\"UTF-8\""}},
                       "Authentication required."};
}

PlainResponse forbidden() {
  return PlainResponse{403, "Forbidden", {{"Content-Type", "text/plain"}}, "This connection may not serve that charge point."};
}

PlainResponse unavailable() {
  return PlainResponse{503, "Service Unavailable", {{"Content-Type", "text/plain"}},
                       "Credentials cannot be checked now. Try again later."};
}

}  // namespace

// ---- throttle ----------------------------------------------------------------------------------

FailureThrottle::FailureThrottle(std::size_t capacity, std::chrono::milliseconds first_delay,
                                 std::chrono::milliseconds max_delay)
    : capacity_(std::max<std::size_t>(capacity, 1)), first_delay_(first_delay), max_delay_(max_delay) {}

std::chrono::milliseconds FailureThrottle::failed(const std::string& address, Clock::time_point now) {
  auto it = index_.find(address);
  if (it == index_.end()) {
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().address);
      order_.pop_back();
    }
    order_.push_front(Entry{address, 0, now});
    it = index_.emplace(address, order_.begin()).first;
  } else {
    order_.splice(order_.begin(), order_, it->second);
  }
  Entry& e = *it->second;
  if (now - e.last > kForget) e.failures = 0;
  e.last = now;
  ++e.failures;
  if (e.failures <= kFreeFailures) return std::chrono::milliseconds(0);
  auto delay = first_delay_;
  for (int i = kFreeFailures + 1; i < e.failures && delay < max_delay_; ++i) delay *= 2;
  return std::min(delay, max_delay_);
}

void FailureThrottle::succeeded(const std::string& address) {
  auto it = index_.find(address);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

// ---- credentials ------------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> parse_basic_credentials(std::string_view header) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  if (header.size() < 6) return std::nullopt;
  std::string scheme(header.substr(0, 5));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "basic" || header[5] != ' ') return std::nullopt;
  std::string_view encoded = header.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  auto decoded = base64_decode(encoded);
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

HandshakeAuthenticator::HandshakeAuthenticator(SecuritySettings settings,
                                               std::shared_ptr<database::PasswordStore> passwords,
                                               asio::any_io_executor executor)
    : settings_(std::move(settings)), passwords_(std::move(passwords)), executor_(std::move(executor)),
      throttle_(10000, ms(settings_.AUTH_FAILURE_DELAY), ms(settings_.AUTH_FAILURE_DELAY_MAX)) {
  reload();
}

void HandshakeAuthenticator::reload() {
  if (settings_.checks_forwarded_certificates())
    forwarded_ = std::make_shared<const transport::ForwardedCertificateCheck>(settings_.TLS_CLIENT_CA_FILE);
}

std::string HandshakeAuthenticator::source_address(const HandshakeRequest& request) const {
  // Behind the proxy every connection comes from loopback: the proxy names the client.
  if (settings_.behind_tls_proxy() && is_loopback_host(request.peer_ip)) {
    if (auto real = request.header("X-Real-IP")) return *real;
    if (auto fwd = request.header("X-Forwarded-For")) return fwd->substr(0, fwd->find(','));
  }
  return request.peer_ip;
}

asio::awaitable<HandshakeAuthenticator::Verdict> HandshakeAuthenticator::check_password(
    const std::string& ocpp_id, const HandshakeRequest& request) {
  const auto header = request.header("Authorization");
  if (!header) co_return Verdict{false, 401, "no credentials"};
  auto credentials = parse_basic_credentials(*header);
  if (!credentials) co_return Verdict{false, 401, "credentials not in the Basic form"};
  if (credentials->first != ocpp_id) co_return Verdict{false, 401, "user name is not the charge point id"};
  if (!passwords_) co_return Verdict{false, 401, "no password set"};
  auto digest = co_await passwords_->digest(ocpp_id);
  if (!digest) co_return Verdict{false, 401, "no password set"};
  if (co_await verify_secret_digest_async(*digest, credentials->second)) co_return Verdict{true, 0, {}};
  if (auto plain = hex_decoded(credentials->second))
    if (co_await verify_secret_digest_async(*digest, *plain)) co_return Verdict{true, 0, {}};
  co_return Verdict{false, 401, "wrong password"};
}

HandshakeAuthenticator::Verdict HandshakeAuthenticator::check_certificate(const std::string& ocpp_id,
                                                                          const HandshakeRequest& request) const {
  std::optional<std::string> cn;
  if (settings_.behind_tls_proxy()) {
    const auto forwarded = request.header(settings_.TLS_PROXY_CLIENT_CERT_HEADER);
    if (!forwarded || forwarded->empty()) return Verdict{false, 403, "no client certificate forwarded"};
    if (forwarded_) cn = forwarded_->verified_common_name(*forwarded);
    if (!cn) return Verdict{false, 403, "forwarded client certificate not trusted"};
  } else {
    cn = request.client_certificate_cn;
    if (!cn) return Verdict{false, 403, "no verified client certificate"};
  }
  if (*cn != ocpp_id) return Verdict{false, 403, "client certificate of " + quote_text(*cn)};
  return Verdict{true, 0, {}};
}

asio::awaitable<std::optional<PlainResponse>> HandshakeAuthenticator::check(HandshakeRequest request) {
  const int profile = settings_.SECURITY_PROFILE;
  if (profile == 0) co_return std::nullopt;
  const std::string ocpp_id = ocpp_id_from_path(request.target);
  const std::string source = source_address(request);
  Verdict verdict;
  if (profile >= 2 && settings_.behind_tls_proxy() && !is_loopback_host(request.peer_ip)) {
    // The port speaks plain ws for the proxy: a client that reaches it directly skipped TLS.
    verdict = Verdict{false, 403, "connection did not come through the TLS proxy"};
  } else if (profile == 3) {
    verdict = check_certificate(ocpp_id, request);
  } else {
    try {
      verdict = co_await check_password(ocpp_id, request);
    } catch (const std::exception& e) {
      LOG_ERROR(main_log(), "Charge point %s: credentials cannot be checked: %s", quote_text(ocpp_id), e.what());
      co_return unavailable();
    }
  }
  if (verdict.ok) {
    throttle_.succeeded(source);
    co_return std::nullopt;
  }
  LOG_WARNING(main_log(), "Charge point %s refused: %s (Client IP=%s)", quote_text(ocpp_id), verdict.why, source);
  metrics::count_handshake(verdict.status == 401 ? metrics::Handshake::unauthenticated : metrics::Handshake::forbidden);
  if (const auto hold = throttle_.failed(source); hold.count() > 0) {
    asio::steady_timer wait(executor_, hold);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return verdict.status == 401 ? unauthorized() : forbidden();
}

namespace {
asio::awaitable<std::optional<PlainResponse>> check_held(std::shared_ptr<HandshakeAuthenticator> a,
                                                         HandshakeRequest request) {
  co_return co_await a->check(std::move(request));
}
}  // namespace

transport::WsServer::Authenticate authentication_step(std::shared_ptr<HandshakeAuthenticator> authenticator) {
  return [authenticator](const HandshakeRequest& request) { return check_held(authenticator, request); };
}

}  // namespace ocpp_cs
