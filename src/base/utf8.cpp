/*
 * Decodes, checks, encodes and cuts UTF-8 text held in byte strings. decode alone tells
 * well-formed sequences from ill-formed ones, and is_valid walks a text with it. The cutting and
 * counting functions only look for continuation bytes, so they rely on text that is already
 * well-formed, and the views they return point into the caller's buffer.
 */
#include "base/utf8.hpp"

namespace ocpp_cs::utf8 {

namespace {
unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

// Needs i < s.size(): the lead byte is read without a bounds check.
char32_t decode(std::string_view s, std::size_t& i) {
  const unsigned char b0 = byte_at(s, i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte fixes the length and the range of the second byte, which is what rules out
  // overlong forms (E0, F0), surrogates (ED) and code points beyond U+10FFFF (F4).
  int more = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only spell values below 0x80 in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    more = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    more = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    more = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kInvalid;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < more; ++k, ++j) {
    if (j >= s.size() || byte_at(s, j) < lo || byte_at(s, j) > hi) {
      // i stops on the offending byte, which may start the next character: for E2 82 41 it ends on
      // the 41.
      i = j;
      return kInvalid;
    }
    // Each step appends six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (byte_at(s, j) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  i = j;
  return c;
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (decode(s, i) == kInvalid) return false;
  return true;
}

// c is not checked, so kInvalid has to be swapped for kReplacement before the call.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::string_view prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is the first byte dropped. For 61 E2 82 AC and a limit of 3, cut moves from 3 to 1 and
  // only 61 remains.
  std::size_t cut = max_bytes;
  // A character is at most four bytes: three steps back reach its start.
  for (int step = 0; step < 3 && cut > 0 && is_continuation(byte_at(s, cut)); ++step) --cut;
  return s.substr(0, cut);
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view first_characters(std::string_view s, std::size_t max_characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Stopping at the start of the next character keeps the last one's continuation bytes.
    if (seen == max_characters) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace ocpp_cs::utf8
