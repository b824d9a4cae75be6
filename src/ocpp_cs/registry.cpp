/*
 * Pairs a linked list of ids, which holds the order, with a hash index from id to session and list
 * position. Adding and removing must touch both, since sessions() looks up every listed id in the
 * index.
 */
#include "ocpp_cs/registry.hpp"

namespace ocpp_cs {

std::shared_ptr<ChargePoint> ChargePointRegistry::find(const std::string& infra_id) const {
  auto it = index_.find(infra_id);
  return it == index_.end() ? nullptr : it->second.cp;
}

void ChargePointRegistry::set(const std::string& infra_id, std::shared_ptr<ChargePoint> cp) {
  if (auto it = index_.find(infra_id); it != index_.end()) {
    it->second.cp = std::move(cp);
    return;
  }
  order_.push_back(infra_id);
  index_.emplace(infra_id, Entry{std::move(cp), std::prev(order_.end())});
}

bool ChargePointRegistry::erase(const std::string& infra_id) {
  auto it = index_.find(infra_id);
  if (it == index_.end()) return false;
  // The list node goes first, while the entry with its iterator still exists; std::list keeps the
  // iterators of other entries valid.
  order_.erase(it->second.pos);
  index_.erase(it);
  return true;
}

void ChargePointRegistry::clear() {
  index_.clear();
  order_.clear();
}

std::vector<std::string> ChargePointRegistry::ids() const { return {order_.begin(), order_.end()}; }

std::vector<std::shared_ptr<ChargePoint>> ChargePointRegistry::sessions() const {
  std::vector<std::shared_ptr<ChargePoint>> r;
  r.reserve(order_.size());
  for (const auto& id : order_) r.push_back(index_.at(id).cp);
  return r;
}

}  // namespace ocpp_cs
