// One OCPP-J message: frame readers, schema checks, snake_case for the handlers and camelCase JSON
// on the way out. The fast acceptance check never accepts what the general validator rejects,
// and a payload the system's own (snake_case) check passes goes out as a message the wire check
// accepts.
#include <boost/json.hpp>

#include <variant>

#include "base/utf8.hpp"
#include "harnesses/support.hpp"
#include "ocpp/frames.hpp"
#include "ocpp/naming.hpp"
#include "ocpp/quick_schema.hpp"
#include "ocpp/schema_registry.hpp"

namespace ocpp_fuzz {

namespace {

namespace json = boost::json;
using ocpp::CompiledSchema;
using ocpp::SchemaRegistry;

bool full_valid(const CompiledSchema& schema, const json::value& v, std::string_view what) {
  const bool full = SchemaRegistry::is_valid_full(schema, v);
  if (const auto* quick = schema.quick(); quick && quick->accepts(v) && !full)
    violation("the fast check accepts what the validator rejects (" + std::string(what) + "): " +
              json::serialize(v));
  require(SchemaRegistry::check(schema, v).has_value() == !full,
          "the schema check and the validator disagree (" + std::string(what) + ")");
  return full;
}

// A payload under snake_case keys, as handlers return it or the API hands it over: when the
// system's own check passes it, it is written under camelCase keys, in a CALL or a CALLRESULT,
// and must pass the wire check.
void check_outgoing(const CompiledSchema& snake, const CompiledSchema& wire, const json::object& payload,
                    const ocpp::ActionSchemas& action, bool request) {
  const std::string what = request ? "request" : "confirmation";
  if (!full_valid(snake, payload, what + " snake_case")) return;
  const std::string frame = request ? ocpp::write_call("1", action.action, payload) : ocpp::write_call_result("1", payload);
  require_json_text(frame, "a " + what + " message");
  std::string text;
  ocpp::append_camel_json(text, payload);
  require_json_text(text, "the camelCase payload");
  const json::value sent = json::parse(text);
  require(sent == json::value(ocpp::to_camel_case(payload)),
          "the camelCase writer and to_camel_case disagree: " + text);
  require(full_valid(wire, sent, what + " camelCase"),
          "a payload that passed the snake_case check goes out invalid (" + what + "): " + text);
}

// Every message's id goes back out in an answer; it reads back unchanged.
void check_answer_id(std::string_view id) {
  const std::string reply = ocpp::write_call_error(id, "GenericError", "answer", json::object());
  require_json_text(reply, "a CALLERROR");
  if (!ocpp_cs::utf8::is_valid(id)) return;  // no JSON text carries these bytes unchanged
  json::value doc;
  const auto back = ocpp::read_frame(reply, doc);
  const auto* f = std::get_if<ocpp::Frame>(&back);
  require(f && f->type == ocpp::MessageType::kCallError && f->id == id, "a CALLERROR does not read back: " + reply);
}

// The one-pass reading the session tries first either declines, or reads what read_frame and
// to_snake_case read together, and judges the snake_case payload as the wire check judges the
// message.
void check_one_pass_reading(std::string_view text, const std::variant<ocpp::Frame, ocpp::FrameError>& parsed) {
  json::value fast_doc(json::make_shared_resource<json::monotonic_resource>());
  const auto fast = ocpp::read_frame_snake(text, fast_doc);
  if (!fast) return;
  const auto* f = std::get_if<ocpp::Frame>(&parsed);
  require(f && f->type == fast->type && f->id == fast->id && f->action == fast->action,
          "the one-pass reading takes a message read_frame reads otherwise");
  require(f->type != ocpp::MessageType::kCallError, "the one-pass reading takes a CALLERROR");
  require(*fast->payload == json::value(ocpp::to_snake_case(f->payload->get_object())),
          "the one-pass reading's keys differ from to_snake_case's: " + json::serialize(*fast->payload));
  const std::string_view name = f->type == ocpp::MessageType::kCall ? f->action : f->id;
  if (const auto* s = SchemaRegistry::instance().find(name)) {
    require(SchemaRegistry::is_valid(*s->request_received, *fast->payload) ==
                SchemaRegistry::is_valid(*s->request_wire, *f->payload),
            "the received-form request check and the wire check disagree");
    require(SchemaRegistry::is_valid(*s->response_received, *fast->payload) ==
                SchemaRegistry::is_valid(*s->response_wire, *f->payload),
            "the received-form confirmation check and the wire check disagree");
  }
}

}  // namespace

int ocpp_frame(const std::uint8_t* data, std::size_t size) {
  init_service_environment();
  const std::string_view text = as_text(data, size);
  // As the session reads: into an arena.
  unsigned char buffer[16 * 1024];
  json::monotonic_resource arena(buffer, sizeof buffer);
  const json::storage_ptr sp(&arena);
  json::value doc(sp);
  const auto parsed = ocpp::read_frame(text, doc);
  check_one_pass_reading(text, parsed);

  if (const auto* e = std::get_if<ocpp::FrameError>(&parsed)) {
    if (e->answerable()) check_answer_id(e->id);
    return 0;
  }
  const auto& f = std::get<ocpp::Frame>(parsed);
  check_answer_id(f.id);
  if (f.type == ocpp::MessageType::kCallError) return 0;

  // A CALL is checked as its action's request; any payload also as that action's confirmation.
  // A CALLRESULT names no action: its id does here ([3, "Heartbeat", {...}]).
  const std::string_view name = f.type == ocpp::MessageType::kCall ? f.action : f.id;
  const auto* s = SchemaRegistry::instance().find(name);
  const json::object& payload = f.payload->get_object();
  const json::object snake = ocpp::to_snake_case(payload);
  if (s) {
    full_valid(*s->request_wire, *f.payload, "request");
    full_valid(*s->response_wire, *f.payload, "confirmation");
    check_outgoing(*s->request_snake, *s->request_wire, snake, *s, true);
    check_outgoing(*s->response_snake, *s->response_wire, snake, *s, false);
    // The payload as the API receives it, already under snake_case keys.
    check_outgoing(*s->request_snake, *s->request_wire, payload, *s, true);
    check_outgoing(*s->response_snake, *s->response_wire, payload, *s, false);
  }
  return 0;
}

}  // namespace ocpp_fuzz
