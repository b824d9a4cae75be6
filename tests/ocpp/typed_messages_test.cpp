// The typed reading of the OCPP 1.6 messages against the general validator: for every action, both
// directions and the three forms, over messages built to fit each schema, many damaged copies of
// them and the payloads of the committed fuzz corpora, the typed reading takes exactly what the
// validator passes, refuses with the validator's code and wording, and what it takes writes back
// as the same message.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ocpp/frames.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/naming.hpp"
#include "ocpp/schema_registry.hpp"
#include "ocpp/schemas.hpp"
#include "support/build_paths.hpp"
#include "support/schema_samples.hpp"
#include "support/typed_judge.hpp"

namespace json = boost::json;
namespace messages = ocpp::messages;
using messages::Form;
using ocpp::SchemaRegistry;

namespace {

// These are the forms every comparison below runs over. Form::tolerant has a name in name_of but
// is not in this list, so none of the loops judges it.
constexpr Form kForms[] = {Form::wire, Form::received, Form::snake};

// The switch has no default, so a compiler that checks enum switches can point at a newly added
// form. The return after it serves only a value outside the enumeration.
const char* name_of(Form f) {
  switch (f) {
    case Form::wire: return "wire";
    case Form::received: return "received";
    case Form::snake: return "snake";
    case Form::tolerant: return "tolerant";
  }
  return "?";
}

// The payload as that form carries it.
json::value in_form(const json::value& wire, Form form) {
  // Received and snake get the same converted payload; what sets them apart is the schema that
  // compare picks. A timestamp of "not a time", for instance, passes as received and is refused as
  // snake.
  return form == Form::wire ? wire : ocpp::to_snake_case(wire);
}

// Counts the verdicts of one run. Besides being printed at the end, the valid count lets a caller
// see whether a single comparison took its payload, by reading it before and after.
struct Tally {
  int valid = 0, invalid = 0;
};

// One payload, one judge: the same verdict as the validator, the same code and wording when
// refused, and a faithful written form when taken.
void compare(const typed_judge::Entry& entry, bool request, Form form, const json::value& payload,
             const std::string& what, Tally& tally) {
  // The ASSERT checks here return from compare alone, not from the test that called it, so a
  // caller that wants to stop has to ask HasFatalFailure itself.
  const auto* schemas = SchemaRegistry::instance().find(entry.action);
  ASSERT_NE(schemas, nullptr) << entry.action;
  const auto& schema = messages::schema_of(*schemas, request, form);
  // An empty result means the payload passes; otherwise it holds the code and message that the
  // typed reading has to match.
  const auto expected = SchemaRegistry::check(schema, payload);
  const auto got = (request ? entry.request : entry.confirmation)(payload, form);
  const std::string where = what + " as " + std::string(entry.action) + (request ? ".req" : ".conf") + " (" +
                            name_of(form) + "): " + json::serialize(payload);
  // This has to be fatal: the branch below looks only at expected and then dereferences
  // got.violation, which would be empty if the two judges disagreed.
  ASSERT_EQ(got.violation.has_value(), expected.has_value()) << where;
  if (expected) {
    ++tally.invalid;
    EXPECT_EQ(got.violation->code, expected->code) << where;
    EXPECT_EQ(got.violation->message, expected->message) << where;
    return;
  }
  ++tally.valid;
  EXPECT_TRUE(got.reads_back) << where << " written as " << got.written;
  // The written text is parsed again rather than compared as a string, since the same number or
  // text can be spelled in more than one way. Text that is not JSON makes parse throw, which gtest
  // reports as a failure of the test.
  const json::value written = json::parse(got.written);
  EXPECT_TRUE(typed_judge::same_json(written, payload)) << where << " written as " << got.written;
  // What was written must also pass the very schema its source passed, so a writer that uses the
  // wrong key spelling for the form is caught here too.
  EXPECT_FALSE(SchemaRegistry::check(schema, written)) << where << " written as " << got.written;
}

// Values at the edges of what the typed reading decides: NUL inside texts, lengths counted in
// characters (two, three and four bytes each), the 32-bit bounds of integers, integers written as
// fractions and counts beyond 64 signed bits.
std::vector<json::value> edge_values() {
  // The texts with a NUL are built from a pointer and a length, because a plain literal would end
  // at the NUL: "Accepted\0x" is 8 + 1 + 1 = 10 characters. The integers just past the 32-bit
  // bounds are widened to 64 bits before the 1 is added or taken away, as the sum would overflow
  // in 32 bits.
  std::vector<json::value> v = {
      json::value(std::string_view("Accepted\0x", 10)),
      json::value(std::string_view("2024-05-01T10:00:00Z\0x", 22)),
      json::value(std::string_view("\0", 1)),
      json::value(std::numeric_limits<std::int32_t>::max()),
      json::value(std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1),
      json::value(std::numeric_limits<std::int32_t>::min()),
      json::value(std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1),
      json::value(std::numeric_limits<std::int64_t>::max()),
      json::value(std::uint64_t{1} << 63),
      json::value(-0.0),
      json::value(0.30000000000000004),
      json::value("2024-05-01T10:00:00z"),
      json::value("2024-02-29T23:59:60.123-23:59"),
  };
  // Each string grows by one character per turn, and these take two, three and four bytes in
  // UTF-8. After 20 turns all three hold 20 characters, but 40, 60 and 80 bytes.
  std::string e, euro, face;
  for (int i = 0; i < 26; ++i) {
    e += "\xc3\xa9";
    euro += "\xe2\x82\xac";
    face += "\xf0\x9f\x98\x80";
    // The index is one less than the length, so the copies kept have 20, 21, 25 and 26 characters.
    // A limit of 20 must take the first and refuse the second; a count of bytes would refuse both.
    if (i == 19 || i == 20 || i == 24 || i == 25) {
      v.emplace_back(e);
      v.emplace_back(euro);
      v.emplace_back(face);
    }
  }
  return v;
}

// Goes from the schemas to the typed entries, so a schema without a typed form fails the lookup
// below instead of being passed over.
TEST(TypedMessages, AgreeWithTheValidatorOnSamplesAndDamagedCopies) {
  const auto edges = edge_values();
  Tally tally;
  for (const auto& [stem, text] : ocpp::schemas::all()) {
    const json::value doc = json::parse(text);
    std::string_view name = stem;
    // The direction is read off the schema's name: "AuthorizeResponse" gives a confirmation and
    // the action "Authorize", while "Authorize" is left whole and gives a request.
    const bool request = !name.ends_with("Response");
    if (!request) name.remove_suffix(std::string_view("Response").size());
    const auto* entry = typed_judge::find(name);
    ASSERT_NE(entry, nullptr) << name << " has no typed form";
    // The first round leaves the optional fields out, the second fills them in, so both the absent
    // and the present case of an optional member are read and written.
    for (bool all : {false, true}) {
      // The sample is built once under the wire keys, and in_form then respells it, so the three
      // forms are judged on the same content.
      const json::value wire = schema_samples::sample(doc, doc.as_object(), all);
      for (const Form form : kForms) {
        const json::value payload = in_form(wire, form);
        const std::string what = std::string(stem) + (all ? " with all fields" : " with required fields");
        // compare is content when both judges refuse, so agreement alone would not show that the
        // sample fits its schema. The count has to go up by exactly one for that.
        const int before = tally.valid;
        compare(*entry, request, form, payload, what, tally);
        EXPECT_EQ(tally.valid, before + 1) << what << " (" << name_of(form) << ") should be valid";
        // No verdict is laid down for a damaged copy, since a change may leave the message valid.
        // Only agreement with the validator is asked, and the tally shows how the copies fell.
        schema_samples::damaged(
            payload, [&](const json::value& v) { compare(*entry, request, form, v, what + ", damaged", tally); },
            edges);
        // A fatal failure inside compare has only left compare, so the loops would go on without
        // this check.
        if (HasFatalFailure()) return;
      }
    }
  }
  std::printf("samples and damaged copies: %d taken, %d refused\n", tally.valid, tally.invalid);
}

// Binary mode keeps the bytes as they are stored, line ends included. A file that cannot be opened
// gives an empty string, which the caller's loop then passes over as having no lines.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Corpus files are taken apart line by line and each line is tried as a frame. Lines that do not
// parse are expected here and skipped, because this test is about payloads and not about framing.
TEST(TypedMessages, AgreeWithTheValidatorOnTheFuzzCorpora) {
  namespace fs = std::filesystem;
  int payloads = 0;
  Tally tally;
  for (const char* corpus : {"ocpp_frame", "session"}) {
    const fs::path dir = fs::path(test_paths::fuzz_dir()) / "corpus" / corpus;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (const auto& file : fs::directory_iterator(dir)) {
      const std::string content = read_file(file.path());
      // rest and line are views into content, so content has to stay alive and unchanged until the
      // loop over the lines is done.
      std::string_view rest = content;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // The last line may have no newline. Then find gives npos, and npos + 1 would wrap round
        // to 0, take nothing away and leave the loop running for ever; removing the whole rest
        // ends it.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        json::value doc;
        const auto parsed = ocpp::read_frame(line, doc);
        const auto* f = std::get_if<ocpp::Frame>(&parsed);
        // A CALLERROR carries an error and not the payload of an action, so there is no action
        // schema to hold it against.
        if (!f || f->type == ocpp::MessageType::kCallError) continue;
        // A CALLRESULT names no action; the corpora name it by the id ([3, "Heartbeat", {...}]).
        const bool request = f->type == ocpp::MessageType::kCall;
        const auto* own = typed_judge::find(request ? f->action : f->id);
        // Frames naming an action without a typed form are left out before the count, so payloads
        // holds only those that were really compared.
        if (!own) continue;
        ++payloads;
        const std::string what = std::string(corpus) + "/" + file.path().filename().string();
        // Its own action first, then every other one: mostly refusals, each worded as the validator does.
        for (const Form form : kForms) {
          const json::value payload = in_form(*f->payload, form);
          compare(*own, request, form, payload, what, tally);
          // entries() is walked whole and in both directions, so with n entries one payload gives
          // 1 + 2n comparisons in each form. A message rarely fits a foreign schema, which makes
          // this the main source of refusals to compare.
          for (const auto& other : typed_judge::entries())
            for (bool r : {true, false}) compare(other, r, form, payload, what + " (as another action)", tally);
        }
      }
    }
  }
  // Without these two checks an empty corpus, or one in which no frame was recognised, would pass
  // with nothing compared.
  EXPECT_GT(payloads, 0);
  EXPECT_GT(tally.valid, 0);
  std::printf("corpus payloads of a known action: %d; verdicts compared: %d taken, %d refused\n", payloads,
              tally.valid, tally.invalid);
}

// Payloads whose verdict depends on one rule, each compared with the validator and with the
// verdict the rule gives, so that both judges agreeing on a wrong reading fails too.
TEST(TypedMessages, RulesAtTheirEdges) {
  // valid is the verdict written down by hand. It is kept apart from the validator's answer, which
  // compare fetches for itself.
  struct Case {
    const char* action;
    bool request;
    Form form;
    std::string payload;
    bool valid;
  };
  auto idtag = [](std::string_view tag) { return R"({"idTag":")" + std::string(tag) + R"("})"; };
  std::string twenty_e, twenty_one_e;
  for (int i = 0; i < 20; ++i) twenty_e += "\xc3\xa9";
  twenty_one_e = twenty_e + "\xc3\xa9";
  // Both status texts stop before the closing brace, so a case can add a timestamp or just close
  // the object.
  const std::string kStatus = R"({"connectorId":1,"errorCode":"NoError","status":"Available")";
  const std::string kSnakeStatus = R"({"connector_id":1,"error_code":"NoError","status":"Available")";
  // The text breaks off right after "limit":, and each case supplies the number and then "}]}}}",
  // which closes the period, the list, the schedule, the profile and the payload.
  const std::string kPeriod =
      R"({"connectorId":1,"csChargingProfiles":{"chargingProfileId":1,"stackLevel":0,"chargingProfilePurpose":"TxProfile",)"
      R"("chargingProfileKind":"Relative","chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":)";
  // Neighbouring rows change one thing and flip the verdict: connectorId 2147483647 is taken and
  // 2147483648 refused, and 1.0 is refused where 1 passes. A limit may have one decimal, so 16.3
  // passes and 16.35 does not. When adding a rule, put in a row on each side of its edge.
  const Case cases[] = {
      {"Authorize", true, Form::wire, idtag(std::string(20, 'a')), true},
      {"Authorize", true, Form::wire, idtag(std::string(21, 'a')), false},
      {"Authorize", true, Form::wire, idtag(twenty_e), true},  // 40 bytes, 20 characters
      {"Authorize", true, Form::wire, idtag(twenty_one_e), false},
      {"Authorize", true, Form::wire, idtag("a\\u0000" + std::string(30, 'b')), true},  // counted up to the NUL
      {"Authorize", true, Form::wire, R"({"idTag":"a","extra":1})", false},
      {"Authorize", true, Form::wire, R"({"id_tag":"a"})", false},
      {"Authorize", true, Form::received, R"({"id_tag":"a"})", true},
      {"Authorize", true, Form::received, R"({"idTag":"a"})", false},
      {"Authorize", false, Form::wire, R"({"idTagInfo":{"status":"Accepted\u0000x"}})", true},
      {"Authorize", false, Form::wire, R"({"idTagInfo":{"status":"accepted"}})", false},
      {"Authorize", false, Form::wire, R"({"idTagInfo":{}})", false},
      {"StatusNotification", true, Form::wire, kStatus + R"(,"timestamp":"not a time"})", true},
      {"StatusNotification", true, Form::received, kSnakeStatus + R"(,"timestamp":"not a time"})", true},
      {"StatusNotification", true, Form::snake, kSnakeStatus + R"(,"timestamp":"not a time"})", false},
      {"StatusNotification", true, Form::snake, kSnakeStatus + R"(,"timestamp":"2024-05-01T10:00:00Z"})", true},
      {"StatusNotification", true, Form::snake, kSnakeStatus + R"(,"timestamp":"2024-05-01T10:00:00Z\u0000junk"})", true},
      {"StatusNotification", true, Form::snake, kSnakeStatus + R"(,"timestamp":"2023-02-29T10:00:00Z"})", false},
      {"StatusNotification", true, Form::snake, kStatus + "}", false},
      {"StatusNotification", true, Form::wire, R"({"connectorId":2147483647,"errorCode":"NoError","status":"Available"})", true},
      {"StatusNotification", true, Form::wire, R"({"connectorId":2147483648,"errorCode":"NoError","status":"Available"})", false},
      {"StatusNotification", true, Form::wire, R"({"connectorId":-2147483648,"errorCode":"NoError","status":"Available"})", true},
      {"StatusNotification", true, Form::wire, R"({"connectorId":1.0,"errorCode":"NoError","status":"Available"})", false},
      {"SetChargingProfile", true, Form::wire, kPeriod + "16.3}]}}}", true},
      {"SetChargingProfile", true, Form::wire, kPeriod + "16}]}}}", true},
      {"SetChargingProfile", true, Form::wire, kPeriod + "16.35}]}}}", false},
      {"SetChargingProfile", true, Form::wire, kPeriod + "9223372036854775807}]}}}", true},
      {"SetChargingProfile", true, Form::wire, kPeriod + "9223372036854775808}]}}}", false},  // no number to the validator
      {"SetChargingProfile", true, Form::wire, kPeriod + "\"16\"}]}}}", false},
      {"GetInstalledCertificateIds", false, Form::wire, R"({"status":"Accepted","certificateHashData":[]})", false},
      {"Heartbeat", true, Form::wire, "{}", true},
      {"Heartbeat", true, Form::wire, R"({"x":1})", false},
      {"Heartbeat", true, Form::wire, "[]", false},
  };
  for (const auto& c : cases) {
    const json::value payload = json::parse(c.payload);
    const auto* entry = typed_judge::find(c.action);
    ASSERT_NE(entry, nullptr) << c.action;
    const auto got = (c.request ? entry->request : entry->confirmation)(payload, c.form);
    // Checked against the hand-written verdict first; the comparison with the validator follows on
    // the same payload, so a failure shows which of the two the typed reading departs from.
    EXPECT_EQ(!got.violation, c.valid) << c.action << " (" << name_of(c.form) << ") " << c.payload;
    // compare needs a tally to count into, but the counts of a single case are not used.
    Tally tally;
    compare(*entry, c.request, c.form, payload, "edge case", tally);
  }
}

// The members are set out of order on purpose of the check: status comes first here and last in
// the text. For a message that was not read from a payload, the order of assignment leaves no
// trace.
TEST(TypedMessages, WritesInSchemaOrderWithoutAbsentFields) {
  messages::StatusNotificationRequest m;
  m.status = messages::StatusNotificationStatus::SuspendedEVSE;
  m.info = "plug";
  m.connector_id = 2;
  m.error_code = messages::StatusNotificationErrorCode::NoError;
  // The defaults differ between the two writers: to_json_text uses the camelCase keys of the wire,
  // to_json_object the snake_case ones. A caller who wants the other spelling has to pass Keys.
  EXPECT_EQ(messages::to_json_text(m), R"({"connectorId":2,"errorCode":"NoError","info":"plug","status":"SuspendedEVSE"})");
  EXPECT_EQ(json::serialize(messages::to_json_object(m)),
            R"({"connector_id":2,"error_code":"NoError","info":"plug","status":"SuspendedEVSE"})");

  messages::MeterValuesRequest mv;
  mv.connector_id = 1;
  // The sampled value is filled by position, so the empty braces stand for absent fields and must
  // keep their places. They leave no key in the text, and the enumerators come out in their wire
  // spelling: L1_N as "L1-N".
  mv.meter_value.push_back({"2024-05-01T10:00:00Z", {{"1.5", {}, {}, messages::Measurand::Energy_Active_Import_Register,
                                                       messages::Phase::L1_N, {}, messages::SampledValueUnit::kWh}}});
  EXPECT_EQ(messages::to_json_text(mv),
            R"({"connectorId":1,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[{"value":"1.5",)"
            R"("measurand":"Energy.Active.Import.Register","phase":"L1-N","unit":"kWh"}]}]})");
  // Only the keys change with the spelling; values such as "Energy.Active.Import.Register" stay
  // the same.
  EXPECT_EQ(messages::to_json_text(mv, messages::Keys::snake),
            R"({"connector_id":1,"meter_value":[{"timestamp":"2024-05-01T10:00:00Z","sampled_value":[{"value":"1.5",)"
            R"("measurand":"Energy.Active.Import.Register","phase":"L1-N","unit":"kWh"}]}]})");
  // The value form holds the same members in the same order as the text form.
  EXPECT_EQ(json::serialize(messages::to_json_object(mv, messages::Keys::camel)), messages::to_json_text(mv));

  // Fractions keep their point and numbers JSON cannot hold are written as null, as the frame
  // writers write them; empty lists and objects stay.
  messages::ChargingSchedule schedule;
  schedule.charging_rate_unit = messages::ChargingRateUnit::W;
  // The first period leaves its third field empty, so numberPhases is missing from its text, while
  // the second writes 3.
  schedule.charging_schedule_period = {{0, 16.0, {}}, {60, std::numeric_limits<double>::infinity(), 3}};
  schedule.min_charging_rate = 0.1;
  EXPECT_EQ(messages::to_json_text(schedule),
            R"({"chargingRateUnit":"W","chargingSchedulePeriod":[{"startPeriod":0,"limit":16.0},)"
            R"({"startPeriod":60,"limit":null,"numberPhases":3}],"minChargingRate":0.1})");
  messages::GetConfigurationRequest none;
  // emplace makes the optional list present but empty, which is written as []. Without it the key
  // would be left out altogether, as absent fields are.
  none.key.emplace();
  EXPECT_EQ(messages::to_json_text(none), R"({"key":[]})");
  EXPECT_EQ(messages::to_json_text(messages::HeartbeatRequest{}), "{}");
}

// A message read from a payload writes its fields in the payload's order, at every depth (the
// history records have always listed them as the charge point sent them); a field set after
// reading still comes out, and the order is no part of the value.
TEST(TypedMessages, WritesAReadMessageInTheOrderReceived) {
  // The order differs from the schema's at three depths: meterValue before connectorId,
  // sampledValue before timestamp, and unit before value.
  const std::string received =
      R"({"meterValue":[{"sampledValue":[{"unit":"Wh","value":"10","measurand":"Energy.Active.Import.Register"},)"
      R"({"value":"16"}],"timestamp":"2024-05-01T10:00:00Z"}],"connectorId":1})";
  messages::MeterValuesRequest m;
  // read returns the violation, so a false result means the payload was taken. The call needs no
  // namespace because the message argument brings in its own.
  ASSERT_FALSE(read(json::parse(received), m));
  EXPECT_EQ(messages::to_json_text(m), received);
  EXPECT_EQ(json::serialize(messages::to_json_object(m, messages::Keys::camel)), received);

  // The same values set by hand, with no payload order to remember, so this message is written in
  // schema order.
  messages::MeterValuesRequest schema_order;
  schema_order.connector_id = 1;
  schema_order.meter_value.push_back(
      {"2024-05-01T10:00:00Z",
       {{"10", {}, {}, messages::Measurand::Energy_Active_Import_Register, {}, {}, messages::SampledValueUnit::Wh},
        {"16", {}, {}, {}, {}, {}, {}}}});
  // The two are equal although their texts differ. If the remembered order took part in the
  // comparison, a message read from a payload could not be matched with one built in code.
  EXPECT_EQ(m, schema_order);
  EXPECT_NE(messages::to_json_text(schema_order), received);

  // transactionId was not in the payload and so has no place in the remembered order; it is
  // written after the fields that were received.
  m.transaction_id = 7;
  EXPECT_EQ(messages::to_json_text(m),
            R"({"meterValue":[{"sampledValue":[{"unit":"Wh","value":"10","measurand":"Energy.Active.Import.Register"},)"
            R"({"value":"16"}],"timestamp":"2024-05-01T10:00:00Z"}],"connectorId":1,"transactionId":7})");

  // Read again, nothing of the earlier order stays.
  ASSERT_FALSE(read(json::parse(R"({"transactionId":3,"connectorId":2,"meterValue":[]})"), m));
  // The new payload puts transactionId first where the earlier text had it last, so an order kept
  // from before would show. The empty list is still written.
  EXPECT_EQ(messages::to_json_text(m), R"({"transactionId":3,"connectorId":2,"meterValue":[]})");
}

// The generated types against the schemas they come from: every property a described member of
// the same (snake_case) name in the same order, every enumeration member's text one of the
// schema's, and one action entry per action the registry serves.
template <class Message>
void expect_described_as(const json::object& schema, const std::string& what) {
  std::vector<std::string> members;
  // Runs once for each described member at compile-time known types, in the order of description.
  // Members of any access count, so a described private one would show up as a difference too.
  boost::mp11::mp_for_each<boost::describe::describe_members<Message, boost::describe::mod_any_access>>(
      [&](auto d) { members.emplace_back(d.name); });
  std::vector<std::string> properties;
  // A schema without properties leaves the list empty, and the type must then have no described
  // members either.
  if (const auto* p = schema.if_contains("properties"))
    for (const auto& kv : p->as_object()) properties.push_back(ocpp::camel_to_snake(kv.key()));
  // Comparing whole lists catches a missing, an extra, a misnamed and a misplaced member alike.
  // Only the top level of the message is looked at, not the types nested in it.
  EXPECT_EQ(members, properties) << what;
}

template <class Enum>
void expect_texts_round_trip() {
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<Enum>>([](auto d) {
    const std::string_view text = messages::wire_text(d.value);
    EXPECT_FALSE(text.empty()) << d.name;
    // back starts at zero, so the result of from_wire_text is checked as well as the value: an
    // enumerator that is itself zero would compare equal even if nothing had been written.
    Enum back{};
    EXPECT_TRUE(messages::from_wire_text(text, back)) << text;
    EXPECT_EQ(back, d.value) << text;
    std::string shown(text);
    // C++ names cannot hold a dot or a hyphen, so both are turned into underscores before the
    // comparison: "L1-N" becomes L1_N.
    for (char& c : shown)
      if (c == '.' || c == '-') c = '_';
    EXPECT_EQ(shown, d.name);
  });
}

TEST(TypedMessages, TypesMatchTheSchemas) {
  const auto& registry = SchemaRegistry::instance();
  std::size_t actions = 0;
  // Actions is a list of types; the loop hands over an object of each one, and decltype gets the
  // type back for use as a template argument.
  boost::mp11::mp_for_each<messages::Actions>([&](auto action) {
    using Action = decltype(action);
    ++actions;
    EXPECT_NE(registry.find(Action::name), nullptr) << Action::name;
    // These are settled while compiling, so a request and confirmation swapped in an action, or
    // traits that lead back to another action, stop the build before any test runs.
    static_assert(messages::MessageTraits<typename Action::Request>::is_request);
    static_assert(!messages::MessageTraits<typename Action::Confirmation>::is_request);
    static_assert(std::is_same_v<typename messages::MessageTraits<typename Action::Request>::Action, Action>);
    for (const auto& [stem, text] : ocpp::schemas::all()) {
      if (stem == Action::name)
        expect_described_as<typename Action::Request>(json::parse(text).as_object(), std::string(stem));
      if (stem == std::string(Action::name) + "Response")
        expect_described_as<typename Action::Confirmation>(json::parse(text).as_object(), std::string(stem));
    }
  });
  // Each typed action was found in the registry above; equal counts add the other direction, that
  // the registry serves no action without a type.
  EXPECT_EQ(actions, registry.action_count());
  // The enumerations are named one by one, so a new one is only covered after a line is added for
  // it.
  expect_texts_round_trip<messages::Measurand>();
  expect_texts_round_trip<messages::Phase>();
  expect_texts_round_trip<messages::SampledValueContext>();
  expect_texts_round_trip<messages::StatusNotificationErrorCode>();
  expect_texts_round_trip<messages::HashAlgorithm>();
  // A value outside the enumeration has the empty text, which is why the round trip above demands
  // that the real ones are not empty.
  EXPECT_EQ(messages::wire_text(static_cast<messages::Phase>(99)), "");
  messages::Phase p{};
  // The C++ name is not accepted in place of the wire text: that phase is spelled "L1-N" there.
  EXPECT_FALSE(messages::from_wire_text("L1_N", p));
}

TEST(TypedMessages, ReadsNestedValuesIntoTheirTypes) {
  const json::value payload = json::parse(
      R"({"connectorId":1,"transactionId":7,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z","sampledValue":[)"
      R"({"value":"1.5","context":"Sample.Periodic","measurand":"Energy.Active.Import.Register","unit":"kWh"},)"
      R"({"value":"16","phase":"L1"}]}]})");
  messages::MeterValuesRequest m;
  ASSERT_FALSE(read(payload, m));
  EXPECT_EQ(m.connector_id, 1);
  EXPECT_EQ(m.transaction_id, 7);
  ASSERT_EQ(m.meter_value.size(), 1u);
  ASSERT_EQ(m.meter_value[0].sampled_value.size(), 2u);
  // The first sample sets context, measurand and unit but no phase, the second a phase, so a field
  // carried over from one element to the next would be noticed.
  const auto& first = m.meter_value[0].sampled_value[0];
  EXPECT_EQ(first.value, "1.5");
  EXPECT_EQ(first.context, messages::SampledValueContext::Sample_Periodic);
  EXPECT_EQ(first.measurand, messages::Measurand::Energy_Active_Import_Register);
  EXPECT_EQ(first.unit, messages::SampledValueUnit::kWh);
  EXPECT_FALSE(first.phase);
  EXPECT_EQ(m.meter_value[0].sampled_value[1].phase, messages::Phase::L1);

  // The same payload under snake_case keys in the received form, refused in the wire form.
  messages::MeterValuesRequest snake;
  // The spelling of the keys is no part of the value either: read from snake_case, the message
  // equals the one read from camelCase.
  ASSERT_FALSE(read(ocpp::to_snake_case(payload), snake, Form::received));
  EXPECT_EQ(snake, m);
  // The wire form does not know keys such as connector_id, so the same payload is refused. The
  // result is asserted before its code is read, since it is empty when nothing is wrong.
  const auto refused = read(ocpp::to_snake_case(payload), snake, Form::wire);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "FormationViolation");

  // A message read into one read before holds nothing of the earlier one.
  ASSERT_FALSE(read(json::parse(R"({"connectorId":2,"meterValue":[{"timestamp":"2024-05-01T10:00:00Z",)"
                                R"("sampledValue":[{"value":"7"}]}]})"),
                    m));
  EXPECT_EQ(m.connector_id, 2);
  // transactionId was 7 after the first reading and is not in this payload, so it has to be
  // emptied and not merely left alone. The lists are likewise replaced: one sampled value, not the
  // earlier two with a third added.
  EXPECT_FALSE(m.transaction_id);
  ASSERT_EQ(m.meter_value.size(), 1u);
  ASSERT_EQ(m.meter_value[0].sampled_value.size(), 1u);
  // Comparing with a value that has everything but its text empty checks all the optional fields
  // at once.
  const messages::SampledValue only_value{"7", {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(m.meter_value[0].sampled_value[0], only_value);
}

}  // namespace
