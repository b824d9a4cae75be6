/*
 * Pins the two ways values are written as text: the form Python's repr would give, and JSON in a
 * spaced ASCII style and a compact UTF-8 style. The tables compare complete output, so a change in
 * number format, quoting or spacing shows up. The later tests feed in what JSON cannot carry,
 * namely non-finite numbers and bytes that are not UTF-8, and check what is written in their
 * place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text_form.hpp"

using namespace ocpp_cs;

namespace {

struct Case {
  const char* name;
  TextValue value;
  const char* text;
};

// Gives the nested braces in the table a definite type: the pairs become a TextMap, which is then
// held as a TextValue.
TextValue map(std::initializer_list<std::pair<std::string, TextValue>> items) { return TextMap(items); }

}  // namespace

TEST(TextForm, TableOfValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are written with the fewest digits that read back to the same value and keep ".0"
  // when whole. The exponent form starts at 1e16 and below 1e-4, with at least two exponent
  // digits. Text takes single quotes, switching to double ones only if it holds a single quote and
  // no double quote. A date-time leaves out its seconds when seconds and microseconds are both
  // zero; 7 microseconds at second 0 bring the 0 back.
  const Case cases[] = {
      {"fraction tiny", 1e-05, "1e-05"},
      {"fraction huge", 1e16, "1e+16"},
      {"fraction small mantissa", 2.5e-07, "2.5e-07"},
      {"whole fraction", 230.0, "230.0"},
      {"negative unset", -1.0, "-1.0"},
      {"thousands", 1234.0, "1234.0"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"below 1e16 stays decimal", 1234567890123456.0, "1234567890123456.0"},
      {"1e-4 stays decimal", 0.0001, "0.0001"},
      {"big exponent", 1.5e300, "1.5e+300"},
      {"inf", inf, "inf"},
      {"-inf", -inf, "-inf"},
      {"nan", std::nan(""), "nan"},
      {"whole number", -42, "-42"},
      {"truth", true, "True"},
      {"absent", TextValue{}, "None"},
      {"plain text", "abc", "'abc'"},
      {"single quote switches", "it's", "\"it's\""},
      {"both quotes", "it's \"x\"", "'it\\'s \"x\"'"},
      {"backslash", "a\\b", "'a\\\\b'"},
      {"controls", "a\nb\rc\td", "'a\\nb\\rc\\td'"},
      {"other control", std::string("x\x01y", 3), "'x\\x01y'"},
      {"del", std::string("\x7f"), "'\\x7f'"},
      {"non-ascii printable", "Grüße €", "'Grüße €'"},
      {"non-printable beyond latin", "\xe2\x80\xa8", "'\\u2028'"},
      {"emoji stays", "\xf0\x9f\x94\x8c", "'\xf0\x9f\x94\x8c'"},
      {"empty mapping", TextMap{}, "{}"},
      {"list", TextList{1, "a", 2.0}, "[1, 'a', 2.0]"},
      {"nested mapping",
       map({{"a", map({{"b", TextList{TextValue{}, false}}})}, {"c", 1234.0}}),
       "{'a': {'b': [None, False]}, 'c': 1234.0}"},
      {"date-time minute", DateTime{2024, 5, 1, 10, 0, 0, 0}, "datetime.datetime(2024, 5, 1, 10, 0)"},
      {"date-time seconds", DateTime{2024, 5, 1, 10, 0, 5, 0}, "datetime.datetime(2024, 5, 1, 10, 0, 5)"},
      {"date-time micro", DateTime{2024, 5, 1, 10, 0, 5, 123000},
       "datetime.datetime(2024, 5, 1, 10, 0, 5, 123000)"},
      {"date-time micro at zero second", DateTime{2024, 5, 1, 10, 0, 0, 7},
       "datetime.datetime(2024, 5, 1, 10, 0, 0, 7)"},
      {"text enumeration", TextEnum{"RegistrationStatus", "accepted", std::string("Accepted")},
       "<RegistrationStatus.accepted: 'Accepted'>"},
      {"integer enumeration", TextEnum{"ServiceProvider", "internal", std::int64_t{1}}, "<ServiceProvider.internal: 1>"},
      {"layer object", TextObject{"ChargingSchedulePeriod", {{"start_period", 0}, {"limit", 6.0}, {"number_phases", TextValue{}}}},
       "ChargingSchedulePeriod(start_period=0, limit=6.0, number_phases=None)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.value), c.text) << c.name;
}

TEST(TextForm, JsonValuesKeepTheirKinds) {
  // The parser keeps 1 as an integer and 230.0 as a double, so the text form can write them
  // differently. 1e-5 comes out as "1e-05" whatever its spelling in the source.
  auto j = boost::json::parse(R"({"connectorId": 1, "value": 230.0, "ok": true, "x": null, "l": ["a", 1e-5]})");
  EXPECT_EQ(text_form(TextValue(j)), "{'connectorId': 1, 'value': 230.0, 'ok': True, 'x': None, 'l': ['a', 1e-05]}");
}

TEST(TextForm, PythonJsonDump) {
  auto j = boost::json::parse(R"({"a": "Grüße \ud83d\udd0c", "b": [1, 2.0, 1e16], "c": "q\"\n\u0001"})");
  // The default style escapes everything beyond ASCII, so a character above U+FFFF becomes a
  // surrogate pair. The compact style writes the same character as its UTF-8 bytes, but still
  // escapes the control character U+0001.
  EXPECT_EQ(dump_json(j), R"({"a": "Gr\u00fc\u00dfe \ud83d\udd0c", "b": [1, 2.0, 1e+16], "c": "q\"\n\u0001"})");
  EXPECT_EQ(dump_json(j, kCompactJson), "{\"a\":\"Grüße \xf0\x9f\x94\x8c\",\"b\":[1,2.0,1e+16],\"c\":\"q\\\"\\n\\u0001\"}");
}

TEST(TextForm, JsonNeverCarriesNonFiniteNumbers) {
  // NaN and the infinities have no JSON literal; every JSON writer of the service gives null.
  const boost::json::value j = boost::json::array{std::numeric_limits<double>::quiet_NaN(),
                                                  std::numeric_limits<double>::infinity(),
                                                  -std::numeric_limits<double>::infinity(), 1.5};
  EXPECT_EQ(dump_json(j), "[null, null, null, 1.5]");
  EXPECT_EQ(dump_json(j, kCompactJson), "[null,null,null,1.5]");
}

// Ids from request paths and percent-decoded parameters are bytes, not necessarily UTF-8; every
// JSON text written from them must still be UTF-8 (each ill-formed sequence one U+FFFD) and the
// text form shows such bytes as escapes.
TEST(TextForm, IllFormedBytesNeverReachAJsonText) {
  struct BytesCase {
    const char* name;
    std::string bytes;
    const char* compact;  // JSON string as kCompactJson writes it
    const char* ascii;    // as kPyJson writes it
    const char* text;     // text form
  };
  // The number of replacement characters follows from how far each sequence could still have been
  // valid. E2 82 is the start of a proper three-byte form, so it counts as one. C0 can never start
  // a form and AF cannot stand alone, which makes two. After ED the byte A0 is already not
  // allowed, so ED A0 80 gives three, and F4 90 80 80 gives four in the same way. The literal
  // before "A" is split because the hex escape would otherwise take the letter as a digit.
  const BytesCase cases[] = {
      {"latin-1 byte", "CP\xff", "\"CP\xef\xbf\xbd\"", R"("CP\ufffd")", R"('CP\xff')"},
      {"cut two-byte form", "a\xc3", "\"a\xef\xbf\xbd\"", R"("a\ufffd")", R"('a\xc3')"},
      {"cut three-byte form", "\xe2\x82" "A", "\"\xef\xbf\xbd" "A\"", R"("\ufffdA")", R"('\xe2\x82A')"},
      {"overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd")", R"('\xc0\xaf')"},
      {"encoded surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd\ufffd")",
       R"('\xed\xa0\x80')"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
       R"("\ufffd\ufffd\ufffd\ufffd")", R"('\xf4\x90\x80\x80')"},
      {"well-formed stays", "\xc3\xa4\xf0\x9f\x94\x8c", "\"\xc3\xa4\xf0\x9f\x94\x8c\"", R"("\u00e4\ud83d\udd0c")",
       "'\xc3\xa4\xf0\x9f\x94\x8c'"},
  };
  for (const auto& c : cases) {
    const boost::json::value v = boost::json::string(c.bytes);
    EXPECT_EQ(dump_json(v, kCompactJson), c.compact) << c.name;
    EXPECT_EQ(dump_json(v), c.ascii) << c.name;
    // The text form keeps the original bytes as escapes, so two different ill-formed ids can still
    // be told apart where JSON shows the same U+FFFD for both.
    EXPECT_EQ(quote_text(c.bytes), c.text) << c.name;
    // Keys go through the same writer; a strict reader takes the whole text back.
    const boost::json::object o{{c.bytes, c.bytes}};
    // Boost.JSON rejects ill-formed UTF-8 by default. The error-code overload is used so that a
    // failure is reported with the name of its case instead of an exception ending the loop.
    boost::system::error_code ec;
    boost::json::parse(dump_json(o, kCompactJson), ec);
    EXPECT_FALSE(ec) << c.name;
  }
}
