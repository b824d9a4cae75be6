#pragma once
// The registry of the charge points a node holds.
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ocpp_cs {

class ChargePoint;

// Infrastructure id -> session, in the order of registration. Lookups and removals are O(1):
// the registry holds tens of thousands of sessions.
class ChargePointRegistry {
 public:
  std::shared_ptr<ChargePoint> find(const std::string& infra_id) const;
  bool contains(const std::string& infra_id) const { return index_.count(infra_id) != 0; }
  // Replaces a registered session in place; a new id goes to the end.
  void set(const std::string& infra_id, std::shared_ptr<ChargePoint> cp);
  bool erase(const std::string& infra_id);
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  void clear();

  // Ids and sessions in registration order; a snapshot, safe to use across suspensions.
  std::vector<std::string> ids() const;
  std::vector<std::shared_ptr<ChargePoint>> sessions() const;

 private:
  struct Entry {
    std::shared_ptr<ChargePoint> cp;
    std::list<std::string>::iterator pos;
  };
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> index_;
};

}  // namespace ocpp_cs
