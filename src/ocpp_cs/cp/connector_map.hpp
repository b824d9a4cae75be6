#pragma once
// Per-connector state in the order the entries were made. A charge point has a handful of
// connectors, so a flat vector beats any tree or hash here.
#include <optional>
#include <utility>
#include <vector>

namespace ocpp_cs {

template <class V>
class ConnectorMap {
 public:
  using value_type = std::pair<int, V>;
  ConnectorMap() = default;
  ConnectorMap(std::initializer_list<value_type> init) : items_(init) {}

  V* find(int c) {
    for (auto& [k, v] : items_)
      if (k == c) return &v;
    return nullptr;
  }
  const V* find(int c) const {
    for (const auto& [k, v] : items_)
      if (k == c) return &v;
    return nullptr;
  }
  bool contains(int c) const { return find(c) != nullptr; }
  V& operator[](int c) {
    if (V* v = find(c)) return *v;
    items_.emplace_back(c, V{});
    return items_.back().second;
  }
  void set(int c, V v) {
    if (V* cur = find(c)) *cur = std::move(v);
    else items_.emplace_back(c, std::move(v));
  }
  bool erase(int c) {
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == c) {
        items_.erase(it);
        return true;
      }
    return false;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<value_type> items_;
};

}  // namespace ocpp_cs
