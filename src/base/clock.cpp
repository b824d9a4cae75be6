#include "base/clock.hpp"

#include <ctime>

namespace ocpp_cs::clock {
namespace {
std::function<DateTime()>& override_fn() {
  static std::function<DateTime()> f;
  return f;
}
}  // namespace

DateTime now() {
  if (auto& f = override_fn()) return f();
  using namespace std::chrono;
  const auto t = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(t);
  // The local calendar time changes once a second, while every answer to a charge point asks
  // for it: converted once per second and thread.
  thread_local std::time_t cached_secs = -1;
  thread_local std::tm cached{};
  if (secs != cached_secs) {
    localtime_r(&secs, &cached);
    cached_secs = secs;
  }
  const std::tm& tm = cached;
  DateTime r;
  r.year = tm.tm_year + 1900;
  r.month = tm.tm_mon + 1;
  r.day = tm.tm_mday;
  r.hour = tm.tm_hour;
  r.minute = tm.tm_min;
  r.second = tm.tm_sec;
  r.microsecond = int(duration_cast<microseconds>(t.time_since_epoch()).count() % 1000000);
  return r;
}

void set_override(std::function<DateTime()> f) { override_fn() = std::move(f); }

}  // namespace ocpp_cs::clock
