#pragma once
// Who may open a charge point's connection, as the security profile asks: HTTP Basic credentials
// checked against the stored password (profiles 1 and 2), a client certificate whose common name
// is the charge point's id (profile 3). Refusals are answered before the upgrade, and repeated
// failures from one address are answered more and more slowly.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/overload.hpp"
#include "net/tls.hpp"
#include "net/ws_server.hpp"
#include "base/secret_digest.hpp"
#include "ocpp_cs/settings.hpp"

namespace ocpp_cs {

namespace database {
class PasswordStore;
}
class ServiceMetrics;

// Counts refusals per source address in a table of fixed size (the addresses seen longest ago
// make room), so that a flood from many addresses cannot grow it.
class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  FailureThrottle(std::size_t capacity, std::chrono::milliseconds first_delay, std::chrono::milliseconds max_delay);

  // Counts a refusal; answers the hold that this many failures earn (a failure beyond the free
  // ones makes the address's next attempt wait that long, see `hold`).
  std::chrono::milliseconds failed(const std::string& address, Clock::time_point now = Clock::now());
  // How long the address's next attempt waits before its credentials are even looked at.
  std::chrono::milliseconds hold(const std::string& address, Clock::time_point now = Clock::now()) const;
  void succeeded(const std::string& address);
  std::size_t size() const { return index_.size(); }

  // Refusals answered at once before the slowing starts; a quiet address is forgotten after `kForget`.
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::minutes kForget{15};

 private:
  struct Entry {
    std::string address;
    int failures = 0;
    Clock::time_point last;
  };
  std::size_t capacity_;
  std::chrono::milliseconds first_delay_, max_delay_;
  std::chrono::milliseconds delay_after(int failures) const;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Charge points that logged in lately, by id: the SHA-256 of the password that passed and the
// stored digest it passed. A reconnect storm of known charge points then costs a hash each, not a
// key derivation; a changed digest no longer matches. Of fixed size, the oldest make room.
class RecentLogins {
 public:
  explicit RecentLogins(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  // The digest that the password of this SHA-256 passed for the id, if remembered.
  std::optional<std::string> digest_passed(const std::string& ocpp_id, const std::string& password_sha) const;
  void remember(const std::string& ocpp_id, std::string password_sha, std::string digest);
  void forget(const std::string& ocpp_id);
  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string ocpp_id, password_sha, digest;
  };
  std::size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Password checks in progress, per source address and in all. Each one holds a digest thread for
// milliseconds, so a flood of attempts would queue work without bound ahead of genuine logins;
// beyond these bounds an attempt is refused before any is done.
class DigestSlots {
 public:
  DigestSlots(std::size_t per_address, std::size_t total) : per_address_(per_address), total_(total) {}
  bool take(const std::string& address);
  void give_back(const std::string& address);
  std::size_t in_use() const { return in_use_; }

 private:
  std::size_t per_address_, total_, in_use_ = 0;
  std::unordered_map<std::string, std::size_t> by_address_;
};

// The client's address: the socket's peer, or behind the TLS proxy on this machine, the address
// that proxy names in `trusted_header` (for X-Forwarded-For its rightmost entry, the one it added).
std::string client_address(const net::HandshakeRequest& request, const SecuritySettings& settings);

// "Basic <base64 of user:password>" as user and password; empty when the header is not that.
std::optional<std::pair<std::string, std::string>> parse_basic_credentials(std::string_view header);

class HandshakeAuthenticator {
 public:
  // Counts its refusals into `metrics`.
  HandshakeAuthenticator(SecuritySettings settings, std::shared_ptr<database::PasswordStore> passwords,
                         std::shared_ptr<DigestWorkers> digests, boost::asio::any_io_executor executor,
                         std::shared_ptr<ServiceMetrics> metrics);

  // Nothing when the request may go on to the upgrade.
  boost::asio::awaitable<std::optional<net::PlainResponse>> check(net::HandshakeRequest request);

  // Reads the client CA of forwarded certificates again (SIGHUP); keeps the old one and throws
  // when the file cannot be used.
  void reload();

  // Password checks allowed at once from one address and in all.
  static constexpr std::size_t kChecksPerAddress = 4;
  static constexpr std::size_t kChecksInAll = 32;

 private:
  struct Verdict {
    bool ok = false;
    int status = 401;
    std::string why;  // for the log, never a secret
  };
  boost::asio::awaitable<Verdict> check_password(const std::string& ocpp_id, const std::string& source,
                                                 const net::HandshakeRequest& request);
  Verdict check_certificate(const std::string& ocpp_id, const net::HandshakeRequest& request) const;
  std::string source_address(const net::HandshakeRequest& request) const;
  // Waits the hold the address's failures earned before its attempt is looked at; false, without
  // waiting, when the hold would outlast the handshake's time limit.
  boost::asio::awaitable<bool> wait_hold(const std::string& source, std::chrono::steady_clock::time_point deadline);

  SecuritySettings settings_;
  std::shared_ptr<database::PasswordStore> passwords_;
  std::shared_ptr<DigestWorkers> digests_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ServiceMetrics> metrics_;
  FailureThrottle throttle_;
  RecentLogins recent_{20000};
  DigestSlots slots_{kChecksPerAddress, kChecksInAll};
  net::RateLimitedLog busy_refusals_;
  std::shared_ptr<const net::ForwardedCertificateCheck> forwarded_;
};

// The WebSocket server's authentication step over a shared authenticator.
net::WsServer::Authenticate authentication_step(std::shared_ptr<HandshakeAuthenticator> authenticator);

}  // namespace ocpp_cs
