/*
 * Keeps the process-wide table of named loggers and the one setup they share: sinks, level, and
 * text pattern or JSON format. get() hands out a logger from the table, making it with the current
 * setup when it is new. configure() reads the settings file into locals, then swaps them into the
 * registry and applies them to the loggers already made, so references handed out earlier follow
 * the change. Both work under the registry's mutex.
 */
#include "base/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <typeinfo>
#include <cxxabi.h>

#include "base/utf8.hpp"

namespace ocpp_cs::log {
namespace {

// The time text of the line format, in both formats, so that the two can be read side by side.
constexpr const char* kTimePattern = "%Y-%m-%d %H:%M:%S,%e";

// A JSON string's contents. Log messages carry what charge points sent, so the text may hold any
// byte: each ill-formed UTF-8 sequence becomes one U+FFFD and the line stays valid JSON.
void append_json_text(std::string_view s, spdlog::memory_buf_t& dest) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // The loop has no step of its own: it relies on decode moving i past what it read, while start
  // keeps where the character began.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = utf8::decode(s, i);
    if (c == utf8::kInvalid) {
      dest.append(kReplacement.data(), kReplacement.data() + kReplacement.size());
    } else if (c == '"' || c == '\\') {
      dest.push_back('\\');
      dest.push_back(char(c));
    } else if (c < 0x20) {
      dest.push_back('\\');
      switch (c) {
        case '\n': dest.push_back('n'); break;
        case '\r': dest.push_back('r'); break;
        case '\t': dest.push_back('t'); break;
        case '\b': dest.push_back('b'); break;
        case '\f': dest.push_back('f'); break;
        default:
          for (char h : {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}) dest.push_back(h);
      }
    } else {
      // Anything else is copied as the bytes it came in, not encoded again.
      dest.append(s.data() + start, s.data() + i);
    }
  }
}

// The logger name (%N) and the message (%V) as JSON string contents.
class JsonTextFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit JsonTextFlag(bool message) : message_(message) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto text = message_ ? msg.payload : msg.logger_name;
    append_json_text(std::string_view(text.data(), text.size()), dest);
  }
  // spdlog clones a formatter to give each sink its own, so the copy must keep the choice between
  // name and message.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<JsonTextFlag>(message_);
  }

 private:
  bool message_;
};

// One JSON object per line. The level names are those of the line format.
std::unique_ptr<spdlog::formatter> json_formatter() {
  // The pattern supplies the quotes around each field and these flags only the escaped contents;
  // the built-in %n and %v would write a quote in a message unescaped and break the object.
  spdlog::pattern_formatter::custom_flags flags;
  flags['N'] = std::make_unique<JsonTextFlag>(false);
  flags['V'] = std::make_unique<JsonTextFlag>(true);
  return std::make_unique<spdlog::pattern_formatter>(
      std::string(R"({"time":")") + kTimePattern + R"(","level":"%l","logger":"%N","message":"%V"})",
      spdlog::pattern_time_type::local, spdlog::details::os::default_eol, std::move(flags));
}

// The values given here serve until configure() replaces them: stderr, info, text. The mutex
// guards all the other fields. std::less<> lets get() search by string_view without building a
// string.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  spdlog::level::level_enum level = spdlog::level::info;
  std::string pattern = "%Y-%m-%d %H:%M:%S,%e %^%l%$ [%n] %v";
  bool json = false;
};

// Built on the first call, so a logger can be asked for even while other globals are being
// initialised.
Registry& registry() {
  static Registry r;
  return r;
}

void apply(spdlog::logger& lg, const Registry& r) {
  // The sinks go in before the format, because spdlog passes a formatter on to the sinks the
  // logger has at that moment. The sinks are shared by all loggers, so each logger sets the same
  // format on them again.
  lg.sinks() = r.sinks;
  lg.set_level(r.level);
  if (r.json) lg.set_formatter(json_formatter());
  else lg.set_pattern(r.pattern);
}

// The cast to unsigned char matters: isspace is undefined for negative values. A blank string is
// emptied by the first erase and the second finds nothing to do.
std::string trim(std::string s) {
  auto notspace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notspace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notspace).base(), s.end());
  return s;
}

// "<path>:<bytes>:<files>", split from the right so that the path may hold colons.
spdlog::sink_ptr rotating_sink(const std::filesystem::path& file, const std::string& value) {
  const std::string target = value.substr(std::string_view("rotating:").size());
  const auto error = [&](const std::string& what) {
    return ConfigError(file.string() + ": sink '" + value + "': " + what);
  };
  // For "rotating:/logs/a:b.log:1000:3" the last colon precedes "3" and the one before it "1000",
  // which leaves "/logs/a:b.log" as the path. A last colon at index 0 has to be caught first:
  // files_colon - 1 would wrap round and the search would find the same colon again.
  const auto files_colon = target.rfind(':');
  const auto bytes_colon = files_colon == std::string::npos || files_colon == 0
                               ? std::string::npos : target.rfind(':', files_colon - 1);
  if (bytes_colon == std::string::npos) throw error("expected rotating:<path>:<bytes>:<files>");
  const std::string path = target.substr(0, bytes_colon);
  const std::string bytes = target.substr(bytes_colon + 1, files_colon - bytes_colon - 1);
  const std::string files = target.substr(files_colon + 1);
  if (path.empty()) throw error("no path given");
  // The largest number of files spdlog keeps.
  constexpr std::size_t kMaxFiles = 200000;
  // The whole text must be digits and the result above 0: "10MB" stops at the M, "-1" does not
  // parse as unsigned, and a number too large for size_t reports an error. All of these give no
  // value.
  const auto number = [](const std::string& text) -> std::optional<std::size_t> {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
    return n;
  };
  const auto max_bytes = number(bytes);
  if (!max_bytes) throw error("the size '" + bytes + "' is not a whole number of bytes above 0");
  const auto max_files = number(files);
  if (!max_files || *max_files > kMaxFiles)
    throw error("the file count '" + files + "' is not a whole number from 1 to " + std::to_string(kMaxFiles));
  // Opening the file can fail here; spdlog's error is turned into a ConfigError that names the
  // settings file and the sink.
  try {
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, *max_bytes, *max_files);
  } catch (const spdlog::spdlog_ex& e) {
    throw error(e.what());
  }
}

}  // namespace

// The lock is held from the search to the insertion, so two threads asking for a new name get the
// same logger. The table keeps a shared_ptr to each logger and drops none, which keeps the
// returned reference valid.
spdlog::logger& get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(name));
  apply(*lg, r);
  auto& ref = *lg;
  r.loggers.emplace(std::string(name), std::move(lg));
  return ref;
}

// TRACE and NOTSET are taken as debug, the lowest level this returns. An unknown name gives no
// value, and the caller decides what that means.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  std::string n;
  for (char c : name) n += char(std::toupper(static_cast<unsigned char>(c)));
  if (n == "DEBUG" || n == "TRACE" || n == "NOTSET") return spdlog::level::debug;
  if (n == "INFO") return spdlog::level::info;
  if (n == "WARNING" || n == "WARN") return spdlog::level::warn;
  if (n == "ERROR") return spdlog::level::err;
  if (n == "CRITICAL" || n == "FATAL") return spdlog::level::critical;
  if (n == "OFF") return spdlog::level::off;
  return std::nullopt;
}

// The registry is touched only after the whole file has been read and a level and a sink were
// found, so a ConfigError leaves the current setup in force.
void configure(const std::filesystem::path& file, const std::string& level) {
  std::ifstream in(file);
  if (!in) throw ConfigError("logging configuration file " + file.string() + " not found or not readable");
  std::vector<spdlog::sink_ptr> sinks;
  std::optional<spdlog::level::level_enum> lvl;
  std::string pattern;
  bool json = false;
  bool section = false;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    // A # cuts the line wherever it stands, so no value can contain one.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Lines under other sections are skipped unread, even those without an equals sign.
      section = line == "[logging]";
      continue;
    }
    if (!section) continue;
    // Only the first equals sign splits, so a value may contain more of them.
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      throw ConfigError(file.string() + ":" + std::to_string(lineno) + ": expected key = value");
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // Applies to every value, not just the level: with level "DEBUG", "file:${level}.log" becomes
    // "file:DEBUG.log". The 8 is the length of the marker.
    for (size_t p; (p = value.find("${level}")) != std::string::npos;) value.replace(p, 8, level);
    if (key == "level") {
      lvl = parse_level(value);
      if (!lvl) throw ConfigError(file.string() + ": unknown log level '" + value + "'");
    } else if (key == "sink") {
      // Each sink line adds one more output, whereas for the other keys the last line wins.
      if (value == "stderr") sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
      else if (value == "stdout") sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
      else if (value.rfind("file:", 0) == 0) {
        try {
          sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(value.substr(5)));
        } catch (const spdlog::spdlog_ex& e) {
          throw ConfigError(file.string() + ": sink '" + value + "': " + e.what());
        }
      } else if (value.rfind("rotating:", 0) == 0) sinks.push_back(rotating_sink(file, value));
      else throw ConfigError(file.string() + ": unknown sink '" + value + "'");
    } else if (key == "pattern") {
      pattern = value;
    } else if (key == "format") {
      if (value != "text" && value != "json") throw ConfigError(file.string() + ": unknown format '" + value + "'");
      json = value == "json";
    } else {
      throw ConfigError(file.string() + ": unknown key '" + key + "'");
    }
  }
  if (!lvl) throw ConfigError(file.string() + ": no [logging] level given");
  if (sinks.empty()) throw ConfigError(file.string() + ": no [logging] sink given");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.level = *lvl;
  // A file without a pattern keeps the one in force, but a file without a format goes back to
  // text.
  if (!pattern.empty()) r.pattern = pattern;
  r.json = json;
  for (auto& [_, lg] : r.loggers) apply(*lg, r);
}

// Rethrows the current exception to learn its type, so it gives text only while one is being
// handled and an empty string otherwise. A std::runtime_error("x") reads "Traceback:
// std::runtime_error: x".
std::string current_exception_trace() {
  auto eptr = std::current_exception();
  if (!eptr) return {};
  try {
    std::rethrow_exception(eptr);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string kind = status == 0 && name ? name : typeid(e).name();
    // The demangled name is allocated with malloc and belongs to the caller; kind already holds a
    // copy.
    std::free(name);
    return "Traceback: " + kind + ": " + e.what();
  } catch (...) {
    return "Traceback: unknown error";
  }
}

}  // namespace ocpp_cs::log
