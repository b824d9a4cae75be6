/*
 * Builds the bucket list once, on first use, and hands every caller a reference to that same list.
 */
#include "base/metrics.hpp"

namespace ocpp_cs::metrics {

const prometheus::Histogram::BucketBoundaries& duration_buckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                         0.25,  0.5,    1,     2.5,  5,     10,   30};
  return b;
}

}  // namespace ocpp_cs::metrics
