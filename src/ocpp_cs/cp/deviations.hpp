#pragma once
// What a tolerant session forgave a charge point: counted per action, field and kind for the
// session's life, each first seen once in the log, and counted into the service's metrics.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "ocpp/session.hpp"
#include "ocpp_cs/cp/services.hpp"

namespace ocpp_cs {

class DeviationCounts final : public ocpp::DeviationSink {
 public:
  // (action, field, kind) -> how often.
  using Counts = std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t>;

  DeviationCounts(const SessionServices& services, const std::string& ocpp_id)
      : services_(services), ocpp_id_(ocpp_id) {}

  void tolerated(std::string_view action, std::span<const ocpp::Deviation> deviations) override;
  const Counts& counts() const { return counts_; }

 private:
  const SessionServices& services_;
  const std::string& ocpp_id_;
  Counts counts_;
};

}  // namespace ocpp_cs
