#pragma once
// Waiting for what a test expects rather than for a while: the condition is checked in short
// steps and the wait ends as soon as it holds. The limits are generous because a sanitizer build
// on a loaded machine is slow, and they cost nothing when the event comes.
#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// True once `done` holds; false if it still does not after `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testing_support
