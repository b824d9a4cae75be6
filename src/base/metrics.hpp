#pragma once
// Helpers for counting into Prometheus metrics, for every layer. The registry and the families
// belong to the service that serves them; a layer below counts into what it is handed, and keeps
// the metrics it touches often in tables of its own (Family::Add takes a lock and a map lookup).
#include <prometheus/counter.h>
#include <prometheus/histogram.h>

#include <atomic>
#include <chrono>

namespace ocpp_cs::metrics {

// Bucket bounds (seconds) of the duration histograms: 1 ms to 30 s.
const prometheus::Histogram::BucketBoundaries& duration_buckets();

// Seconds since it was made, for the duration histograms.
class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A metric of a family made on its first use, then reached without the family's lock. A series
// that never counted stays out of the answer. Two threads making it at once get the same metric
// from the family.
template <class T>
class LazyMetric {
 public:
  template <class Make>
  T& get(Make make) {
    T* p = made_.load(std::memory_order_acquire);
    if (!p) {
      p = &make();
      made_.store(p, std::memory_order_release);
    }
    return *p;
  }

 private:
  std::atomic<T*> made_{nullptr};
};

// Counts one into a counter a lower layer was handed; none was handed: not counted.
inline void increment(prometheus::Counter* counter) {
  if (counter) counter->Increment();
}

}  // namespace ocpp_cs::metrics
