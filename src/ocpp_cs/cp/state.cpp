/*
 * Resolves a connector's service provider through its fallbacks, makes session ids and recognises
 * simulators by their id.
 */
#include "ocpp_cs/cp/state.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ocpp_cs/settings.hpp"

namespace ocpp_cs {

ServiceProvider ChargePointState::get_sp(std::optional<int> connector_id) const {
  if (connector_id)
    if (const auto* sp = service_provider.find(*connector_id)) return *sp;
  if (const auto* sp = service_provider.find(0)) return *sp;
  return ServiceProvider::internal;
}

std::string new_session_id() {
  // One generator per thread, since a shared one would need locking.
  thread_local boost::uuids::random_generator gen;
  const auto u = gen();
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  // High half first, zeros kept: byte 0x0a gives "0a".
  for (auto b : u) {
    s += hex[b >> 4];
    s += hex[b & 0xF];
  }
  return s;
}

bool is_simulator(const Settings& settings, std::string_view ocpp_id) {
  const auto& marker = settings.OCPP_CS.SIMULATOR_ID_MARKER;
  // An empty marker would be found in every id, so it matches none.
  return !marker.empty() && ocpp_id.find(marker) != std::string_view::npos;
}

}  // namespace ocpp_cs
