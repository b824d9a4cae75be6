/*
 * Each reported send outcome goes through one step that clears, replaces or evicts an entry in the
 * presence or the status map, and a retry posts copies of both maps' entries one at a time. The
 * two paths meet at the serial, drawn from one counter for both maps: it gives an entry's age for
 * eviction and shows a retry whether its copy is still current.
 */
#include "ocpp_cs/cp/signal_retry.hpp"

#include <algorithm>
#include <vector>

#include "base/logging.hpp"
#include "ocpp_cs/cp/services.hpp"
#include "ocpp_cs/loggers.hpp"

namespace ocpp_cs {

// A capacity of 0 becomes 1, as otherwise each refused signal would be evicted right after being
// stored.
SignalRetry::SignalRetry(std::shared_ptr<BackendClient> backend, std::size_t capacity)
    : backend_(std::move(backend)), capacity_(std::max<std::size_t>(capacity, 1)) {}

template <class Key>
void SignalRetry::keep(std::map<Key, Pending>& kept, Key key, Pending p, bool delivered) {
  if (delivered) {
    kept.erase(key);
    return;
  }
  p.serial = ++serials_;
  kept.insert_or_assign(std::move(key), std::move(p));
  if (kept.size() <= capacity_) return;
  // The map is ordered by key, so age comes from the lowest serial; the entry just stored has the
  // highest and stays.
  const auto oldest = std::min_element(kept.begin(), kept.end(),
                                       [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
  LOG_WARNING(cp_log(), "Dropping an undelivered backend signal for %s: %d are waiting", oldest->second.infra_id,
              kept.size());
  kept.erase(oldest);
}

void SignalRetry::status_sent(const std::string& infra_id, int connector_id, std::string url, std::string body,
                              bool delivered) {
  keep(statuses_, std::pair{infra_id, connector_id}, Pending{infra_id, std::move(url), std::move(body)}, delivered);
}

void SignalRetry::presence_sent(const std::string& infra_id, std::string url, std::string body, bool delivered) {
  keep(presence_, infra_id, Pending{infra_id, std::move(url), std::move(body)}, delivered);
}

template <class Key>
boost::asio::awaitable<void> SignalRetry::resend(std::map<Key, Pending>& kept) {
  // A snapshot: signals may come and go while the requests are on their way.
  std::vector<std::pair<Key, Pending>> due(kept.begin(), kept.end());
  for (auto& [key, p] : due) {
    RequestOptions options;
    options.infra_id = p.infra_id;
    const auto response = co_await backend_->request(model::backend::RequestMethod::post, p.url, p.body, options);
    if (response.status != 200) continue;
    // If serial 5 was posted and the key now holds serial 9, the answer was for the older body, so
    // the newer signal stays pending.
    if (auto it = kept.find(key); it != kept.end() && it->second.serial == p.serial) kept.erase(it);
    LOG_INFO(cp_log(), "%s", "Delivered a backend signal again for " + p.infra_id);
  }
}

boost::asio::awaitable<void> SignalRetry::retry() {
  co_await resend(presence_);
  co_await resend(statuses_);
}

}  // namespace ocpp_cs
