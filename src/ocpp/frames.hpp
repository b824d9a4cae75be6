#pragma once
// OCPP-J framing: CALL [2, id, action, payload], CALLRESULT [3, id, payload],
// CALLERROR [4, id, code, description, details].
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ocpp {

enum class MessageType : int { kCall = 2, kCallResult = 3, kCallError = 4 };

// A well-formed message; its views point into the document it was read into.
struct Frame {
  MessageType type;
  std::string_view id;
  std::string_view action;                        // CALL
  const boost::json::value* payload = nullptr;    // CALL, CALLRESULT: an object
  std::string_view error_code;                    // CALLERROR
  std::string_view error_description;             // CALLERROR
  const boost::json::value* error_details = nullptr;  // CALLERROR: an object
};

// A message that is not valid JSON or not a valid OCPP-J message. `type` and `id` are set as far
// as they could be read (type 0: unreadable); a CALL with a readable id is answered with `code`.
struct FrameError {
  int type = 0;
  std::string id;
  std::string_view code;
  std::string description;

  bool answerable() const { return type == static_cast<int>(MessageType::kCall) && !id.empty(); }
};

// Reads one text message into `doc`, allocated from doc's own storage (give it an arena to parse
// without the heap); the Frame views into `doc`.
std::variant<Frame, FrameError> read_frame(std::string_view text, boost::json::value& doc);

// The fast reading of a well-formed CALL or CALLRESULT: as read_frame, but the payload's keys
// (at every depth) come out in snake_case, as to_snake_case would give them. nullopt for anything
// else (broken text or frame, a CALLERROR, a key that is no plain camelCase name): read_frame
// then says what it is.
std::optional<Frame> read_frame_snake(std::string_view text, boost::json::value& doc);

// Writers. Payloads are given with snake_case keys and go out under their OCPP camelCase names;
// CALLERROR details go out unchanged. Fractions are written with a decimal point (1234.0).
std::string write_call(std::string_view id, std::string_view action,
                       const boost::json::object& snake_payload);
std::string write_call_result(std::string_view id, const boost::json::object& snake_payload);
// The start of a CALLRESULT, "[3,"<id>",": its payload and "]" follow.
std::string call_result_head(std::string_view id);
std::string write_call_error(std::string_view id, std::string_view code,
                             std::string_view description, const boost::json::object& details);

}  // namespace ocpp
