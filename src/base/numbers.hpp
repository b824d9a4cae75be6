#pragma once
// Whole numbers from decimal numbers that came from outside. Converting a double that is not
// finite, or whose whole part the integer type cannot hold, is undefined behaviour; these answer
// "no value" instead, and each caller decides what a missing value means.
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace ocpp_cs {

// `d` truncated toward zero, when that fits in I.
template <class I>
std::optional<I> truncated_to(double d) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  if (!std::isfinite(d)) return std::nullopt;
  // Both bounds are powers of two and so exact as doubles: [min, max + 1).
  const double upper = std::ldexp(1.0, std::numeric_limits<I>::digits);
  const double lower = std::is_signed_v<I> ? -upper : 0.0;
  const double whole = std::trunc(d);
  if (whole < lower || whole >= upper) return std::nullopt;
  return static_cast<I>(whole);
}

// `d` rounded to the nearest whole number, ties to the even one, when that fits in I.
template <class I>
std::optional<I> rounded_to(double d) {
  return std::isfinite(d) ? truncated_to<I>(std::nearbyint(d)) : std::nullopt;
}

// `d` itself when it is exactly a whole number that fits in I.
template <class I>
std::optional<I> exactly_to(double d) {
  const auto i = truncated_to<I>(d);
  if (!i || static_cast<double>(*i) != d) return std::nullopt;
  return i;
}

}  // namespace ocpp_cs
