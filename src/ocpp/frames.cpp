/*
 * Reads and writes OCPP-J messages. Reading has two ways: read_frame_snake builds the tree with
 * snake_case keys in a single pass and gives up on anything unusual, while read_frame keeps the
 * keys as sent and says what is wrong with a message. Both let frame_of check the array's shape,
 * and the frames they return point into the caller's document, which must outlive them unchanged.
 * The writers take snake_case payloads and append the text piece by piece behind a common head.
 */
#include "ocpp/frames.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>

#include "ocpp/naming.hpp"
#include "base/text_form.hpp"
#include "base/utf8.hpp"

namespace ocpp {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// For a message that is not valid JSON: reads "[<type>, "<id>"" from its start, so that a
// broken CALL can still be answered under its id.
FrameError scan_broken(std::string_view s) {
  // Type and id are set together at the very end, so each early return leaves both at their
  // defaults.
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
  // A second digit means a type such as 23, which must not be taken for 2.
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') return e;
  skip();
  if (i >= s.size() || s[i] != ',') return e;
  ++i;
  skip();
  if (i >= s.size() || s[i] != '"') return e;
  // Stops at a backslash as well: escapes are not decoded here, so an id containing one is given
  // up rather than reported wrongly. For `[2,"a1",{` the loop stops at the quote after a1, giving
  // type 2 and id "a1".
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

// Declared ahead because read_frame_snake uses it before its definition.
std::variant<Frame, FrameError> frame_of(const boost::json::value& doc);

FrameError bad(int type, std::string_view id, std::string_view code, std::string description) {
  return FrameError{type, std::string(id), code, std::move(description)};
}

// Writes `[3,"id",` with the trailing comma, so the caller goes straight on with the next element.
// The type becomes a single character, which holds for 0 to 9 only; the callers pass 2, 3 and 4.
void append_head(std::string& out, int type, std::string_view id) {
  out.push_back('[');
  out.push_back(static_cast<char>('0' + type));
  out.push_back(',');
  ocpp_cs::append_json_string(out, id, ocpp_cs::kCompactJson.ascii_only);
  out.push_back(',');
}

}  // namespace

namespace {

// Keeps everything as the text has it, except that the keys of a CALL's or a CALLRESULT's
// objects are stored in snake_case as they arrive: the tree is built once, in the form the
// handlers read. `plain` stays true while every such key is a camelCase name (no "_", no
// capital first letter): only then does each snake_case key stand for exactly one wire key.
struct SnakeKeys {
  // basic_parser requires these four limits of its handler and reports an error for input that
  // exceeds them.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  int depth = 0;
  bool type_seen = false, convert = false, plain = true;
  // `key` collects the pieces of a key that arrives in parts and is empty between keys; `snake` is
  // a scratch buffer, kept to reuse its memory.
  std::string key, snake;

  // Must run before each message: the handler lives as long as its thread's parser, and a text
  // that broke off may have left a partial key, a depth or flags behind.
  void start(boost::json::storage_ptr sp) {
    st.reset(std::move(sp));
    depth = 0;
    type_seen = convert = false;
    plain = true;
    key.clear();
  }
  // The first element of the outermost array is the message type.
  void element(std::int64_t type = 0) {
    // Callers report a value before raising `depth`, so the outermost array comes at depth 0 and
    // is ignored, and its first element comes at depth 1. For `[2,"a","X",{}]` the 2 turns
    // conversion on; for `[4,...` it stays off and keys remain as sent. A first element that is no
    // int64 counts as type 0.
    if (depth != 1 || type_seen) return;
    type_seen = true;
    convert = type == 2 || type == 3;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    element();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    --depth;
    // Replaces the last n key and value pairs on the stack with one object, so values must have
    // been pushed in document order.
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    element();
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    --depth;
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // Most keys arrive in one piece and most are lowercase words already ("value", "unit").
    std::string_view whole(s.data(), s.size());
    // `whole` then points into `key`, which is why `key` is cleared only after the push.
    if (!key.empty()) whole = key.append(s.data(), s.size());
    if (!convert) {
      st.push_key(whole);
    } else {
      // "connector_id" and "connectorId" would end up as the same key, and a capital first letter
      // would be lost as well. Such a key does not stop the parse, but makes read_frame_snake
      // refuse the result.
      if (whole.find('_') != std::string_view::npos || (!whole.empty() && whole[0] >= 'A' && whole[0] <= 'Z'))
        plain = false;
      // A key without capitals is already in its final form and skips the scratch buffer.
      if (std::none_of(whole.begin(), whole.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        st.push_key(whole);
      } else {
        snake.clear();
        append_snake_case(snake, whole);
        st.push_key(snake);
      }
    }
    key.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // The characters wait on the stack until on_string() completes the value.
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    element();
    st.push_string(s);
    return true;
  }
  // The parser hands over the finished number in on_int64, on_uint64 or on_double, so the partial
  // text is not needed.
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    element(i);
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    // The parser uses this only for numbers too large for int64, so it can never be a message
    // type.
    element();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
    element();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    element();
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    element();
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

// An empty result covers broken JSON, unusual keys, a CALLERROR and a malformed frame alike;
// read_frame tells them apart. `doc` may already have been replaced by then, with converted keys,
// so it is no measure of success.
std::optional<Frame> read_frame_snake(std::string_view text, boost::json::value& doc) {
  // One parser per thread, reused: its stacks keep their memory from message to message.
  thread_local boost::json::basic_parser<SnakeKeys> parser{boost::json::parse_options{}};
  // Also clears the state a failed parse left behind.
  parser.reset();
  auto& handler = parser.handler();
  // Building in the document's own storage lets the assignment below move the tree instead of
  // copying it.
  handler.start(doc.storage());
  boost::system::error_code ec;
  // The `false` says that no more input follows, so a text that ends too early is an error rather
  // than a pause.
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // n falls short when something follows the end of the JSON document.
  if (ec || n < text.size() || !parser.done()) {
    handler.st.reset();
    return std::nullopt;
  }
  doc = handler.st.release();
  handler.st.reset();  // the storage is the document's, not the parser's to keep
  if (!handler.plain) return std::nullopt;
  auto f = frame_of(doc);
  if (auto* frame = std::get_if<Frame>(&f); frame && frame->type != MessageType::kCallError) return *frame;
  return std::nullopt;
}

std::variant<Frame, FrameError> read_frame(std::string_view text, boost::json::value& doc) {
  boost::system::error_code ec;
  // Same storage on both sides, so the assignment moves rather than copies the tree.
  doc = boost::json::parse(text, ec, doc.storage());
  // The tree is gone at this point, so the id has to be recovered from the raw text.
  if (ec) return scan_broken(text);
  return frame_of(doc);
}

namespace {

// Checks from the outside in: type, then id, then the parts of each kind. Every error carries what
// was established before it, so a CALL with a bad payload still reports its id.
std::variant<Frame, FrameError> frame_of(const boost::json::value& doc) {
  const auto* arr = doc.if_array();
  if (!arr || arr->empty() || !(*arr)[0].is_int64())
    return bad(0, {}, "FormationViolation", "Message is not an OCPP-J message");
  auto type64 = (*arr)[0].get_int64();
  // The range is tested in 64 bits, before narrowing: 4294967298 cut to 32 bits could pass for 2.
  int type = (type64 >= 2 && type64 <= 4) ? static_cast<int>(type64) : -1;
  if (type < 0) return bad(-1, {}, "ProtocolError", "Unknown message type");
  if (arr->size() < 2 || !(*arr)[1].is_string())
    return bad(type, {}, "FormationViolation", "Message has no unique id");
  std::string_view id = (*arr)[1].get_string();
  if (id.empty()) return bad(type, {}, "FormationViolation", "Message has an empty unique id");

  Frame f{static_cast<MessageType>(type), id, {}, nullptr, {}, {}, nullptr};
  switch (f.type) {
    case MessageType::kCall:
      // Too few elements is a ProtocolError, too many a FormationViolation.
      if (arr->size() < 4) return bad(type, id, "ProtocolError", "CALL is incomplete");
      if (arr->size() > 4) return bad(type, id, "FormationViolation", "CALL has too many elements");
      if (!(*arr)[2].is_string()) return bad(type, id, "FormationViolation", "CALL action is not a text");
      if (!(*arr)[3].is_object())
        return bad(type, id, "FormationViolation", "CALL payload is not an object");
      f.action = (*arr)[2].get_string();
      // Points into `doc` rather than copying the payload.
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

}  // namespace

std::string write_call(std::string_view id, std::string_view action,
                       const boost::json::object& snake_payload) {
  std::string out;
  // A rough guess at 24 bytes per top-level key, to save reallocations; nested payloads may
  // outgrow it and the string then simply grows.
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

// Leaves the message open: the caller has to append the payload and the closing bracket.
std::string call_result_head(std::string_view id) {
  std::string out;
  out.reserve(64 + id.size());
  append_head(out, 3, id);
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
  // Unlike the payloads above, details are written with their keys unchanged, matching the reading
  // side, which does not convert a CALLERROR's keys either.
  ocpp_cs::append_json(out, details, ocpp_cs::kCompactJson);
  out.push_back(']');
  return out;
}

}  // namespace ocpp
