/*
 * Writes values in two notations: a text form with quoted strings, True, False and None, and JSON
 * with selectable spacing and escaping. The writers append to one output string and call
 * themselves for nested values, while the functions that return a string wrap them. A TextValue is
 * handled by visiting its variant, and one that holds a JSON value passes it to the JSON overload.
 * Both notations share the number writer, but each has its own string escaping. JSON for a
 * TextValue takes two steps: to_json builds a JSON value, then dump_json writes it.
 */
#include "base/text_form.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace ocpp_cs {

namespace {

// Printable as the text form counts it: not a control, separator or unassigned code point.
// Covers the ranges that matter for charge point data; the rest of Unicode counts as printable.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xA0 || c == 0xAD) return false;
  // Unusual spaces, line separators, zero-width characters, direction marks and the byte order
  // mark would be invisible or disturb the line, so they are escaped.
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF)
    return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF) return false;
  return true;
}

}  // namespace

std::string quote_text(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but a text with both
  // kinds gets single quotes and an escaped \'.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    // decode moves i past the bytes it read, which is why the loop header has no step; start
    // remembers where they began.
    const char32_t c = utf8::decode(s, i);
    if (c == utf8::kInvalid) {
      // Bytes that are no UTF-8 show as the bytes they are.
      for (size_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", unsigned(static_cast<unsigned char>(s[k])));
    } else if (c == char32_t(q) || c == U'\\') { out += '\\'; out += char(c); }
    else if (c == U'\n') out += "\\n";
    else if (c == U'\r') out += "\\r";
    else if (c == U'\t') out += "\\t";
    else if (!printable(c)) {
      if (c < 0x100) out += fmt::format("\\x{:02x}", unsigned(c));
      else if (c < 0x10000) out += fmt::format("\\u{:04x}", unsigned(c));
      else out += fmt::format("\\U{:08x}", unsigned(c));
    } else utf8::append(out, c);
  }
  out += q;
  return out;
}

void append_repr_double(std::string& out, double d) {
  // NaN and the infinities have no exponent part, and std::stoi below would throw on them, so they
  // leave first.
  if (std::isnan(d)) { out += "nan"; return; }
  if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
  char buf[64];
  // The scientific form separates digits from magnitude, so the layout can be chosen afterwards:
  // 0.00015 arrives as 1.5e-04 and yields digits "15" with exp -4.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, size_t(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)xx
  const size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  const int exp = std::stoi(std::string(sci.substr(epos + 1)));
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') { neg = true; mant.remove_prefix(1); }
  std::string digits;
  for (char c : mant) if (c != '.') digits += c;
  if (neg) out += '-';
  // Exponent layout, with a sign and at least two exponent digits: 1.5e-7 becomes "1.5e-07" and
  // 1e16 becomes "1e+16".
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) { out += '.'; out.append(digits, 1); }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // The first digit stands at place -exp after the point, so one zero fewer goes before it: exp
    // -4 with digits "15" gives "0." + "000" + "15".
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else if (size_t(exp) + 1 >= digits.size()) {
    // The digits end at or before the point, so zeros fill the gap: 1500 has digits "15" and exp
    // 3, gets two zeros and becomes "1500.0".
    out += digits;
    out.append(size_t(exp) + 1 - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.25 has digits "1225" and exp 1, so two digits go
    // before it.
    out.append(digits, 0, size_t(exp) + 1);
    out += '.';
    out.append(digits, size_t(exp) + 1);
  }
}

std::string repr_double(double d) {
  std::string s;
  append_repr_double(s, d);
  return s;
}

namespace {

void append_datetime_form(std::string& out, const DateTime& t) {
  out += fmt::format("datetime.datetime({}, {}, {}, {}, {}", t.year, t.month, t.day, t.hour, t.minute);
  // The arguments are positional, so a zero second is still written when microseconds follow:
  // second 0 and microsecond 5 end in ", 0, 5".
  if (t.second != 0 || t.microsecond != 0) out += fmt::format(", {}", t.second);
  if (t.microsecond != 0) out += fmt::format(", {}", t.microsecond);
  out += ')';
}

// The callback appends its item to out itself; this helper adds just the separators, so an empty
// sequence writes nothing.
template <class Seq, class F>
void append_joined(std::string& out, const Seq& seq, F&& each) {
  bool first = true;
  for (const auto& item : seq) {
    if (!first) out += ", ";
    first = false;
    each(item);
  }
}

}  // namespace

void append_text_form(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "None"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "True" : "False"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: append_repr_double(out, v.get_double()); break;
    case boost::json::kind::string: out += quote_text(v.get_string()); break;
    case boost::json::kind::array:
      out += '[';
      // Each level of nesting is a level of recursion, here and in the JSON writer, so stack use
      // grows with the depth of the value.
      append_joined(out, v.get_array(), [&](const boost::json::value& x) { append_text_form(out, x); });
      out += ']';
      break;
    case boost::json::kind::object:
      out += '{';
      append_joined(out, v.get_object(), [&](const boost::json::key_value_pair& kv) {
        out += quote_text(kv.key());
        out += ": ";
        append_text_form(out, kv.value());
      });
      out += '}';
      break;
  }
}

void append_text_form(std::string& out, const TextValue& value) {
  // The chain has no final else: an alternative added to Storage without a branch here would
  // compile and write nothing.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) out += "None";
        else if constexpr (std::is_same_v<T, bool>) out += x ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::int64_t>) out += std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) append_repr_double(out, x);
        else if constexpr (std::is_same_v<T, std::string>) out += quote_text(x);
        else if constexpr (std::is_same_v<T, TextList>) {
          out += '[';
          append_joined(out, x, [&](const TextValue& i) { append_text_form(out, i); });
          out += ']';
        } else if constexpr (std::is_same_v<T, TextMap>) {
          out += '{';
          append_joined(out, x, [&](const auto& kv) {
            out += quote_text(kv.first);
            out += ": ";
            append_text_form(out, kv.second);
          });
          out += '}';
        } else if constexpr (std::is_same_v<T, DateTime>) append_datetime_form(out, x);
        else if constexpr (std::is_same_v<T, TextEnum>) {
          out += '<';
          out += x.enum_name;
          out += '.';
          out += x.member_name;
          out += ": ";
          // Names stand bare while a text value is quoted, as in <Color.red: 'R'>; the variant has
          // two alternatives, so anything else is an integer.
          if (auto s = std::get_if<std::string>(&x.value)) out += quote_text(*s);
          else out += std::to_string(std::get<std::int64_t>(x.value));
          out += '>';
        } else if constexpr (std::is_same_v<T, TextObject>) {
          out += x.type_name;
          out += '(';
          append_joined(out, x.fields, [&](const auto& kv) {
            // Field names are written without quotes, unlike the keys of a TextMap.
            out += kv.first;
            out += '=';
            append_text_form(out, kv.second);
          });
          out += ')';
        } else if constexpr (std::is_same_v<T, boost::json::value>) append_text_form(out, x);
      },
      value.v);
}

std::string text_form(const TextValue& v) {
  std::string s;
  append_text_form(s, v);
  return s;
}

std::string plain_text(const TextValue& v) {
  // Only the outermost text loses its quotes: a list holding a still gives ['a'].
  if (auto s = std::get_if<std::string>(&v.v)) return *s;
  // A JSON string inside a TextValue is a different alternative from std::string and needs its own
  // test, or it would come out quoted.
  if (auto j = std::get_if<boost::json::value>(&v.v); j && j->is_string()) return std::string(j->get_string());
  if (auto d = std::get_if<DateTime>(&v.v)) return d->space_form();
  return text_form(v);
}

void append_json_string(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of characters that stand for themselves go in at once.
    size_t plain = i;
    // For ab"c the run ab is copied whole, the quote is escaped by the switch below, and c forms
    // the next run.
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain != i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      // Going back to the loop condition matters: the run may have reached the end, and s[i] below
      // needs a character.
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b < 0x20) out += fmt::format("\\u{:04x}", unsigned(b));
          else out += char(b);
      }
      continue;
    }
    const size_t start = i;
    const char32_t decoded = utf8::decode(s, i);
    // Well-formed characters keep their original bytes when non-ASCII output is allowed.
    if (decoded != utf8::kInvalid && !ascii_only) { out.append(s.substr(start, i - start)); continue; }
    // Outside text (request paths, percent-decoded parameters) may hold bytes that are no UTF-8;
    // a JSON text must be UTF-8 throughout, so each ill-formed sequence becomes U+FFFD.
    char32_t c = decoded == utf8::kInvalid ? utf8::kReplacement : decoded;
    // With non-ASCII allowed, only the replacement for an ill-formed sequence gets this far.
    if (!ascii_only) { utf8::append(out, c); continue; }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", unsigned(0xD800 + (c >> 10)), unsigned(0xDC00 + (c & 0x3FF)));
    } else {
      out += fmt::format("\\u{:04x}", unsigned(c));
    }
  }
  out += '"';
}

void append_json(std::string& out, const boost::json::value& v, JsonStyle st) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: {
      // JSON has no literal for NaN or the infinities; null is what JSON writers elsewhere use
      // (JSON.stringify), and every reader accepts it.
      const double d = v.get_double();
      // The text form of a finite double is also valid JSON, exponents included, and 6.0 stays
      // "6.0" instead of turning into an integer.
      if (std::isfinite(d)) append_repr_double(out, d);
      else out += "null";
      break;
    }
    case boost::json::kind::string: append_json_string(out, v.get_string(), st.ascii_only); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v.get_array()) {
        if (!first) out += st.spaced ? ", " : ",";
        first = false;
        append_json(out, x, st);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += st.spaced ? ", " : ",";
        first = false;
        // Keys pass through the same escaping as string values, so quotes or control characters in
        // them cannot break the output.
        append_json_string(out, kv.key(), st.ascii_only);
        out += st.spaced ? ": " : ":";
        append_json(out, kv.value(), st);
      }
      out += '}';
      break;
    }
  }
}

std::string dump_json(const boost::json::value& v, JsonStyle style) {
  std::string s;
  append_json(s, v, style);
  return s;
}

boost::json::value to_json(const TextValue& value) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, TextList>) {
          boost::json::array a;
          for (const auto& i : x) a.push_back(to_json(i));
          return a;
        } else if constexpr (std::is_same_v<T, TextMap>) {
          boost::json::object o;
          // Assigning by key means a repeated key keeps its last value, whereas the text form of
          // the same TextMap prints every pair.
          for (const auto& [k, val] : x) o[k] = to_json(val);
          return o;
        } else if constexpr (std::is_same_v<T, DateTime>) return boost::json::string(x.iso_form());
        else if constexpr (std::is_same_v<T, TextEnum>) {
          // Only the value of an enumeration member reaches the JSON; both of its names are
          // dropped.
          if (auto s = std::get_if<std::string>(&x.value)) return boost::json::string(*s);
          return std::get<std::int64_t>(x.value);
        } else if constexpr (std::is_same_v<T, TextObject>) {
          boost::json::object o;
          // The type name is left out, so objects of different types with equal fields give the
          // same JSON.
          for (const auto& [k, val] : x.fields) o[k] = to_json(val);
          return o;
        } else if constexpr (std::is_same_v<T, std::string>) return boost::json::string(x);
        else return boost::json::value(x);
      },
      value.v);
}

}  // namespace ocpp_cs
