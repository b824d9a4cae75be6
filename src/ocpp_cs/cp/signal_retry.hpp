#pragma once
// Status and presence signals the backend did not take, kept to be sent again: a backend outage
// must not leave it showing a connector occupied or a charge point online for good. Only the
// latest signal of a connector (status) or of a charge point (presence) is kept; a newer one
// replaces it, delivered or not.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace ocpp_cs {

class BackendClient;

class SignalRetry {
 public:
  // At most `capacity` signals of each kind are kept; beyond it the oldest is dropped.
  explicit SignalRetry(std::shared_ptr<BackendClient> backend, std::size_t capacity = 100'000);

  // After each attempt to send a signal: a delivered one (HTTP 200) clears what was pending under
  // its key, a refused one takes its place.
  void status_sent(const std::string& infra_id, int connector_id, std::string url, std::string body, bool delivered);
  void presence_sent(const std::string& infra_id, std::string url, std::string body, bool delivered);

  // Sends each pending signal once more; those answered 200 leave.
  boost::asio::awaitable<void> retry();

  std::size_t pending() const { return statuses_.size() + presence_.size(); }

 private:
  struct Pending {
    std::string infra_id, url, body;
    std::uint64_t serial = 0;  // tells a retry whether the entry was replaced meanwhile
  };
  template <class Key>
  void keep(std::map<Key, Pending>& kept, Key key, Pending p, bool delivered);
  template <class Key>
  boost::asio::awaitable<void> resend(std::map<Key, Pending>& kept);

  std::shared_ptr<BackendClient> backend_;
  std::size_t capacity_;
  std::uint64_t serials_ = 0;
  std::map<std::pair<std::string, int>, Pending> statuses_;
  std::map<std::string, Pending> presence_;
};

}  // namespace ocpp_cs
