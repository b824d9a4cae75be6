/*
 * Converts calendar times to and from text, a linear microsecond count and the host's time zone.
 * DateTime itself holds no zone, so the caller must know whether a value is local or UTC. Parsing
 * walks a Cursor through date, time and zone and returns the fields as written, with the offset
 * beside them. Formatting goes through with_sep(), and only local_to_utc() and utc_to_local()
 * shift a time between zones, using the C library's rules.
 */
#include "base/datetime.hpp"

#include <ctime>

#include <fmt/format.h>

#include <cctype>

namespace ocpp_cs {

using namespace std::chrono;

// The fields are counted as if they were UTC; no zone rule applies, so differences ignore
// daylight-saving changes.
sys_time<microseconds> DateTime::timeline() const {
  const sys_days d = year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                    std::chrono::day{unsigned(day)}};
  return time_point_cast<microseconds>(d) + hours{hour} + minutes{minute} + seconds{second} +
         microseconds{microsecond};
}

DateTime DateTime::from_timeline(sys_time<microseconds> t) {
  // floor() rounds down before 1970 too, which keeps the rest non-negative: one microsecond before
  // the epoch becomes 1969-12-31 23:59:59.999999.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  auto rest = t - days;
  DateTime r;
  r.year = int(ymd.year());
  r.month = int(unsigned(ymd.month()));
  r.day = int(unsigned(ymd.day()));
  r.hour = int(duration_cast<hours>(rest).count());
  rest -= hours{r.hour};
  r.minute = int(duration_cast<minutes>(rest).count());
  rest -= minutes{r.minute};
  r.second = int(duration_cast<seconds>(rest).count());
  rest -= seconds{r.second};
  r.microsecond = int(rest.count());
  return r;
}

namespace {
// Fixed-width digits; false when `v` does not fit (the general formatter then writes it).
bool put_digits(char* out, int v, int width) {
  if (v < 0) return false;
  // Digits are written from the right, and what remains of `v` shows that it was too wide: 12345
  // in width 4 writes 2345 and leaves 1, so the result is false.
  for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = char('0' + v % 10);
  return v == 0;
}

std::string with_sep(const DateTime& t, char sep) {
  // Written by hand: every answer to a charge point carries a time stamp.
  char buf[] = "0000-00-00T00:00:00.000000";
  buf[10] = sep;
  if (put_digits(buf, t.year, 4) && put_digits(buf + 5, t.month, 2) && put_digits(buf + 8, t.day, 2) &&
      put_digits(buf + 11, t.hour, 2) && put_digits(buf + 14, t.minute, 2) &&
      put_digits(buf + 17, t.second, 2) && put_digits(buf + 20, t.microsecond, 6)) {
    // Room for the "Z" of the OCPP form too: one allocation either way.
    std::string r;
    r.reserve(sizeof buf);
    // 19 characters end after the seconds; 26 include the point and six digits. A zero fraction is
    // left out.
    r.assign(buf, t.microsecond != 0 ? 26 : 19);
    return r;
  }
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", t.year, t.month, t.day, sep,
                              t.hour, t.minute, t.second);
  if (t.microsecond != 0) s += fmt::format(".{:06d}", t.microsecond);
  return s;
}
}  // namespace

std::string DateTime::space_form() const { return with_sep(*this, ' '); }
std::string DateTime::iso_form() const { return with_sep(*this, 'T'); }
// The "Z" is appended without any conversion, so the value must already be UTC. utc_ocpp_form() is
// the variant that takes local time.
std::string DateTime::ocpp_form() const {
  std::string s = with_sep(with_microsecond(0), 'T');
  s += 'Z';
  return s;
}

// Positive when `b` is the later time.
double seconds_between(const DateTime& a, const DateTime& b) {
  return double((b.timeline() - a.timeline()).count()) / 1e6;
}

bool is_valid_date(int y, int m, int d) {
  // The bounds are checked before the casts to unsigned, which would turn a negative month or day
  // into a large number. ok() then checks the length of the month, so 2023-02-29 is refused.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  return year_month_day{std::chrono::year{y}, std::chrono::month{unsigned(m)}, std::chrono::day{unsigned(d)}}.ok();
}

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() == c) { ++i; return true; }
    return false;
  }
  // Reads exactly n digits (n > 0), or 1..max digits when exact is false.
  std::optional<int> digits(size_t min, size_t max) {
    // The limit lets undelimited text such as 20240105 be split into 4, 2 and 2 digits, and at the
    // widths used here it keeps `v` far from overflow. Too few digits put the position back.
    size_t start = i;
    int v = 0;
    while (!done() && i - start < max && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
    if (i - start < min) { i = start; return std::nullopt; }
    return v;
  }
};

// The zone at the end of the text, if any; `offset` receives it in minutes east of UTC.
bool read_zone(Cursor& c, std::optional<int>& offset) {
  // No zone is valid too: `offset` stays empty, which differs from an explicit zero.
  if (c.done()) return true;
  if (c.eat('Z') || c.eat('z')) {
    offset = 0;
    return c.done();
  }
  if (c.peek() == '+' || c.peek() == '-') {
    const int sign = c.peek() == '-' ? -1 : 1;
    ++c.i;
    auto hours = c.digits(2, 2);
    if (!hours) return false;
    // The colon and the minutes are optional: +05:30, +0530 and +05 are all read.
    c.eat(':');
    int minutes = 0;
    if (!c.done()) {
      auto m = c.digits(2, 2);
      if (!m) return false;
      minutes = *m;
    }
    if (*hours > 23 || minutes > 59) return false;
    // The sign covers hours and minutes together: -03:30 gives -210.
    offset = sign * (*hours * 60 + minutes);
    return c.done();
  }
  // A trailing " UTC"/"GMT" style zone name.
  while (c.eat(' ')) {}
  std::string_view rest = c.s.substr(c.i);
  if (rest != "UTC" && rest != "GMT") return false;
  offset = 0;
  return true;
}

}  // namespace

std::optional<DateTime> parse_datetime(std::string_view text) {
  auto zoned = parse_zoned_datetime(text);
  if (!zoned) return std::nullopt;
  // The offset is dropped, not applied: 10:00+02:00 stays 10:00.
  return zoned->wall;
}

std::optional<ZonedText> parse_zoned_datetime(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  Cursor c{text};
  DateTime r;
  auto y = c.digits(4, 4);
  if (!y) return std::nullopt;
  // Without a separator after the year, the date is read in its compact form.
  const bool basic = !c.eat('-') && !c.eat('/');
  auto m = c.digits(2, 2);
  if (!m) return std::nullopt;
  // The second separator must equal the first, so 2024-01/05 is refused.
  if (!basic && !c.eat(text[4])) return std::nullopt;
  auto d = c.digits(2, 2);
  if (!d) return std::nullopt;
  r.year = *y; r.month = *m; r.day = *d;
  if (!is_valid_date(r.year, r.month, r.day)) return std::nullopt;
  if (c.done()) return ZonedText{r, std::nullopt};
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h) return std::nullopt;
  c.eat(':');
  auto mi = c.digits(2, 2);
  if (!mi) return std::nullopt;
  r.hour = *h; r.minute = *mi;
  // Seconds are optional and may follow without a colon, as in 103015.
  if (c.eat(':') || std::isdigit(static_cast<unsigned char>(c.peek()))) {
    auto sec = c.digits(2, 2);
    if (!sec) return std::nullopt;
    r.second = *sec;
    if (c.eat('.') || c.eat(',')) {
      size_t start = c.i;
      int us = 0, n = 0;
      while (!c.done() && std::isdigit(static_cast<unsigned char>(c.peek()))) {
        // Digits after the sixth are consumed but ignored, so .1234567 gives 123456. Shorter
        // fractions are padded below: .5 is multiplied by ten five times and gives 500000.
        if (n < 6) { us = us * 10 + (c.peek() - '0'); ++n; }
        ++c.i;
      }
      if (c.i == start) return std::nullopt;
      while (n++ < 6) us *= 10;
      r.microsecond = us;
    }
  }
  // A leap second written as :60 is refused.
  if (r.hour > 23 || r.minute > 59 || r.second > 59) return std::nullopt;
  std::optional<int> offset;
  if (!read_zone(c, offset)) return std::nullopt;
  return ZonedText{r, offset};
}

namespace {
std::tm tm_of(const DateTime& d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  // A negative value makes mktime() work out whether daylight-saving time applies.
  tm.tm_isdst = -1;
  return tm;
}
DateTime of_tm(const std::tm& tm, int microsecond) {
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, microsecond};
}
}  // namespace

DateTime local_to_utc(const DateTime& local) {
  std::tm tm = tm_of(local);
  const std::time_t t = std::mktime(&tm);
  std::tm utc{};
  // If the conversion fails, the input comes back unchanged.
  if (t == -1 || !gmtime_r(&t, &utc)) return local;
  return of_tm(utc, local.microsecond);
}

std::string utc_ocpp_form(const DateTime& local) {
  // Keyed by the zone too (tzset's results), so a process that changes its TZ is not answered
  // from the old zone.
  thread_local DateTime last_local{0, 0, 0}, last_utc;
  thread_local long last_zone = 0;
  thread_local int last_daylight = -1;
  // The fraction is not part of the OCPP form, so all calls within one second share the cached
  // result.
  const DateTime second = local.with_microsecond(0);
  if (second != last_local || ::timezone != last_zone || ::daylight != last_daylight) {
    last_utc = local_to_utc(second);
    last_local = second;
    // mktime() also refreshes the zone globals, so they are stored after the conversion.
    last_zone = ::timezone;
    last_daylight = ::daylight;
  }
  return last_utc.ocpp_form();
}

DateTime utc_to_local(const DateTime& utc) {
  std::tm tm = tm_of(utc);
  // timegm() reads the fields as UTC, whatever the host's zone is.
  const std::time_t t = timegm(&tm);
  std::tm local{};
  if (!localtime_r(&t, &local)) return utc;
  return of_tm(local, utc.microsecond);
}

}  // namespace ocpp_cs
