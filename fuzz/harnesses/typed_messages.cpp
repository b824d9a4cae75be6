// A payload read as an action's typed request and confirmation, in the three forms: the typed
// reading takes exactly what the general validator passes, refuses with the validator's code and
// wording, and what it takes writes back as a message that reads again into an equal value, says
// what the payload said, and passes the validator. Input: the action's name on the first line,
// the payload's JSON text after it.
#include <boost/json.hpp>

#include "harnesses/support.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/naming.hpp"
#include "ocpp/schema_registry.hpp"
#include "support/typed_judge.hpp"

namespace ocpp_fuzz {

namespace {

namespace json = boost::json;
using ocpp::SchemaRegistry;
using ocpp::messages::Form;

void check(const typed_judge::Entry& entry, bool request, Form form, const json::value& payload) {
  const auto& schema = ocpp::messages::schema_of(*SchemaRegistry::instance().find(entry.action), request, form);
  const auto expected = SchemaRegistry::check(schema, payload);
  const auto got = (request ? entry.request : entry.confirmation)(payload, form);
  const std::string what = std::string(entry.action) + (request ? ".req" : ".conf") + " form " +
                           std::to_string(static_cast<int>(form)) + ": " + json::serialize(payload);
  if (got.violation.has_value() != expected.has_value())
    violation("the typed reading " + std::string(got.violation ? "refuses" : "takes") + " what the validator " +
              (expected ? "refuses" : "passes") + " (" + what + ")");
  if (expected) {
    require(got.violation->code == expected->code && got.violation->message == expected->message,
            "the typed reading words a refusal otherwise than the validator (" + what + "): " +
                std::string(got.violation->code) + " " + got.violation->message);
    return;
  }
  require(got.reads_back, "a typed message does not read back equal (" + what + "): " + got.written);
  require_json_text(got.written, "a typed message's text");
  const json::value written = json::parse(got.written);
  require(typed_judge::same_json(written, payload), "a typed message writes another payload (" + what + "): " + got.written);
  require(!SchemaRegistry::check(schema, written), "a typed message writes what the validator refuses (" + what +
                                                       "): " + got.written);
}

}  // namespace

int typed_messages(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  const auto* entry = typed_judge::find(text.substr(0, nl));
  if (!entry) return 0;
  boost::system::error_code ec;
  const json::value wire = json::parse(text.substr(nl + 1), ec);
  if (ec) return 0;
  const json::value snake = ocpp::to_snake_case(wire);
  for (bool request : {true, false}) {
    check(*entry, request, Form::wire, wire);
    check(*entry, request, Form::received, snake);
    check(*entry, request, Form::snake, snake);
    // A payload whose keys are already snake_case, as the API hands them over.
    check(*entry, request, Form::snake, wire);
  }
  return 0;
}

}  // namespace ocpp_fuzz
