/*
 * Turns error codes into typed exceptions and answers whether a code is known. Both lookups walk
 * one table that pairs each code with a function building its exception, so they cannot disagree.
 * A code outside the table still yields an exception, of the type for unknown codes, which keeps
 * the code as received.
 */
#include "ocpp/errors.hpp"

#include "base/text_form.hpp"

namespace ocpp {
namespace {

// Builds the what() text: "GenericError: no reply", followed by ", " and the details as JSON only
// when there are any.
std::string error_text(std::string_view code, const std::string& description,
                       const boost::json::object& details) {
  std::string s(code);
  s += ": ";
  s += description;
  if (!details.empty()) {
    s += ", ";
    s += ocpp_cs::dump_json(details, ocpp_cs::kCompactJson);
  }
  return s;
}

// Wraps the error under its concrete type, so a catch clause for that kind matches. The
// description is passed even when empty, so the kind's default text is not used here.
template <class Kind>
std::exception_ptr make(std::string description, boost::json::object details) {
  return std::make_exception_ptr(Kind(std::move(description), std::move(details)));
}

using Factory = std::exception_ptr (*)(std::string, boost::json::object);
struct KnownCode {
  std::string_view code;
  Factory make;
};
// A kind added to the header needs a row here too; without one its code becomes an
// UnknownCallErrorCodeError.
constexpr KnownCode kKnownCodes[] = {
    {NotImplementedError::kCode, &make<NotImplementedError>},
    {NotSupportedError::kCode, &make<NotSupportedError>},
    {InternalError::kCode, &make<InternalError>},
    {ProtocolError::kCode, &make<ProtocolError>},
    {SecurityError::kCode, &make<SecurityError>},
    {FormationViolationError::kCode, &make<FormationViolationError>},
    {PropertyConstraintViolationError::kCode, &make<PropertyConstraintViolationError>},
    {OccurenceConstraintViolationError::kCode, &make<OccurenceConstraintViolationError>},
    {TypeConstraintViolationError::kCode, &make<TypeConstraintViolationError>},
    {GenericError::kCode, &make<GenericError>},
};

}  // namespace

// The base class is initialised first, so error_text() reads description and details before the
// members below move them away.
OcppError::OcppError(std::string_view code, std::string description, boost::json::object details)
    : std::runtime_error(error_text(code, description, details)),
      code_(code),
      description_(std::move(description)),
      details_(std::move(details)) {}

boost::json::object OcppError::fields() const {
  return boost::json::object{{"description", description_}, {"details", details_}};
}

std::exception_ptr make_call_error(std::string_view code, std::string description,
                                   boost::json::object details) {
  for (const auto& k : kKnownCodes)
    if (k.code == code) return k.make(std::move(description), std::move(details));
  return std::make_exception_ptr(
      UnknownCallErrorCodeError(code, std::move(description), std::move(details)));
}

bool is_known_error_code(std::string_view code) {
  for (const auto& k : kKnownCodes)
    if (k.code == code) return true;
  return false;
}

}  // namespace ocpp
