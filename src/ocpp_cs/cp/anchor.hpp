#pragma once
// What keeps a charge point alive. A task a handler leaves running may outlive the connection's
// handling: it holds the charge point (and with it the handler and the state it works on) until
// it ends.
#include <memory>

namespace ocpp_cs {

class Anchor : public std::enable_shared_from_this<Anchor> {
 public:
  virtual ~Anchor() = default;
  std::shared_ptr<void> hold() { return shared_from_this(); }
  std::weak_ptr<void> watch() { return weak_from_this(); }
};

}  // namespace ocpp_cs
