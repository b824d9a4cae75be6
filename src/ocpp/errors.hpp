#pragma once
// Error kinds of the OCPP-J layer: one per CALLERROR code, plus the layer's own schema check.
#include <boost/json/object.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ocpp {

// An error answer (CALLERROR) of the peer, or one of ours that a handler raises to choose the
// code of its answer. Carries the description text and the details object of the CALLERROR.
class OcppError : public std::runtime_error {
 public:
  OcppError(std::string_view code, std::string description, boost::json::object details);

  // The OCPP-J error code ("GenericError", "NotImplemented", ...).
  const std::string& code() const { return code_; }
  const std::string& description() const { return description_; }
  const boost::json::object& details() const { return details_; }
  // The error's data fields as a mapping: {"description": ..., "details": {...}}.
  boost::json::object fields() const;

 private:
  std::string code_;
  std::string description_;
  boost::json::object details_;
};

#define OCPP_ERROR_KIND(Kind, Code, DefaultDescription)                                   \
  struct Kind : OcppError {                                                               \
    static constexpr std::string_view kCode = Code;                                       \
    explicit Kind(std::string description = DefaultDescription,                           \
                  boost::json::object details = {})                                       \
        : OcppError(kCode, std::move(description), std::move(details)) {}                 \
  };

OCPP_ERROR_KIND(NotImplementedError, "NotImplemented", "Requested Action is not known by receiver")
OCPP_ERROR_KIND(NotSupportedError, "NotSupported",
                "Requested Action is recognized but not supported by the receiver")
OCPP_ERROR_KIND(InternalError, "InternalError",
                "An internal error occurred and the receiver was not able to process the requested "
                "Action successfully")
OCPP_ERROR_KIND(ProtocolError, "ProtocolError", "Payload for Action is incomplete")
OCPP_ERROR_KIND(SecurityError, "SecurityError",
                "During the processing of Action a security issue occurred preventing receiver "
                "from completing the Action successfully")
OCPP_ERROR_KIND(FormationViolationError, "FormationViolation",
                "Payload for Action is syntactically incorrect or not conform the PDU structure "
                "for Action")
OCPP_ERROR_KIND(PropertyConstraintViolationError, "PropertyConstraintViolation",
                "Payload is syntactically correct but at least one field contains an invalid value")
OCPP_ERROR_KIND(OccurenceConstraintViolationError, "OccurenceConstraintViolation",
                "Payload for Action is syntactically correct but at least one of the fields "
                "violates occurence constraints")
OCPP_ERROR_KIND(TypeConstraintViolationError, "TypeConstraintViolation",
                "Payload for Action is syntactically correct but at least one of the fields "
                "violates data type constraints")
OCPP_ERROR_KIND(GenericError, "GenericError", "Any other error not covered by the previous ones")

#undef OCPP_ERROR_KIND

// A CALLERROR whose code is none of the OCPP-J 1.6 codes; code() is the code as received.
struct UnknownCallErrorCodeError : OcppError {
  UnknownCallErrorCodeError(std::string_view code, std::string description,
                            boost::json::object details)
      : OcppError(code, std::move(description), std::move(details)) {}
};

// A message failed this layer's own check against the OCPP 1.6 schema of its action (our request
// before sending, the peer's request or answer on arrival). Carries no CALLERROR data.
struct ValidationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The error kind for a received CALLERROR code (UnknownCallErrorCodeError for unknown codes).
std::exception_ptr make_call_error(std::string_view code, std::string description,
                                   boost::json::object details);

// True for the ten OCPP-J 1.6 error codes.
bool is_known_error_code(std::string_view code);

}  // namespace ocpp
