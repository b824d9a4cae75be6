#pragma once
// The requests a node has run or is running, by correlation id, each until its deadline: a request
// the broker delivers twice (QoS 1) runs once, and its sealed answer goes again.
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ocpp_cs::cluster {

class SeenRequests {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix time in ms

  // At most `cap` unexpired requests are remembered.
  SeenRequests(std::size_t cap, Clock now_ms) : cap_(cap), now_ms_(std::move(now_ms)) {}

  enum class Verdict {
    fresh,      // remembered now: run it
    duplicate,  // seen before: do not run it again (its answer, when there is one, is `answer`)
    full,       // `cap` unexpired requests are remembered: refuse it, it is not remembered
  };
  struct Admission {
    Verdict verdict;
    const std::string* answer = nullptr;  // the sealed answer of a duplicate, once it was sent
  };
  Admission admit(const std::string& corr, std::int64_t deadline_ms);
  // Keeps the sealed answer of a remembered request, to send again for a duplicate.
  void answered(const std::string& corr, std::string sealed);

  std::size_t size() const { return entries_.size(); }

 private:
  // Every entry whose deadline passed leaves, oldest deadline first.
  void expire(std::int64_t now);

  struct Entry {
    std::int64_t deadline_ms;
    std::string answer;
  };
  using Due = std::pair<std::int64_t, std::string>;
  std::size_t cap_;
  Clock now_ms_;
  std::unordered_map<std::string, Entry> entries_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> by_deadline_;
};

}  // namespace ocpp_cs::cluster
