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

#include "net/tls.hpp"
#include "net/ws_server.hpp"
#include "ocpp_cs/settings.hpp"

namespace ocpp_cs {

namespace database {
class PasswordStore;
}

// Counts refusals per source address in a table of fixed size (the addresses seen longest ago
// make room), so that a flood from many addresses cannot grow it.
class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  FailureThrottle(std::size_t capacity, std::chrono::milliseconds first_delay, std::chrono::milliseconds max_delay);

  // Counts a refusal; answers how long to hold the answer to it.
  std::chrono::milliseconds failed(const std::string& address, Clock::time_point now = Clock::now());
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
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// "Basic <base64 of user:password>" as user and password; empty when the header is not that.
std::optional<std::pair<std::string, std::string>> parse_basic_credentials(std::string_view header);

class HandshakeAuthenticator {
 public:
  HandshakeAuthenticator(SecuritySettings settings, std::shared_ptr<database::PasswordStore> passwords,
                         boost::asio::any_io_executor executor);

  // Nothing when the request may go on to the upgrade.
  boost::asio::awaitable<std::optional<transport::PlainResponse>> check(transport::HandshakeRequest request);

  // Reads the client CA of forwarded certificates again (SIGHUP); keeps the old one and throws
  // when the file cannot be used.
  void reload();

 private:
  struct Verdict {
    bool ok = false;
    int status = 401;
    std::string why;  // for the log, never a secret
  };
  boost::asio::awaitable<Verdict> check_password(const std::string& ocpp_id, const transport::HandshakeRequest& request);
  Verdict check_certificate(const std::string& ocpp_id, const transport::HandshakeRequest& request) const;
  std::string source_address(const transport::HandshakeRequest& request) const;

  SecuritySettings settings_;
  std::shared_ptr<database::PasswordStore> passwords_;
  boost::asio::any_io_executor executor_;
  FailureThrottle throttle_;
  std::shared_ptr<const transport::ForwardedCertificateCheck> forwarded_;
};

// The WebSocket server's authentication step over a shared authenticator.
transport::WsServer::Authenticate authentication_step(std::shared_ptr<HandshakeAuthenticator> authenticator);

}  // namespace ocpp_cs
