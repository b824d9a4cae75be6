/*
 * Pairs a map of request ids with a min-heap of their deadlines, one heap item per entry, so
 * expiry needs no scan.
 */
#include "ocpp_cs/cluster/seen_requests.hpp"

namespace ocpp_cs::cluster {

void SeenRequests::expire(std::int64_t now) {
  while (!by_deadline_.empty() && by_deadline_.top().first < now) {
    entries_.erase(by_deadline_.top().second);
    by_deadline_.pop();
  }
}

SeenRequests::Admission SeenRequests::admit(const std::string& corr, std::int64_t deadline_ms) {
  expire(now_ms_());
  // Checked before the cap, so a full table still recognises a repeat; the returned pointer dies
  // with the entry.
  if (auto it = entries_.find(corr); it != entries_.end())
    return {Verdict::duplicate, it->second.answer.empty() ? nullptr : &it->second.answer};
  if (entries_.size() >= cap_) return {Verdict::full};
  entries_.emplace(corr, Entry{deadline_ms, {}});
  by_deadline_.emplace(deadline_ms, corr);
  return {Verdict::fresh};
}

void SeenRequests::answered(const std::string& corr, std::string sealed) {
  // If the entry expired meanwhile, the answer is dropped.
  if (auto it = entries_.find(corr); it != entries_.end()) it->second.answer = std::move(sealed);
}

}  // namespace ocpp_cs::cluster
