#pragma once
// printf-style messages where "%s" takes a value of any kind and writes its plain text
// (a number as its shortest decimal, 6.0 as "6.0", a mapping in text form). The other
// conversions ("%d", "%.1f", ...) follow printf.
#include <fmt/printf.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/text_form.hpp"

namespace ocpp_cs {

namespace pyformat_detail {

inline std::string plain(const std::string& s) { return s; }
inline std::string plain(std::string_view s) { return std::string(s); }
inline std::string plain(const char* s) { return s ? std::string(s) : std::string("None"); }
inline std::string plain(bool b) { return b ? "True" : "False"; }
inline std::string plain(double d) { return repr_double(d); }
inline std::string plain(float d) { return repr_double(d); }
inline std::string plain(const DateTime& d) { return d.space_form(); }
inline std::string plain(const TextValue& v) { return plain_text(v); }
inline std::string plain(const boost::json::value& v) { return plain_text(TextValue(v)); }
inline std::string plain(const std::exception& e) { return e.what(); }
inline std::string plain(std::nullptr_t) { return "None"; }
template <class T>
  requires std::is_integral_v<T>
std::string plain(T v) {
  return std::to_string(v);
}
template <class T>
std::string plain(const std::optional<T>& o) {
  return o ? plain(*o) : std::string("None");
}

// One printf conversion applied to one argument.
template <class T>
void convert(std::string& out, std::string_view conversion, const T& arg) {
  const char conv = conversion.back();
  if (conv == 's' || conv == 'r') {
    out += plain(arg);
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::sprintf(std::string(conversion), arg);
  } else if constexpr (!std::is_array_v<T> && requires { *arg; bool(arg); }) {
    if (arg) convert(out, conversion, *arg);
    else out += "None";
  } else {
    out += plain(arg);
  }
}

// Finds the next conversion from pos; copies literal text (and "%%") to out.
// Returns the conversion ("%..c"), empty when there is none.
std::string_view next_conversion(std::string_view fmt, size_t& pos, std::string& out);

}  // namespace pyformat_detail

template <class... Args>
std::string pyformat(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  size_t pos = 0;
  [[maybe_unused]] auto one = [&](const auto& arg) {
    auto conversion = pyformat_detail::next_conversion(fmt, pos, out);
    if (conversion.empty()) return;
    pyformat_detail::convert(out, conversion, arg);
  };
  (one(args), ...);
  // Literal rest (a conversion without an argument is written as it stands).
  while (pos < fmt.size()) {
    auto conversion = pyformat_detail::next_conversion(fmt, pos, out);
    if (conversion.empty()) break;
    out += conversion;
  }
  return out;
}

}  // namespace ocpp_cs
