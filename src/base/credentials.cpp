/*
 * Masks header values whose names suggest credentials, both in parsed headers and in raw text that
 * may not parse. is_credential_header() makes the decision for both paths. The text path scans
 * once from left to right, copies names and punctuation unchanged and replaces only the span that
 * value_end() finds.
 */
#include "base/credentials.hpp"

#include <cctype>

namespace ocpp_cs {

// Case is ignored, and "token", "secret" or "key" may stand anywhere in the name, so "X-Api-Key"
// matches.
bool is_credential_header(std::string_view name) {
  std::string n;
  for (char c : name) n += char(std::tolower(static_cast<unsigned char>(c)));
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie" ||
         n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("key") != std::string::npos;
}

boost::json::object redact_headers(const boost::json::object& headers) {
  boost::json::object r;
  for (const auto& kv : headers)
    r[kv.key()] = is_credential_header(kv.key()) ? boost::json::value("***") : kv.value();
  return r;
}

namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_separator(char c) {
  return is_blank(c) || is_quote(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
         c == '=';
}

// The end of the quoted text starting at `i` (after its closing quote, or the end of `s`).
std::size_t quoted_end(std::string_view s, std::size_t i) {
  const char q = s[i++];
  while (i < s.size() && s[i] != q) i += s[i] == '\\' ? 2 : 1;
  // A backslash skips two characters, so `i` can step past the end of an unclosed text; the result
  // is clamped to the size.
  return i < s.size() ? i + 1 : s.size();
}

// The end of the value starting at `i`: the next "," or closing bracket outside quotes and
// outside the value's own brackets.
std::size_t value_end(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_quote(c)) {
      i = quoted_end(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing mapping and is left for the caller
      // to copy.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
    ++i;
  }
  return i;
}

}  // namespace

// {Authorization: Bearer abc, Accept: x} becomes {Authorization: ***, Accept: x}.
std::string redact_header_text(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::string_view name;
    const std::size_t start = i;
    if (is_quote(s[i])) {
      i = quoted_end(s, i);
      name = s.substr(start + 1, i - start - 1);
      // Text without its closing quote runs to the end of the input and has nothing to strip here.
      if (!name.empty() && name.back() == s[start]) name.remove_suffix(1);
    } else if (!is_separator(s[i])) {
      while (i < s.size() && !is_separator(s[i])) ++i;
      name = s.substr(start, i - start);
    } else {
      out += s[i++];
      continue;
    }
    out.append(s.substr(start, i - start));
    // The value of an ordinary name is not skipped but scanned in turn, so a credential name in a
    // nested mapping is found as well.
    if (!is_credential_header(name)) continue;
    while (i < s.size() && is_blank(s[i])) out += s[i++];
    if (i < s.size() && (s[i] == ':' || s[i] == '=')) out += s[i++];
    while (i < s.size() && is_blank(s[i])) out += s[i++];
    const std::size_t end = value_end(s, i);
    // An empty value stays empty, as in {token:}.
    if (end > i) out += "***";
    i = end;
  }
  return out;
}

}  // namespace ocpp_cs
