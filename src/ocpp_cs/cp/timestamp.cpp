#include "ocpp_cs/cp/timestamp.hpp"

#include <cctype>

#include "ocpp_cs/utils/errors.hpp"
#include "ocpp_cs/utils/logging.hpp"

namespace ocpp_cs {

namespace {
auto& lg() { return log::get("ocpp_cs.cp"); }

// Exactly date "T" time "." 1-6 digits "Z".
bool strict_form(std::string_view t) {
  if (t.size() < 22 || t.size() > 27 || t.back() != 'Z') return false;
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
  };
  return digits(0, 4) && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) && t[10] == 'T' &&
         digits(11, 2) && t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2) && t[19] == '.' &&
         digits(20, t.size() - 21);
}
}  // namespace

DateTime convert_timestamp(std::string_view text) {
  LOG_DEBUG(lg(), "Check timestamp format...");
  if (strict_form(text))
    if (auto d = parse_datetime(text)) return *d;
  LOG_DEBUG(lg(), "%s", "Timestamp has incorrect format: " + std::string(text));
  LOG_DEBUG(lg(), "Trying to convert into correct format...");
  if (auto d = parse_datetime(text)) return *d;
  throw ValueError("Unreadable timestamp: " + std::string(text));
}

}  // namespace ocpp_cs
