/*
 * Splits a printf-style format one conversion at a time: literal text goes to out, pos moves past
 * what was read, and an empty result means the format is used up.
 */
#include "base/pyformat.hpp"

#include <cstring>

namespace ocpp_cs::pyformat_detail {

std::string_view next_conversion(std::string_view fmt, size_t& pos, std::string& out) {
  while (pos < fmt.size()) {
    const size_t pct = fmt.find('%', pos);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(pos));
      pos = fmt.size();
      return {};
    }
    out.append(fmt.substr(pos, pct - pos));
    if (pct + 1 < fmt.size() && fmt[pct + 1] == '%') {
      out += '%';
      pos = pct + 2;
      continue;
    }
    size_t end = pct + 1;
    while (end < fmt.size() && std::strchr("-+ #0123456789.lhzjt", fmt[end]) != nullptr) ++end;
    // A format that ends inside a conversion, such as "50%", keeps that tail as literal text.
    if (end >= fmt.size()) {
      out.append(fmt.substr(pct));
      pos = fmt.size();
      return {};
    }
    pos = end + 1;
    return fmt.substr(pct, end + 1 - pct);
  }
  return {};
}

}  // namespace ocpp_cs::pyformat_detail
