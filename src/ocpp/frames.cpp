#include "ocpp/frames.hpp"

#include <boost/json/parse.hpp>

#include "ocpp/naming.hpp"
#include "base/text_form.hpp"
#include "base/utf8.hpp"

namespace ocpp {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// For a message that is not valid JSON: reads "[<type>, "<id>"" from its start, so that a
// broken CALL can still be answered under its id.
FrameError scan_broken(std::string_view s) {
  FrameError e;
  e.code = "FormationViolation";
  e.description = "Message is not valid JSON";
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  skip();
  if (i >= s.size() || s[i] != '[') return e;
  ++i;
  skip();
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return e;
  int type = s[i++] - '0';
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') return e;
  skip();
  if (i >= s.size() || s[i] != ',') return e;
  ++i;
  skip();
  if (i >= s.size() || s[i] != '"') return e;
  std::size_t start = ++i;
  while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
  if (i >= s.size() || s[i] != '"') return e;
  // An answer could not carry such an id back unchanged (no JSON text holds those bytes): the
  // message counts as unreadable.
  const std::string_view id = s.substr(start, i - start);
  if (!ocpp_cs::utf8::is_valid(id)) return e;
  e.type = type;
  e.id.assign(id);
  return e;
}

FrameError bad(int type, std::string_view id, std::string_view code, std::string description) {
  return FrameError{type, std::string(id), code, std::move(description)};
}

void append_head(std::string& out, int type, std::string_view id) {
  out.push_back('[');
  out.push_back(static_cast<char>('0' + type));
  out.push_back(',');
  ocpp_cs::append_json_string(out, id, ocpp_cs::kCompactJson.ascii_only);
  out.push_back(',');
}

}  // namespace

std::variant<Frame, FrameError> read_frame(std::string_view text, boost::json::value& doc) {
  boost::system::error_code ec;
  // Same storage on both sides, so the assignment moves rather than copies the tree.
  doc = boost::json::parse(text, ec, doc.storage());
  if (ec) return scan_broken(text);

  const auto* arr = doc.if_array();
  if (!arr || arr->empty() || !(*arr)[0].is_int64())
    return bad(0, {}, "FormationViolation", "Message is not an OCPP-J message");
  auto type64 = (*arr)[0].get_int64();
  int type = (type64 >= 2 && type64 <= 4) ? static_cast<int>(type64) : -1;
  if (type < 0) return bad(-1, {}, "ProtocolError", "Unknown message type");
  if (arr->size() < 2 || !(*arr)[1].is_string())
    return bad(type, {}, "FormationViolation", "Message has no unique id");
  std::string_view id = (*arr)[1].get_string();
  if (id.empty()) return bad(type, {}, "FormationViolation", "Message has an empty unique id");

  Frame f{static_cast<MessageType>(type), id, {}, nullptr, {}, {}, nullptr};
  switch (f.type) {
    case MessageType::kCall:
      if (arr->size() < 4) return bad(type, id, "ProtocolError", "CALL is incomplete");
      if (arr->size() > 4) return bad(type, id, "FormationViolation", "CALL has too many elements");
      if (!(*arr)[2].is_string()) return bad(type, id, "FormationViolation", "CALL action is not a text");
      if (!(*arr)[3].is_object())
        return bad(type, id, "FormationViolation", "CALL payload is not an object");
      f.action = (*arr)[2].get_string();
      f.payload = &(*arr)[3];
      break;
    case MessageType::kCallResult:
      if (arr->size() != 3 || !(*arr)[2].is_object())
        return bad(type, id, "FormationViolation", "CALLRESULT is not [3, id, payload]");
      f.payload = &(*arr)[2];
      break;
    case MessageType::kCallError:
      if (arr->size() != 5 || !(*arr)[2].is_string() || !(*arr)[3].is_string() ||
          !(*arr)[4].is_object())
        return bad(type, id, "FormationViolation",
                   "CALLERROR is not [4, id, code, description, details]");
      f.error_code = (*arr)[2].get_string();
      f.error_description = (*arr)[3].get_string();
      f.error_details = &(*arr)[4];
      break;
  }
  return f;
}

std::string write_call(std::string_view id, std::string_view action,
                       const boost::json::object& snake_payload) {
  std::string out;
  out.reserve(64 + id.size() + action.size() + snake_payload.size() * 24);
  append_head(out, 2, id);
  ocpp_cs::append_json_string(out, action, ocpp_cs::kCompactJson.ascii_only);
  out.push_back(',');
  append_camel_json(out, snake_payload);
  out.push_back(']');
  return out;
}

std::string write_call_result(std::string_view id, const boost::json::object& snake_payload) {
  std::string out;
  out.reserve(32 + id.size() + snake_payload.size() * 24);
  append_head(out, 3, id);
  append_camel_json(out, snake_payload);
  out.push_back(']');
  return out;
}

std::string write_call_error(std::string_view id, std::string_view code,
                             std::string_view description, const boost::json::object& details) {
  std::string out;
  out.reserve(64 + id.size() + description.size());
  append_head(out, 4, id);
  ocpp_cs::append_json_string(out, code, ocpp_cs::kCompactJson.ascii_only);
  out.push_back(',');
  ocpp_cs::append_json_string(out, description, ocpp_cs::kCompactJson.ascii_only);
  out.push_back(',');
  ocpp_cs::append_json(out, details, ocpp_cs::kCompactJson);
  out.push_back(']');
  return out;
}

}  // namespace ocpp
