/*
 * Checks date-times and multiples by hand. The date check reads fixed positions up to the seconds,
 * then walks an optional fraction and demands a time zone that ends the text.
 */
#include "ocpp/formats.hpp"

#include <algorithm>
#include <cmath>

namespace ocpp {

namespace {

// The length test comes before any character is read, so a short text gives false; `out` may hold
// a partial number then.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest valid form, "2024-05-01T10:00:00Z", has 20 characters; testing that early covers
  // every fixed index used after it, s[19] included.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return false;
  // Second 60 is accepted for leap seconds, at any hour and minute.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i == s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  int oh, om;
  // The offset must be exactly the last six characters, as in "+02:00".
  return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && digits(s, i + 1, 2, oh) &&
         s[i + 3] == ':' && digits(s, i + 4, 2, om) && oh <= 23 && om <= 59;
}

bool is_multiple_of(double value, double divisor) {
  if (!std::isfinite(value) || !std::isfinite(divisor) || divisor <= 0) return false;
  double q = value / divisor;
  if (!std::isfinite(q)) return false;
  // 0.3 / 0.1 gives 2.9999999999999996, which is within the tolerance of 3 and passes; 0.35 / 0.1
  // is about half away from a whole number and fails.
  return std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

}  // namespace ocpp
