/*
 * Decides whether a charge point's WebSocket handshake may go on, and turns a refusal into a plain
 * HTTP response. The server calls the function made by authentication_step, which runs check();
 * the security profile then selects no check, a password check or a client certificate check.
 * Passwords pass through a hold per client address, a limited number of slots and the digest
 * workers, and a login that passed is remembered to spare the next derivation. The throttle is
 * shared by password and certificate checks: success clears an address, a 401 or 403 adds a
 * failure, and a busy answer changes nothing.
 */
#include "ocpp_cs/handshake_auth.hpp"

#include <boost/algorithm/hex.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/logging.hpp"
#include "net/coro.hpp"
#include "ocpp_cs/service_metrics.hpp"
#include "base/secret_digest.hpp"
#include "base/text_form.hpp"
#include "net/addresses.hpp"
#include "ocpp_cs/connections.hpp"
#include "ocpp_cs/database/passwords.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

namespace asio = boost::asio;
using net::HandshakeRequest;
using net::PlainResponse;

namespace {

// Fractions of a millisecond are cut off: 1.5 gives 1500 ms, 0.0004 gives 0.
std::chrono::milliseconds ms(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// Charge points differ in what they send as the password: the text that the AuthorizationKey
// holds hex-encoded (as the white paper means), or that hex text itself.
std::optional<std::string> hex_decoded(std::string_view text) {
  // An empty text would decode to itself, and the same password would be verified twice.
  if (text.empty()) return std::nullopt;
  try {
    // An odd number of digits or a character outside the hex set throws, which only means that the
    // password has no second form. For example, 4142 decodes to AB.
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

PlainResponse busy() {
  return PlainResponse{503, "Service Unavailable", {{"Content-Type", "text/plain"}, {"Retry-After", "1"}},
                       "Too many logins are being checked now. Try again later."};
}

// Holds a password check's place until the check ends, however it ends.
class SlotHeld {
 public:
  // Takes no place itself: build it only after take() has succeeded for the same address, since
  // the destructor gives one back regardless.
  SlotHeld(DigestSlots& slots, std::string address) : slots_(slots), address_(std::move(address)) {}
  // A copy would give the same place back twice.
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;
  ~SlotHeld() { slots_.give_back(address_); }

 private:
  DigestSlots& slots_;
  std::string address_;
};

// Marks verdicts reached without judging the credentials. check() tells them by this status and
// keeps them out of the failure throttle.
constexpr int kBusyStatus = 503;

}  // namespace

// ---- throttle ----------------------------------------------------------------------------------

FailureThrottle::FailureThrottle(std::size_t capacity, std::chrono::milliseconds first_delay,
                                 std::chrono::milliseconds max_delay)
    : capacity_(std::max<std::size_t>(capacity, 1)), first_delay_(first_delay), max_delay_(max_delay) {}

// The first kFreeFailures failures cost nothing, then the delay doubles up to the limit. With a
// first delay of 1 s and a limit of 5 s, the next failures give 1, 2, 4 and 5 s. The loop stops
// once the limit is reached, so a long run of failures cannot overflow the duration.
std::chrono::milliseconds FailureThrottle::delay_after(int failures) const {
  if (failures <= kFreeFailures) return std::chrono::milliseconds(0);
  auto delay = first_delay_;
  for (int i = kFreeFailures + 1; i < failures && delay < max_delay_; ++i) delay *= 2;
  return std::min(delay, max_delay_);
}

// The wait due before the next attempt, equal to the delay that one more failure would earn.
// Nothing is recorded here, and an entry older than kForget counts as absent although it stays in
// the list.
std::chrono::milliseconds FailureThrottle::hold(const std::string& address, Clock::time_point now) const {
  auto it = index_.find(address);
  if (it == index_.end() || now - it->second->last > kForget) return std::chrono::milliseconds(0);
  return delay_after(it->second->failures + 1);
}

// order_ runs from the latest failure to the oldest, and index_ points into it. Both must change
// together, or an iterator in the index would dangle.
std::chrono::milliseconds FailureThrottle::failed(const std::string& address, Clock::time_point now) {
  auto it = index_.find(address);
  if (it == index_.end()) {
    if (index_.size() >= capacity_) {
      // The index entry goes first because its key is read from the list entry that pop_back
      // destroys.
      index_.erase(order_.back().address);
      order_.pop_back();
    }
    order_.push_front(Entry{address, 0, now});
    it = index_.emplace(address, order_.begin()).first;
  } else {
    // Splicing moves the node without invalidating iterators, so the index needs no update.
    order_.splice(order_.begin(), order_, it->second);
  }
  Entry& e = *it->second;
  // Compared with the previous failure, so this must come before last is overwritten. After a long
  // quiet time the count starts again at 1.
  if (now - e.last > kForget) e.failures = 0;
  e.last = now;
  ++e.failures;
  return delay_after(e.failures);
}

void FailureThrottle::succeeded(const std::string& address) {
  auto it = index_.find(address);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

// ---- recent logins ----------------------------------------------------------------------------

std::optional<std::string> RecentLogins::digest_passed(const std::string& ocpp_id,
                                                       const std::string& password_sha) const {
  auto it = index_.find(ocpp_id);
  if (it == index_.end() || !equal_digests(it->second->password_sha, password_sha)) return std::nullopt;
  // Gives the digest that the password once passed, not a plain yes: the caller must still find it
  // among the digests stored now.
  return it->second->digest;
}

void RecentLogins::remember(const std::string& ocpp_id, std::string password_sha, std::string digest) {
  // Removing the old entry first keeps each id in the list once, moves a repeated login to the
  // front and avoids evicting another id for it.
  forget(ocpp_id);
  if (index_.size() >= capacity_) {
    index_.erase(order_.back().ocpp_id);
    order_.pop_back();
  }
  order_.push_front(Entry{ocpp_id, std::move(password_sha), std::move(digest)});
  index_.emplace(ocpp_id, order_.begin());
}

void RecentLogins::forget(const std::string& ocpp_id) {
  auto it = index_.find(ocpp_id);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

// ---- password checks in progress --------------------------------------------------------------

bool DigestSlots::take(const std::string& address) {
  // Tested before the map is touched, so a refusal for lack of any place leaves no entry behind.
  if (in_use_ >= total_) return false;
  // A new address starts at 0. With 4 places in all and 2 per address, a third check from one
  // address is refused even though two places are free.
  auto& mine = by_address_[address];
  if (mine >= per_address_) return false;
  ++mine;
  ++in_use_;
  return true;
}

void DigestSlots::give_back(const std::string& address) {
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  --in_use_;
  // Dropping the entry at zero keeps the map to addresses with a check in progress.
  if (--it->second == 0) by_address_.erase(it);
}

// ---- credentials ------------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> parse_basic_credentials(std::string_view header) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  // Five letters and one space are the least that the tests below read, including header[5].
  if (header.size() < 6) return std::nullopt;
  std::string scheme(header.substr(0, 5));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "basic" || header[5] != ' ') return std::nullopt;
  std::string_view encoded = header.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  auto decoded = base64_decode(encoded);
  if (!decoded) return std::nullopt;
  // Split at the first colon, because a Basic user name cannot contain one while a password can:
  // CP1:a:b gives CP1 and a:b.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// The throttle's initialiser reads the member settings_, as the parameter has been moved from by
// then. Members are initialised in the order of their declaration, so settings_ has to be declared
// before throttle_.
HandshakeAuthenticator::HandshakeAuthenticator(SecuritySettings settings,
                                               std::shared_ptr<database::PasswordStore> passwords,
                                               std::shared_ptr<DigestWorkers> digests, asio::any_io_executor executor,
                                               std::shared_ptr<ServiceMetrics> metrics)
    : settings_(std::move(settings)),
      passwords_(std::move(passwords)),
      digests_(std::move(digests)),
      executor_(std::move(executor)),
      metrics_(std::move(metrics)),
      throttle_(10000, ms(settings_.AUTH_FAILURE_DELAY), ms(settings_.AUTH_FAILURE_DELAY_MAX)) {
  reload();
}

// Builds a complete new check before replacing the pointer, so if reading the CA file throws, the
// former check stays in use.
void HandshakeAuthenticator::reload() {
  if (settings_.checks_forwarded_certificates())
    forwarded_ = std::make_shared<const net::ForwardedCertificateCheck>(settings_.TLS_CLIENT_CA_FILE);
}

std::string client_address(const HandshakeRequest& request, const SecuritySettings& settings) {
  // Only the proxy on this machine may name another address; anyone else speaks for itself.
  if (!settings.behind_tls_proxy() || !net::is_loopback_host(request.peer_ip)) return request.peer_ip;
  // The last such header: a proxy that adds its own line leaves the client's lines above it.
  const std::string* named = nullptr;
  for (const auto& [name, value] : request.headers)
    if (net::iequals(name, settings.TRUSTED_PROXY_HEADER)) named = &value;
  if (!named) return request.peer_ip;
  std::string_view v = *named;
  // Proxies append to this header, so the part after the last comma comes from the nearest one and
  // what precedes it may be the client's own claim: "a, b" gives b.
  if (net::iequals(settings.TRUSTED_PROXY_HEADER, "X-Forwarded-For"))
    if (const auto comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return request.peer_ip;
  // The result becomes a key in the throttle and the slots and is written to the log, so its
  // length is bounded. An IPv6 address in text form fits.
  return std::string(v.substr(0, 64));
}

// True once the hold is over, false when it would not end before the deadline. The hold is read
// once, so failures added during the wait do not lengthen it.
asio::awaitable<bool> HandshakeAuthenticator::wait_hold(const std::string& source,
                                                       std::chrono::steady_clock::time_point deadline) {
  const auto hold = throttle_.hold(source);
  if (hold.count() == 0) co_return true;
  // Refused at once instead of keeping the connection open for nothing: a hold of 4 s with 3 s
  // left gives false.
  if (deadline - std::chrono::steady_clock::now() <= hold) co_return false;
  asio::steady_timer wait(executor_, hold);
  // With as_tuple a cancelled wait comes back as an error code instead of an exception, and the
  // coroutine simply goes on.
  co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

std::string HandshakeAuthenticator::source_address(const HandshakeRequest& request) const {
  return client_address(request, settings_);
}

// Goes from cheap tests to costly ones and only returns a verdict; check() does the counting and
// logging. The references point into the frame of check(), which awaits this coroutine and so
// outlives it. Exceptions from the lookup or the digest workers also end up there.
asio::awaitable<HandshakeAuthenticator::Verdict> HandshakeAuthenticator::check_password(
    const std::string& ocpp_id, const std::string& source, const HandshakeRequest& request) {
  const auto header = request.header("Authorization");
  if (!header) co_return Verdict{false, 401, "no credentials"};
  auto credentials = parse_basic_credentials(*header);
  if (!credentials) co_return Verdict{false, 401, "credentials not in the Basic form"};
  if (credentials->first != ocpp_id) co_return Verdict{false, 401, "user name is not the charge point id"};
  if (!passwords_) co_return Verdict{false, 401, "no password set"};
  const std::string& password = credentials->second;
  // Lets RecentLogins recognise the password without keeping its text. The stored digests are not
  // compared with this value.
  const std::string password_sha = sha256(password);

  // A charge point that logged in lately with this password is known without a key derivation,
  // and without waiting for its address's failures.
  const auto remembered = recent_.digest_passed(ocpp_id, password_sha);
  // Stays empty for a remembered login. Otherwise it lives until the coroutine ends, so the place
  // covers the lookup and all verifications on each way out.
  std::optional<SlotHeld> slot;
  if (!remembered) {
    // The slowing comes before any work: a flood of guesses is held here, not in the digest queue.
    const bool waited = co_await wait_hold(source, request.deadline);
    if (!waited) co_return Verdict{false, kBusyStatus, "handshake time limit reached"};
    if (!slots_.take(source)) co_return Verdict{false, kBusyStatus, "too many password checks in progress"};
    slot.emplace(slots_, source);
  }

  // Asked even for a remembered login, so that a password removed or replaced in the store takes
  // effect at the next handshake.
  auto looking_up = passwords_->digests(ocpp_id);
  const auto stored = co_await std::move(looking_up);
  if (!stored) co_return Verdict{false, 401, "no password set"};
  // The current password, a new one offered to the charge point, the old one it may still use.
  std::vector<std::string> valid{stored->current};
  if (stored->pending) valid.push_back(*stored->pending);
  if (stored->previous) valid.push_back(*stored->previous);

  std::optional<std::string> passed;
  if (remembered) {
    for (const auto& d : valid)
      if (equal_digests(d, *remembered)) passed = d;
    if (!passed) {
      // The password changed since: this attempt is checked as a new one would be.
      recent_.forget(ocpp_id);
      // With the entry forgotten, the second pass finds nothing remembered, goes through the hold
      // and the slot, and cannot come back to this branch.
      co_return co_await check_password(ocpp_id, source, request);
    }
  } else {
    const auto plain = hex_decoded(password);
    for (const auto& d : valid) {
      // Looked at between digests because one login may need many derivations: three stored
      // digests in two forms make six. Running out of time ends as busy and not as a wrong
      // password.
      if (std::chrono::steady_clock::now() >= request.deadline)
        co_return Verdict{false, kBusyStatus, "handshake time limit reached"};
      // The password as sent is tried first; the decoded form costs a second derivation only when
      // the first fails.
      if (co_await digests_->verify(d, password) || (plain && co_await digests_->verify(d, *plain))) {
        passed = d;
        break;
      }
    }
  }
  if (!passed) co_return Verdict{false, 401, "wrong password"};
  // Keeps the digest that matched, which may be the previous one. Once that is gone from the
  // store, the next login falls back to a full check.
  recent_.remember(ocpp_id, password_sha, *passed);
  // Logging in with the new password of a rotation, or the current one while the old is still
  // kept, ends the old one.
  const bool ends_old = (stored->pending && *passed == *stored->pending) || (*passed == stored->current && stored->previous);
  // A login with the previous password changes nothing, nor does one with the current password
  // while a new one is merely pending, as the charge point may not have taken it over yet.
  if (ends_old) {
    try {
      auto using_it = passwords_->used(ocpp_id, *passed);
      co_await std::move(using_it);
      LOG_INFO(main_log(), "Charge point %s logged in with its new password; the old one no longer admits it",
               quote_text(ocpp_id));
    } catch (const std::exception& e) {
      // Admitted all the same: the old password goes at its next login.
      LOG_WARNING(main_log(), "Charge point %s: the old password could not be ended now: %s", quote_text(ocpp_id),
                  e.what());
    }
  }
  co_return Verdict{true, 0, {}};
}

// Takes the common name either from the header the proxy forwards, verified here against the CA
// file, or from the certificate checked during the TLS handshake. It must equal the charge point
// id exactly, including case.
HandshakeAuthenticator::Verdict HandshakeAuthenticator::check_certificate(const std::string& ocpp_id,
                                                                          const HandshakeRequest& request) const {
  std::optional<std::string> cn;
  if (settings_.behind_tls_proxy()) {
    const auto forwarded = request.header(settings_.TLS_PROXY_CLIENT_CERT_HEADER);
    if (!forwarded || forwarded->empty()) return Verdict{false, 403, "no client certificate forwarded"};
    // Without a loaded check the name stays absent and the connection is refused.
    if (forwarded_) cn = forwarded_->verified_common_name(*forwarded);
    if (!cn) return Verdict{false, 403, "forwarded client certificate not trusted or without a single common name"};
  } else {
    cn = request.client_certificate_cn;
    if (!cn) return Verdict{false, 403, "no verified client certificate with a single common name"};
  }
  if (*cn != ocpp_id) return Verdict{false, 403, "client certificate of " + quote_text(*cn)};
  return Verdict{true, 0, {}};
}

// An empty result admits the connection; a response refuses it. The request is taken by value
// because the coroutine uses it, and passes references to it, across suspensions.
asio::awaitable<std::optional<PlainResponse>> HandshakeAuthenticator::check(HandshakeRequest request) {
  const int profile = settings_.SECURITY_PROFILE;
  // Leaves before the throttle and the counters, so this profile records nothing.
  if (profile == 0) co_return std::nullopt;
  const std::string ocpp_id = ocpp_id_from_path(request.target);
  const std::string source = source_address(request);
  Verdict verdict;
  if (profile >= 2 && settings_.behind_tls_proxy() && !net::is_loopback_host(request.peer_ip)) {
    // The port speaks plain ws for the proxy: a client that reaches it directly skipped TLS.
    verdict = Verdict{false, 403, "connection did not come through the TLS proxy"};
  } else if (profile == 3) {
    // Not a conditional expression: GCC 12 ends the life of a co_await result inside one early.
    const bool waited = co_await wait_hold(source, request.deadline);
    if (waited) verdict = check_certificate(ocpp_id, request);
    else verdict = Verdict{false, kBusyStatus, "handshake time limit reached"};
  } else {
    try {
      verdict = co_await check_password(ocpp_id, source, request);
    } catch (const std::exception& e) {
      LOG_ERROR(main_log(), "Charge point %s: credentials cannot be checked: %s", quote_text(ocpp_id), e.what());
      // Skips the throttle: a check that broke down says nothing about the password, so the
      // address is not charged for it.
      co_return unavailable();
    }
  }
  if (verdict.ok) {
    throttle_.succeeded(source);
    co_return std::nullopt;
  }
  if (verdict.status == kBusyStatus) {
    // Not a failure of the address: nothing was checked.
    if (std::size_t held; busy_refusals_.due(held))
      LOG_WARNING(main_log(), "Charge point %s refused for now: %s (Client IP=%s; %d more since the last report)",
                  quote_text(ocpp_id), verdict.why, source, held);
    metrics_->count_handshake(Handshake::login_busy);
    co_return busy();
  }
  LOG_WARNING(main_log(), "Charge point %s refused: %s (Client IP=%s)", quote_text(ocpp_id), verdict.why, source);
  // Only credentials refused with 401 count as unauthenticated. Certificate and proxy refusals
  // carry 403, which sending a password would not change.
  metrics_->count_handshake(verdict.status == 401 ? Handshake::unauthenticated : Handshake::forbidden);
  (void)throttle_.failed(source);
  co_return verdict.status == 401 ? unauthorized() : forbidden();
}

namespace {
// The shared pointer is a parameter so that it lives in the coroutine's frame and keeps the
// authenticator alive until the check ends, even if the function that started it is destroyed
// meanwhile.
asio::awaitable<std::optional<PlainResponse>> check_held(std::shared_ptr<HandshakeAuthenticator> a,
                                                         HandshakeRequest request) {
  co_return co_await a->check(std::move(request));
}
}  // namespace

net::WsServer::Authenticate authentication_step(std::shared_ptr<HandshakeAuthenticator> authenticator) {
  // Not a coroutine itself: the call copies the request into check_held's parameter before
  // anything suspends, so the server's reference need not outlive the call.
  return [authenticator](const HandshakeRequest& request) { return check_held(authenticator, request); };
}

}  // namespace ocpp_cs
